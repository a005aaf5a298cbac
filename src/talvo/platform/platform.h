#pragma once
// What differs between operating systems; one implementation per system.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace talvo::platform
