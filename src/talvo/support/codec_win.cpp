// Code page 932 through Windows' own conversion calls, by way of UTF-16.
#include <windows.h>

#include "talvo/support/codec_system.h"

namespace talvo::codec::detail {

namespace {

constexpr UINT CP932 = 932;

bool to_utf16(UINT code_page, std::string_view in, std::wstring& wide) {
    wide.clear();
    if (in.empty()) return true;
    const int size = static_cast<int>(in.size());
    const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, in.data(), size, nullptr, 0);
    if (n <= 0) return false;
    wide.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, in.data(), size, wide.data(), n) == n;
}

// UTF-8 takes no default character and no best-fit flag; code page 932 takes both, so that a
// character it lacks fails instead of turning into "?" or a look-alike.
bool from_utf16(UINT code_page, const std::wstring& wide, std::string& out) {
    if (wide.empty()) return true;
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* used = utf8 ? nullptr : &used_default;
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr, used);
    if (n <= 0 || used_default) return false;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    return WideCharToMultiByte(code_page, flags, wide.data(), size, out.data() + at, n, nullptr, used) == n &&
           !used_default;
}

bool convert(UINT from, UINT to, std::string_view in, std::string& out) {
    thread_local std::wstring wide;
    return to_utf16(from, in, wide) && from_utf16(to, wide, out);
}

}  // namespace

bool cp932_to_utf8(std::string_view in, std::string& out) { return convert(CP932, CP_UTF8, in, out); }

bool utf8_to_cp932(std::string_view in, std::string& out) { return convert(CP_UTF8, CP932, in, out); }

}  // namespace talvo::codec::detail
