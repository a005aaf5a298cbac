#pragma once
// Forcing a written file out of the system's cache onto the disk: one implementation per
// system (file_sync_posix.cpp, file_sync_win.cpp), chosen by the build.
#include <filesystem>
#include <system_error>

namespace talvo::files::detail {

// The error of the attempt; none when the file is on disk.
std::error_code sync_to_disk(const std::filesystem::path& file);

}  // namespace talvo::files::detail
