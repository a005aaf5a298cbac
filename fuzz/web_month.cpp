// A month file downloaded from the web version, read against an office.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/web/pc_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto db = talvo::fuzz::fresh_office();
    const auto file = talvo::fuzz::scratch() / "month.json";
    talvo::files::write_file(file, std::string(reinterpret_cast<const char*>(data), size));
    try {
        talvo::read_web_month(*db, file);
    } catch (const talvo::Error&) {
        // WebSyncError, or the invalid-value error of a month or date.
    }
    return 0;
}
