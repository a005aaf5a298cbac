#pragma once
// Forcing a written file out of the system's cache onto the disk (file_sync_*.cpp), and opening a
// file by its exact name (file_open_*.cpp): one implementation per system, chosen by the build.
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace talvo::files::detail {

// The error of the attempt; none when the file is on disk.
std::error_code sync_to_disk(const std::filesystem::path& file);

// std::fopen on the path's own characters (the wide name on Windows); errno tells why on failure.
std::FILE* open_stdio(const std::filesystem::path& file, const char* mode);

}  // namespace talvo::files::detail
