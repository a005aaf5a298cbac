#pragma once
// File modes for the tests of what only the user may read (Unix: Windows has access lists, which
// the user's folders pass on), and environment variables set for one test.
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <string>

namespace talvo::testing {

#ifndef _WIN32
// The permission bits of the file (a link is followed); -1 when it is missing.
inline int mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Runs a test body under another umask and puts the old one back.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// A uid that owns nothing here, for a file "of another user" (the tests run as root, who may chown).
inline constexpr uid_t OTHER_UID = 54321;
#endif

// Sets or clears an environment variable for a test and restores it.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        set(value);
    }
    ~EnvVar() { set(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace talvo::testing
