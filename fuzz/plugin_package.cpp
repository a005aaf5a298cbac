// The plugin package reader on any bytes: it refuses them (PluginError or an ordinary error
// for a signed manifest that is not JSON) or verifies them, and never sizes memory from what
// an archive declares. Seeds: fuzz/seeds/plugin_package (make_plugin_package_seeds.py).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "talvo/plugins/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        talvo::read_package(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        // A refusal is the expected end.
    }
    return 0;
}
