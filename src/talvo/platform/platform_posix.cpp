#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "talvo/platform/platform.h"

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

fs::path temp_dir() {
    if (auto t = env("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

namespace {
std::mutex opener_mutex;
std::function<bool(const fs::path&)> test_opener;
std::vector<std::string> test_program;

extern "C" char** environ;

// Starts `argv` in a session of its own, with /dev/null as its standard streams and no
// other descriptor of ours (an open database file among them); none when it cannot start.
std::optional<pid_t> spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    return pid;
}

// Reaps the child on a thread of its own, so that no finished opener stays behind as a
// zombie, and reports how it ended. A status that cannot be read counts as opened.
void reap(pid_t pid, OpenDone done) {
    std::thread([pid, done = std::move(done)] {
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        const bool failed = r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (done) done(!failed);
    }).detach();
}
}  // namespace

bool open_with_default_app(const fs::path& file, OpenDone done) {
    std::vector<std::string> argv{"xdg-open"};
    {
        std::lock_guard lock(opener_mutex);
        if (test_opener) {
            const bool started = test_opener(file);
            if (started && done) done(true);
            return started;
        }
        if (!test_program.empty()) argv = test_program;
    }
    argv.push_back(file.string());
    const auto pid = spawn(argv);
    if (!pid) return false;
    reap(*pid, std::move(done));
    return true;
}

void set_opener_for_tests(std::function<bool(const fs::path&)> opener) {
    std::lock_guard lock(opener_mutex);
    test_opener = std::move(opener);
}

void set_opener_program_for_tests(std::vector<std::string> program) {
    std::lock_guard lock(opener_mutex);
    test_program = std::move(program);
}

}  // namespace talvo::platform
