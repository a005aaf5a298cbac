/*
 * Decodes UTF-8 by hand and builds trimming, counting, width conversion and re-encoding on that
 * one decoder, beside number parsing and splitting that work on bytes. utf8_sequence() decides
 * what is well formed; for_each_cp() walks a text with it and hands its callback each code point
 * together with the original bytes. An invalid byte travels as a code point of the surrogate
 * range, which the decoder never yields for valid text, so encode() can turn it back into the same
 * byte. The functions share no state.
 */
#include "talvo/support/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace talvo::text {

namespace {
// Bytes 0x80 to 0xFF become U+DD00 to U+DD7F (0xDC80 + 0xFF = 0xDD7F). Smaller bytes need no place
// here, as they decode by themselves.
constexpr char32_t kEscapeBase = 0xDC80;
}  // namespace

// The lead byte gives the length and its low bits start the code point; each further byte adds six
// bits: E3 81 82 gives 3, then 0xC1, then 0x3042. i must be below s.size(), and cp counts just
// when the result is not 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Below min the form is overlong, as C0 80 for U+0000; F4 90 80 80 would be 0x110000, beyond
    // Unicode. Surrogates must fail too, since for_each_cp() uses them for invalid bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

namespace {

template <typename F>
void for_each_cp(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_sequence(s, i, cp);
        // Just one byte is taken, so a valid sequence starting right after it is still found. A
        // text ending in E3 81 gives U+DD63 and U+DD01.
        if (n == 0) {
            cp = kEscapeBase + static_cast<unsigned char>(s[i]);
            n = 1;
        }
        f(cp, s.substr(i, n));
        i += n;
    }
}
}  // namespace

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for_each_cp(s, [&](char32_t cp, std::string_view) { out.push_back(cp); });
    return out;
}

std::string encode(char32_t cp) {
    std::string out;
    // This test comes first, or an escaped byte would be written as a three-byte sequence.
    if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
        out.push_back(static_cast<char>(cp - kEscapeBase));
    } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// encode(code_points(s)) gives back s byte for byte, invalid bytes included.
std::string encode(const std::vector<char32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) out += encode(cp);
    return out;
}

std::wstring to_wide(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for_each_cp(s, [&](char32_t cp, std::string_view) {
        // Python's surrogateescape: byte b as U+DC00 + b.
        if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) cp = 0xDC00 + (cp - kEscapeBase);
        if constexpr (sizeof(wchar_t) >= 4) {
            out.push_back(static_cast<wchar_t>(cp));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<wchar_t>(cp));
        } else {
            // U+1F600 leaves 0xF600 here: the upper ten bits give D83D, the lower ten DE00.
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        }
    });
    return out;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip(std::string_view s) {
    // These start values mean that no visible character was found yet, so blank text ends up
    // empty. For "  a b " begin becomes 2 and end moves to 3, then 5, which keeps the inner space.
    std::size_t begin = s.size(), end = 0, pos = 0;
    for_each_cp(s, [&](char32_t cp, std::string_view bytes) {
        if (!is_space(cp)) {
            if (begin == s.size()) begin = pos;
            end = pos + bytes.size();
        }
        pos += bytes.size();
    });
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for_each_cp(s, [&](char32_t, std::string_view) { ++n; });
    return n;
}

std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    for_each_cp(s, [&](char32_t cp, std::string_view) { n += cp >= 0x10000 ? 2 : 1; });
    return n;
}

// Characters without a mapping are copied as their original bytes, so invalid ones survive. "１、３"
// becomes "1,3" with List but "1、3" with Time.
std::string to_half(std::string_view s, HalfMarks marks) {
    std::string out;
    out.reserve(s.size());
    for_each_cp(s, [&](char32_t cp, std::string_view bytes) {
        if (is_fullwidth_digit(cp))
            out.push_back(static_cast<char>('0' + (cp - 0xFF10)));
        else if (cp == U'：')
            out.push_back(':');
        else if (marks == HalfMarks::Time && cp == U'．')
            out.push_back('.');
        else if (marks == HalfMarks::List && (cp == U'，' || cp == U'、'))
            out.push_back(',');
        else
            out.append(bytes);
    });
    return out;
}

