// The body of an update answer, read into the update information.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "talvo/update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        talvo::detail::_answer_from(std::string_view(reinterpret_cast<const char*>(data), size), "2.6.0");
    } catch (const talvo::UpdateError&) {
    }
    return 0;
}
