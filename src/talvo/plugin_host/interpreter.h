#pragma once
// The embedded Python interpreter that runs plugin code: started once, on the user-interface
// thread, isolated from the user's environment.
#include <filesystem>
#include <string>
#include <vector>

namespace talvo::host {

// The fixed module path: the standard library (the bundled one in the distributed build, else
// the distribution's) and the program's own modules.
std::vector<std::filesystem::path> module_path();

namespace detail {
// The module path for a bundle folder (empty: none) and a folder of shipped files.
std::vector<std::filesystem::path> module_path(const std::filesystem::path& bundle,
                                               const std::filesystem::path& shipped);
// Starts the interpreter with this module path unless it runs already.
void start_interpreter(const std::vector<std::filesystem::path>& paths);
}  // namespace detail

// Starts the interpreter unless it runs already; it stays up until the process ends.
void start_interpreter();

}  // namespace talvo::host
