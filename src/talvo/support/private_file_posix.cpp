#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "talvo/support/private_file.h"

namespace talvo::files::detail {

std::error_code create_private_new(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return {errno, std::generic_category()};
    // The mode given to open() passes through the umask; one such as 0277 would leave it unwritable.
    std::error_code ec;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) ec = {errno, std::generic_category()};
    ::close(fd);
    if (ec) ::unlink(file.c_str());
    return ec;
}

}  // namespace talvo::files::detail
