#include <windows.h>

#include "talvo/support/private_file.h"

namespace talvo::files::detail {

std::error_code create_private_new(const std::filesystem::path& file) {
    // A new file takes the folder's access list; the user's profile folders admit only the user.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return {static_cast<int>(err), std::system_category()};
    }
    CloseHandle(h);
    return {};
}

}  // namespace talvo::files::detail
