#include <string>

#include "talvo/support/file_sync.h"

namespace talvo::files::detail {

// The narrow fopen would read the name in the ANSI code page.
std::FILE* open_stdio(const std::filesystem::path& file, const char* mode) {
    const std::string m(mode);
    return _wfopen(file.c_str(), std::wstring(m.begin(), m.end()).c_str());
}

}  // namespace talvo::files::detail
