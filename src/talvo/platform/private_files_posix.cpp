#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "talvo/platform/platform.h"
#include "talvo/support/private_file.h"

namespace talvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code create_private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), S_IRWXU) != 0) {
        const std::error_code ec = last_error();
        struct stat st {};
        if (ec == std::errc::file_exists && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return ec;
    }
    // mkdir's mode passes through the umask, which may take the owner's own rights away.
    if (::chmod(dir.c_str(), S_IRWXU) != 0) return last_error();
    return {};
}

bool create_private_file(const fs::path& file) { return !files::detail::create_private_new(file); }

bool make_private(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if ((st.st_mode & kOthers) == 0) return true;
    // Whoever may change another user's file (root) still leaves it to its owner.
    if (st.st_uid != ::geteuid()) return false;
    return ::chmod(path.c_str(), st.st_mode & 07777 & ~kOthers) == 0;
}

fs::path user_temp_folder(const fs::path& name) {
    // The runtime folder is the user's own (0700) and goes with the session; one that is not is not used.
    if (const auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        const fs::path dir(*runtime);
        struct stat st {};
        if (dir.is_absolute() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & kOthers) == 0 && ::access(dir.c_str(), W_OK | X_OK) == 0)
            return dir / name;
    }
    return temp_dir() / fs::path(name.native() + "-" + std::to_string(::geteuid()));
}

bool is_private_folder(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & kOthers) == 0;
}

}  // namespace talvo::platform
