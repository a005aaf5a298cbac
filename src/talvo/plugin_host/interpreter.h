#pragma once
// The embedded Python interpreter that runs plugin code: started once, on the user-interface
// thread, isolated from the user's environment.
#include <filesystem>
#include <string>
#include <vector>

namespace talvo::host {

// The fixed module path: the distribution's standard library and the program's own modules.
std::vector<std::filesystem::path> module_path();

// Starts the interpreter unless it runs already; it stays up until the process ends.
void start_interpreter();

}  // namespace talvo::host
