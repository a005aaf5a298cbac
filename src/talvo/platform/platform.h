#pragma once
// What differs between operating systems; one implementation per system.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

// Opens a file or page with the system's default application, without waiting.
// Returns false when no application could be started.
bool open_with_default_app(const std::filesystem::path& file);
// Tests replace the opener so that nothing is started; an empty function restores it.
void set_opener_for_tests(std::function<bool(const std::filesystem::path&)> opener);

}  // namespace talvo::platform
