#pragma once
// What differs between operating systems; one implementation per system.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/support/errors.h"

namespace talvo::platform {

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

}  // namespace talvo::platform
