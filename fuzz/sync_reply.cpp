// A sync reply as the service could send it, read as the program reads it and applied to an office.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "talvo/support/errors.h"
#include "talvo/support/http.h"
#include "talvo/web/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = talvo::http::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply || !reply->is_object()) return 0;  // the program stops at MSG_UNREADABLE here
    // Each input meets the same office, so that a finding replays on its own.
    auto db = talvo::fuzz::fresh_office();
    try {
        talvo::detail::_apply(*db, *reply);
    } catch (const talvo::Error&) {
        // The ordinary refusal of a reply or of one received object.
    }
    return 0;
}
