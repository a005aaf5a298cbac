/*
 * Flushes a written file to the disk through a short-lived handle of its own, reporting
 * GetLastError() codes in the system category.
 */
#include <windows.h>

#include "talvo/support/file_sync.h"

namespace talvo::files::detail {

std::error_code sync_to_disk(const std::filesystem::path& file) {
    // Flushing needs a handle with write access.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
    std::error_code ec;
    // The code is taken before CloseHandle, which may change it.
    if (!FlushFileBuffers(h)) ec = {static_cast<int>(GetLastError()), std::system_category()};
    CloseHandle(h);
    return ec;
}

}  // namespace talvo::files::detail
