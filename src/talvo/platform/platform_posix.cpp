#include "talvo/platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace talvo::platform {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path();
}

fs::path app_data_dir() {
    if (auto a = env("APPDATA"); a && !a->empty()) return *a;
    return home_dir();
}

fs::path executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : p;
}

fs::path shipped_dir() {
    // An installed build keeps its files in share/talvo beside bin/; the executable
    // is named "talvo" too, so they cannot share its folder as they do on Windows.
    const fs::path exe = executable_path();
    if (!exe.empty()) {
        const fs::path installed = exe.parent_path().parent_path() / "share" / "talvo";
        std::error_code ec;
        if (fs::is_directory(installed / "talvo", ec)) return installed;
    }
    return TALVO_SOURCE_SHARE_DIR;
}

}  // namespace talvo::platform
