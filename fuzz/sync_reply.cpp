// A sync reply as the service could send it, read as the program reads it and applied to an office.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "talvo/support/errors.h"
#include "talvo/web/sync.h"
#include "talvo/web/sync_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = talvo::detail::read_sync_reply(std::string(reinterpret_cast<const char*>(data), size));
    if (!reply || !reply->head.is_object()) return 0;  // the program stops at MSG_UNREADABLE here
    // Each input meets the same office, so that a finding replays on its own.
    auto db = talvo::fuzz::fresh_office();
    try {
        talvo::detail::_apply(*db, *reply);
    } catch (const talvo::Error&) {
        // The ordinary refusal of a reply or of one received object.
    }
    return 0;
}
