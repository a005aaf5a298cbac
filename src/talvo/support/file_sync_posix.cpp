/*
 * Pushes a written file to the disk with fsync through a short-lived read-only descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "talvo/support/file_sync.h"

namespace talvo::files::detail {

std::error_code sync_to_disk(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    // errno is copied before close(), which may overwrite it.
    if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
    ::close(fd);
    return ec;
}

}  // namespace talvo::files::detail
