#pragma once
// UTF-8 ⇄ Windows code page 932 (Shift_JIS as Excel writes it), strict both ways.
#include <optional>
#include <string>
#include <string_view>

namespace talvo::codec {

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_utf8(std::string_view bytes);

// The text of UTF-8 bytes with a leading byte-order mark dropped; none when the bytes are not UTF-8.
std::optional<std::string> decode_utf8(std::string_view bytes);

// The UTF-8 text of code page 932 bytes, as Windows reads them; none on an invalid or cut-off sequence.
std::optional<std::string> decode_cp932(std::string_view bytes);

// The code page 932 bytes of UTF-8 text; none when a character cannot be written so that
// decoding gives the very same text back (¥, ‾ and — would silently turn into other characters).
std::optional<std::string> encode_cp932(std::string_view text);

// What a spreadsheet program may have saved: UTF-8 (byte-order mark dropped) first, then code page 932.
std::optional<std::string> decode(std::string_view bytes);

}  // namespace talvo::codec