bool is_ascii_digit(char32_t cp) { return cp >= U'0' && cp <= U'9'; }
bool is_fullwidth_digit(char32_t cp) { return cp >= 0xFF10 && cp <= 0xFF19; }

bool is_digits(std::string_view s) {
    // Without this the loop would accept empty text, as it finds nothing to object to.
    if (s.empty()) return false;
    bool ok = true;
    for_each_cp(s, [&](char32_t cp, std::string_view) { ok = ok && (is_ascii_digit(cp) || is_fullwidth_digit(cp)); });
    return ok;
}

std::string ascii_digits(std::string_view s) {
    std::string out;
    for_each_cp(s, [&](char32_t cp, std::string_view bytes) {
        if (is_fullwidth_digit(cp))
            out.push_back(static_cast<char>('0' + (cp - 0xFF10)));
        else
            out.append(bytes);
    });
    return out;
}

std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version) {
    std::vector<std::uint64_t> parts;
    for (std::size_t from = 0;;) {
        const std::size_t dot = version.find('.', from);
        const std::string_view piece = version.substr(from, dot == std::string_view::npos ? dot : dot - from);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // Each part must be used up whole: "1..2", "1.", "1.2b" and an empty text give none, as
        // does a part too large for 64 bits. from_chars takes no sign for an unsigned type, so
        // "-1" fails too.
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        parts.push_back(n);
        if (dot == std::string_view::npos) return parts;
        from = dot + 1;
    }
}

bool parse_int(std::string_view s, long long& out) {
    // One sign at most: from_chars takes a "-" of its own, so "+-9" must stop here.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty()) return false;
    const auto* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, out);
    // Both tests are needed: "12x" converts without an error but stops early, and out then already
    // holds 12, so it counts just when the result is true. A number beyond long long fails on ec.
    return ec == std::errc() && ptr == end;
}

namespace {

// Digits with at most one point, at least one digit; `i` moves past what it takes.
std::size_t decimal_digits(std::string_view s, std::size_t& i) {
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    // Digits on either side of the point will do: "5." and ".5" both count one, "." none.
    std::size_t n = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        n += digits();
    }
    return n;
}

std::optional<double> read_number(std::string_view s, bool exponent) {
    std::size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // Also ends empty text, so that s[0] below exists. The form is checked by hand because
    // from_chars would take "inf" and "nan".
    if (decimal_digits(s, i) == 0) return std::nullopt;
    if (exponent && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == from) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars takes no "+"; the form is checked above, so only its range can fail here.
    const std::string_view body = s[0] == '+' ? s.substr(1) : s;
    double v = 0;
    const auto format = exponent ? std::chars_format::general : std::chars_format::fixed;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, format);
    // With an exponent, "1e999" has the right form but is out of range.
    if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view s) { return read_number(s, false); }

std::optional<double> parse_number(std::string_view s) { return read_number(s, true); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string first_lines(const std::vector<std::string>& lines, std::size_t shown) {
    if (lines.size() <= shown) return join(lines, "\n");
    // With 17 lines and 15 shown, the last line reads "…ほか2件".
    const std::vector<std::string> head(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown));
    return join(head, "\n") + "\n…ほか" + std::to_string(lines.size() - shown) + "件";
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = s.find(sep, start);
        // An empty separator would match at start again and again without moving on, so the text
        // is returned whole. The rest after the last match is added even if empty: "a," split at
        // "," gives "a" and "".
        if (pos == std::string_view::npos || sep.empty()) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    // An empty from would match everywhere; the text then comes back unchanged.
    while (!from.empty()) {
        const std::size_t pos = s.find(from, start);
        if (pos == std::string_view::npos) break;
        out.append(s.substr(start, pos - start));
        out.append(to);
        // The search goes on after the match and never looks at inserted text, so to may contain
        // from. "aaa" with "aa" replaced by "b" gives "ba".
        start = pos + from.size();
    }
    out.append(s.substr(start));
    return out;
}

std::string format_double(double v) {
    // The fixed form of the smallest double needs 2 + 324 + its digits; 400 holds any.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, ptr);
    // 100000 comes out as "100000" and gets its ".0"; infinity and NaN stay bare words.
    if (std::isfinite(v) && out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace talvo::text
