// On Windows the per-user folders (%APPDATA%, %TEMP%) carry access lists that admit only their
// user, and what is created in them inherits those lists: there are no mode bits to tighten.
#include <windows.h>

#include "talvo/platform/platform.h"
#include "talvo/support/private_file.h"

namespace talvo::platform {

namespace fs = std::filesystem;

std::error_code create_private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directory(dir, ec);
    return ec;
}

bool create_private_file(const fs::path& file) { return !files::detail::create_private_new(file); }

bool make_private(const fs::path&) { return true; }

fs::path user_temp_folder(const fs::path& name) { return temp_dir() / name; }

bool is_private_folder(const fs::path& dir) {
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace talvo::platform
