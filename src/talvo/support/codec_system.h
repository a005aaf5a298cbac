#pragma once
// The system's code page 932 converter under the codec: iconv on Linux, the Win32 conversion
// calls on Windows. Both append to `out` and return false on an invalid or cut-off sequence or a
// character the code page lacks; the codec maps Windows' lone single bytes itself.
#include <string>
#include <string_view>

namespace talvo::codec::detail {

bool cp932_to_utf8(std::string_view in, std::string& out);
bool utf8_to_cp932(std::string_view in, std::string& out);

}  // namespace talvo::codec::detail
