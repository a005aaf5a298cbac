/*
 * Writes JSON strings and integers onto the end of a caller's buffer. Strings are scanned for runs
 * that need no escape, and each run is copied in one go, with multi-byte UTF-8 checked but left as
 * it is.
 */
#include "talvo/web/json_text.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "talvo/support/text.h"

namespace talvo::json_text {

void append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::size_t begin = out.size();
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            char32_t cp = 0;
            const std::size_t n = text::utf8_sequence(s, i, cp);
            if (n == 0) {
                // Not UTF-8: the library's own writer decides (it raises its error for such text).
                const std::string exact = nlohmann::ordered_json(std::string(s)).dump();
                // Drops the opening quote and all that was copied so far, as the library's text
                // brings its own quotes; what the buffer held before this call stays.
                out.resize(begin);
                out += exact;
                return;
            }
            i += n;
            continue;
        }
        out.append(s.data() + plain, i - plain);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 15];
        }
        plain = ++i;
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

void append_int(std::string& out, std::int64_t n) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

}  // namespace talvo::json_text
