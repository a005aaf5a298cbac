/*
 * On POSIX the path's native bytes go to fopen unconverted.
 */
#include "talvo/support/file_sync.h"

namespace talvo::files::detail {

std::FILE* open_stdio(const std::filesystem::path& file, const char* mode) { return std::fopen(file.c_str(), mode); }

}  // namespace talvo::files::detail
