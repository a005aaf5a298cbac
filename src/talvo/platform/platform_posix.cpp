#include <dirent.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <link.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "talvo/platform/child_watch.h"
#include "talvo/platform/opener_hooks.h"
#include "talvo/platform/platform.h"
#include "talvo/platform/search_path.h"
#include "talvo/support/crypto.h"

namespace talvo::platform {

namespace fs = std::filesystem;

std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

void prepare_desktop() {}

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
extern "C" char** environ;

// Starts `argv` in a session of its own, with /dev/null as its standard streams (or `out` as its
// standard output) and no other descriptor of ours (an open database file among them); none when
// it cannot start.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, int out = -1, char* const* envp = environ) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == 1 && out >= 0)
            posix_spawn_file_actions_adddup2(&actions, out, fd);
        else
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    return pid;
}

// Reaps the openers, so that no finished one stays behind as a zombie, and reports how each
// ended. A status that cannot be read counts as opened.
std::optional<bool> reaped(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    return !(r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

void reap(pid_t pid, OpenDone done) {
    static detail::ChildWatch<pid_t> openers(reaped);
    openers.watch(pid, std::move(done));
}
}  // namespace

bool open_with_default_app(const fs::path& file, OpenDone done) {
    const auto hook = detail::opener_hook(file, done);
    if (hook.handled) return *hook.handled;
    std::vector<std::string> argv = hook.program.empty() ? std::vector<std::string>{"xdg-open"} : hook.program;
    argv.push_back(file.string());
    const auto pid = spawn(argv);
    if (!pid) return false;
    reap(*pid, std::move(done));
    return true;
}

namespace {

constexpr const char* PROTECT_FAILED = "連携の情報を安全に保存できませんでした。";

std::optional<std::string> first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

fs::path protect_key_file() {
    fs::path config;
    if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute())
        config = *x;
    else
        config = home_dir() / ".config";
    return config / "talvo" / "protect.key";
}

// The key file's bytes; none when there is no file yet. A file that holds no key is an error:
// replacing it would lose every secret protected under it.
std::optional<std::string> read_key(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw ProtectError(PROTECT_FAILED);
    }
    // One byte more than a key, to tell a longer file apart.
    std::string key(crypto::AES_KEY_BYTES + 1, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < key.size() && (n = ::read(fd, key.data() + got, key.size() - got)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != crypto::AES_KEY_BYTES) throw ProtectError(PROTECT_FAILED);
    key.resize(got);
    return key;
}

// Writes a fresh key beside the key file (mode 0600 from the start) and links it into place,
// so that a concurrent first use keeps whichever key landed first and never sees half a file.
void create_key(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::string tmp = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw ProtectError(PROTECT_FAILED);
    const std::string key = crypto::random_bytes(crypto::AES_KEY_BYTES);
    const bool written =
        ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = written && (::link(tmp.c_str(), file.c_str()) == 0 || errno == EEXIST);
    ::unlink(tmp.c_str());
    if (!linked) throw ProtectError(PROTECT_FAILED);
}

// Binds protected data to this machine and this user: a copied key file alone opens nothing.
std::string associated_data() { return "talvo-protect\n" + machine_id() + "\n" + std::to_string(::getuid()); }

}  // namespace

std::string machine_id() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (auto id = first_line(file)) return *id;
    return {};
}

std::string computer_name() {
    if (auto name = env("COMPUTERNAME"); name && !name->empty()) return *name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::string protect(std::string_view secret) {
    const fs::path file = protect_key_file();
    auto key = read_key(file);
    if (!key) {
        create_key(file);
        key = read_key(file);
        if (!key) throw ProtectError(PROTECT_FAILED);
    }
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_BYTES);
    return nonce + crypto::aes256gcm_encrypt(*key, nonce, secret, associated_data());
}

std::optional<std::string> unprotect(std::string_view data) {
    std::optional<std::string> key;
    try {
        key = read_key(protect_key_file());
    } catch (const ProtectError&) {
        return std::nullopt;
    }
    if (!key || data.size() < crypto::GCM_NONCE_BYTES) return std::nullopt;
    return crypto::aes256gcm_decrypt(*key, data.substr(0, crypto::GCM_NONCE_BYTES),
                                     data.substr(crypto::GCM_NONCE_BYTES), associated_data());
}

void set_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes and a terminator; a longer name would be refused whole.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void tune_memory() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

std::jthread prepare_fonts() {
    // Parsing the configuration files and loading the caches is most of the toolkit's font start;
    // fontconfig is thread-safe, and a toolkit call that comes first merely does the same work itself.
    return std::jthread([] { FcInit(); });
}

// ---- Self-update ----------------------------------------------------------------------

const ExecutableFormat& executable_format() {
    static const ExecutableFormat format{"talvo", "talvo", "talvo.new",
                                         "\x7f"
                                         "ELF",
                                         "Linux"};
    return format;
}

InstallKind install_kind() {
    const fs::path exe = executable_path();
    std::error_code ec;
    if (!exe.empty() && fs::is_regular_file(exe.parent_path() / PORTABLE_MARKER, ec)) return InstallKind::self_updating;
    // Without the marker, an installed layout is a package the system keeps up to date.
    return shipped_dir() == fs::path(TALVO_SOURCE_SHARE_DIR) ? InstallKind::development : InstallKind::system_package;
}

fs::path bundle_dir() {
    // bin/talvo beside lib/talvo, as the portable package lays them out.
    if (!is_distributed_build()) return {};
    return executable_path().parent_path().parent_path() / "lib" / "talvo";
}

