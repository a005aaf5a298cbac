#pragma once
// What differs between operating systems; one implementation per system.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "talvo/support/errors.h"

namespace talvo::platform {

// The command line's arguments after the program's name, in UTF-8 (Windows hands the narrow
// main() its arguments in the ANSI code page, which cannot hold every name of a folder).
std::vector<std::string> arguments(int argc, char** argv);
// Prepares the process for the desktop before anything else runs: on Windows system DPI awareness
// and the taskbar's application id; nothing elsewhere. Failures are ignored.
void prepare_desktop();
// An environment variable, or none when unset.
std::optional<std::string> env(const char* name);
// The user's home folder.
std::filesystem::path home_dir();
// Where the per-user application data goes: APPDATA when set and non-empty, else the home folder.
std::filesystem::path app_data_dir();
// The running executable's path.
std::filesystem::path executable_path();
// The folder of shipped files ("talvo.ico" at its top, "talvo/holidays.csv" below).
std::filesystem::path shipped_dir();

// The system's temporary folder for this user.
std::filesystem::path temp_dir();

// Learns, once the opener has finished, whether it reports that the file opened. It may
// run on a thread of its own, and never runs when the opener could not be started.
using OpenDone = std::function<void(bool opened)>;

// Opens a file or page with the system's default application, without waiting for it.
// Returns false when no opener could be started; `done` learns the rest later.
bool open_with_default_app(const std::filesystem::path& file, OpenDone done = {});
// Tests replace the opener so that nothing is started; an empty function restores it.
void set_opener_for_tests(std::function<bool(const std::filesystem::path&)> opener);
// Tests run this program (its arguments, then the file) in place of the system's opener,
// to see how a real child ends; an empty list restores the system's opener.
void set_opener_program_for_tests(std::vector<std::string> program);

// The operating system's stable identifier of this machine; empty when it has none.
std::string machine_id();
// The computer's name: COMPUTERNAME when set, else the system's own; empty when unknown.
std::string computer_name();

// A secret could not be protected (the per-user key cannot be made or read).
class ProtectError : public Error {
public:
    using Error::Error;
};

// Protects a secret so that only the same user on the same machine can open it again
// (the data protection API on Windows; on other systems a random per-user key kept in a
// file only the user may read, bound to the machine identity and the user id).
std::string protect(std::string_view secret);
// The secret, or none when `data` was not protected by this user on this machine.
std::optional<std::string> unprotect(std::string_view data);

// Names the calling thread as debuggers and process lists show it (at most 15 bytes on Linux).
void set_thread_name(const std::string& name);

// Fixes the memory allocator's thresholds for the whole process, once at start: left adaptive,
// glibc hands a month's or a year's rows back to the kernel after each job and faults them in
// again on the next, which costs the big jobs half their time.
void tune_memory();
// Starts reading the system's font configuration on a thread of its own, for a process about to
// show windows: the toolkit needs it for the first text it measures, long after the start. The
// caller keeps the thread until the windows have closed (none where there is nothing to read).
[[nodiscard]] std::jthread prepare_fonts();
// ---- Self-update ----------------------------------------------------------------------

// The program's executable as an update archive carries it, which differs by system.
struct ExecutableFormat {
    std::string member;     // the name looked for in an archive, compared without letter case
    std::string shown;      // that name as the user knows it, for messages
    std::string extracted;  // the name the extracted file gets in the download folder
    std::string magic;      // the bytes every such executable begins with
    std::string system;     // the system's name, for messages
};
const ExecutableFormat& executable_format();

// How this copy of the program gets a new version.
enum class InstallKind {
    self_updating,   // the distributed build: it may replace its own executable
    development,     // a build-tree run
    system_package,  // installed by the system's package manager, which also updates it
};
InstallKind install_kind();
// The file whose presence beside the executable marks a self-updating portable install (not on Windows,
// where the installed executable is the distributed build).
inline constexpr char PORTABLE_MARKER[] = "talvo.portable";
// Whether this copy is the distributed build, which carries its own libraries.
inline bool is_distributed_build() { return install_kind() == InstallKind::self_updating; }
// The folder from which the distributed build loads its own libraries and the plugin
// interpreter's standard library; empty for a build-tree run or a system package.
std::filesystem::path bundle_dir();

// Creates a new folder that only this user may enter, named `prefix` and a unique ending, in the
// temporary folder. Raises std::system_error when it cannot.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

// Starts a program in a session (process group) of its own, without a console, inheriting no
// descriptors or handles, and does not wait for it. False when it could not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// How a program started by start_watched began.
enum class StartOutcome {
    reported,  // it said that it runs (report_started)
    ended,     // it could not be started, or ended without a word (a library missing, a crash)
    silent,    // still running after the wait, without a word
};
// Starts a program as start_detached does and waits up to `wait` for it to report its start.
// A program that stays silent is ended when `end_if_silent`, and left running otherwise.
StartOutcome start_watched(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds wait, bool end_if_silent);
// Takes the channel a start_watched parent left, before any thread starts: no child of this
// process inherits it. Call once, first thing in main.
void take_start_report();
// Tells the program that started this one with start_watched that it runs; nothing otherwise.
void report_started();

// Copies `source` into a new hidden file beside `target`, named after the target and `tag`,
// executable by everyone and written to disk. None when the folder refuses it.
std::optional<std::filesystem::path> copy_beside(const std::filesystem::path& source,
                                                 const std::filesystem::path& target, const std::string& tag);
// The name copy_beside gives its copies of `target` with this tag begins with this.
std::string beside_prefix(const std::filesystem::path& target, const std::string& tag);

// Replaces `target` by a copy of `source`. False while a running process still holds the target or
// when the file system refuses. Where the system allows it the copy is written beside the target and
// renamed over it, so that a crash never leaves half an executable behind.
bool replace_executable(const std::filesystem::path& source, const std::filesystem::path& target);

// ---- Self-test ------------------------------------------------------------------------

// Whether a desktop session is there to open windows on (a Linux console or CI job has none).
bool has_display();

// Full paths of the modules loaded into this process (the executable and its libraries), the
// executable first; none when the system cannot list them.
std::optional<std::vector<std::filesystem::path>> loaded_modules();
// The file name of a stand-alone Python interpreter on this system ("python.exe", "python3").
const char* python_program_name();
// Whether a folder listed in PATH holds the stand-alone Python interpreter.
bool python_on_path();
// A type's name as its source spells it ("talvo::PlanError"), for reports.
std::string readable_type_name(const std::type_info& type);

// ---- Private files (private_files_*.cpp) ---------------------------------------------------

// Creates the folder `dir` (its parent must exist) so that only this user may enter it, whatever
// the umask. A folder already there is left as it is; anything else of that name is an error.
std::error_code create_private_folder(const std::filesystem::path& dir);
// Creates `file` empty and open to this user only, when nothing has that name yet; false when
// something had it or the folder refused (whoever opens it next meets the cause).
bool create_private_file(const std::filesystem::path& file);
// Takes group's and others' access away from an existing file or folder of this user (a link is
// followed). True when nobody else may open it now or nothing has that name; false when it stays
// open to others (another user's, or the system refused).
bool make_private(const std::filesystem::path& path);
// Where this user's own folder `name` for short-lived files goes: in the session's runtime folder
// when the system gives a usable one, else in the temporary folder with the user's number appended,
// so that no user's folder stands in another's way. Nothing is created.
std::filesystem::path user_temp_folder(const std::filesystem::path& name);
// Whether `dir` is a folder (not a link) of this user's own that nobody else may enter.
bool is_private_folder(const std::filesystem::path& dir);

}  // namespace talvo::platform
