#pragma once
// Creating a file only its owner may open: one implementation per system (private_file_posix.cpp,
// private_file_win.cpp), chosen by the build.
#include <filesystem>
#include <system_error>

namespace talvo::files::detail {

// Creates a new, empty file that only this user may read or write, whatever the process's
// umask; never through a link, never over an existing file (then the error is file_exists).
std::error_code create_private_new(const std::filesystem::path& file);

}  // namespace talvo::files::detail