fs::path make_private_temp_dir(const std::string& prefix) {
    std::string name = (temp_dir() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(name.data()))  // mode 0700
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    return name;
}

bool start_detached(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv).has_value();
}

namespace {

// Set for a child of start_watched: its standard output is the socket on which it reports.
constexpr char START_REPORT_ENV[] = "TALVO_REPORT_START";
std::atomic<int> start_report_fd{-1};

void wait_for_end(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

StartOutcome start_watched(const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds wait, bool end_if_silent) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return StartOutcome::ended;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars;
    const std::string prefix = std::string(START_REPORT_ENV) + "=";
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, prefix.size()) != prefix) vars.emplace_back(*e);
    vars.push_back(prefix + "1");
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    const auto pid = spawn(argv, ends[1], envp.data());
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        return StartOutcome::ended;
    }
    // A loader that misses a library ends the child at once: the socket then closes without a word.
    StartOutcome outcome = StartOutcome::silent;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{ends[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[16];
        const ssize_t n = ::read(ends[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        outcome = n > 0 ? StartOutcome::reported : StartOutcome::ended;
        break;
    }
    ::close(ends[0]);
    if (outcome == StartOutcome::silent && end_if_silent) ::kill(*pid, SIGKILL);
    if (outcome == StartOutcome::ended || (outcome == StartOutcome::silent && end_if_silent)) wait_for_end(*pid);
    return outcome;
}

void take_start_report() {
    if (!std::getenv(START_REPORT_ENV)) return;
    ::unsetenv(START_REPORT_ENV);
    // Kept out of standard output, so that nothing else writes into it and no child inherits it.
    start_report_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
}

void report_started() {
    const int fd = start_report_fd.exchange(-1);
    if (fd < 0) return;
    static constexpr char LINE[] = "started\n";
    // A starter that has stopped waiting must not end us with SIGPIPE.
    [[maybe_unused]] const auto sent = ::send(fd, LINE, sizeof LINE - 1, MSG_NOSIGNAL);
    ::close(fd);
}

namespace {

// Whether a live process of this user runs the file (a process that has ended, or one of
// another user, cannot be looked at and does not count).
bool running_anywhere(const fs::path& file) {
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        struct stat exe {};
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        if (::stat(link.c_str(), &exe) == 0 && exe.st_dev == target.st_dev && exe.st_ino == target.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

bool copy_fd(int from, int to) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += w;
        }
    }
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace {

// The real file behind `target` (a link is replaced where it points); none when it cannot be resolved.
std::optional<fs::path> real_target(const fs::path& target) {
    std::error_code ec;
    const fs::path real = fs::exists(target, ec) ? fs::canonical(target, ec) : target;
    if (ec) return std::nullopt;
    return real;
}

// Copies `source` into a new hidden file in `folder` whose name begins with `prefix`; the copy is
// complete on disk before its name is returned.
std::optional<fs::path> write_copy(const fs::path& source, const fs::path& folder, const std::string& prefix) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::nullopt;
    std::string tmp = (folder / (prefix + "XXXXXX")).string();
    const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return std::nullopt;
    }
    const bool written = copy_fd(in, out) && ::fchmod(out, 0755) == 0 && ::fsync(out) == 0;
    ::close(in);
    const bool closed = ::close(out) == 0;
    if (!written || !closed) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    return fs::path(tmp);
}

}  // namespace

std::string beside_prefix(const fs::path& target, const std::string& tag) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain of + here.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += '.';
    prefix += tag;
    prefix += '-';
    return prefix;
}

std::optional<fs::path> copy_beside(const fs::path& source, const fs::path& target, const std::string& tag) {
    const auto real = real_target(target);
    if (!real) return std::nullopt;
    auto copy = write_copy(source, real->parent_path(), beside_prefix(*real, tag));
    if (copy) sync_folder(real->parent_path());
    return copy;
}

bool replace_executable(const fs::path& source, const fs::path& target) {
    // A running program keeps its old file through a rename, so wait as Windows would for it to end.
    if (running_anywhere(target)) return false;
    const auto real = real_target(target);
    if (!real) return false;
    // Hidden while it is being written.
    const auto tmp = write_copy(source, real->parent_path(), beside_prefix(*real, "new"));
    if (!tmp) return false;
    if (::rename(tmp->c_str(), real->c_str()) != 0) {
        ::unlink(tmp->c_str());
        return false;
    }
    sync_folder(real->parent_path());
    return true;
}

namespace {

int add_module(dl_phdr_info* info, std::size_t, void* out) {
    // The executable comes with an empty name and the vDSO with a bare one: neither is a file.
    if (info->dlpi_name && info->dlpi_name[0] == '/')
        static_cast<std::vector<fs::path>*>(out)->push_back(fs::path(info->dlpi_name).lexically_normal());
    return 0;
}

}  // namespace

bool has_display() { return !env("DISPLAY").value_or("").empty() || !env("WAYLAND_DISPLAY").value_or("").empty(); }

std::optional<std::vector<fs::path>> loaded_modules() {
    std::vector<fs::path> modules;
    if (const fs::path exe = executable_path(); !exe.empty()) modules.push_back(exe);
    ::dl_iterate_phdr(add_module, &modules);
    return modules;
}

const char* python_program_name() { return "python3"; }

bool python_on_path() {
    return detail::some_folder_holds(env("PATH").value_or(""), ':', python_program_name());
}

}  // namespace talvo::platform
