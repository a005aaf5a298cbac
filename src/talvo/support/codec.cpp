#include "talvo/support/codec.h"

#include <array>

#include "talvo/support/codec_system.h"
#include "talvo/support/text.h"

namespace talvo::codec {

namespace {

// Windows reads these lone bytes as characters; glibc refuses them.
struct SingleByte {
    unsigned char byte;
    std::string_view utf8;
};
constexpr std::array<SingleByte, 5> kWindowsSingles = {{
    {0x80, "\u0080"},
    {0xA0, "\uF8F0"},
    {0xFD, "\uF8F1"},
    {0xFE, "\uF8F2"},
    {0xFF, "\uF8F3"},
}};

const SingleByte* windows_single_byte(unsigned char b) {
    for (const auto& s : kWindowsSingles)
        if (s.byte == b) return &s;
    return nullptr;
}

// The Windows single character whose UTF-8 form starts at text[i].
const SingleByte* windows_single_text(std::string_view text, std::size_t i) {
    for (const auto& s : kWindowsSingles)
        if (text.compare(i, s.utf8.size(), s.utf8) == 0) return &s;
    return nullptr;
}

bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Length of the leading run of ASCII bytes, or of non-ASCII bytes.
std::size_t run_length(std::string_view s, bool ascii) {
    std::size_t n = 0;
    while (n < s.size() && is_ascii(s[n]) == ascii) ++n;
    return n;
}

// Appends the code page 932 form of non-ASCII UTF-8 text; false when any of it cannot be
// written or would not read back as itself.
bool encode_run(std::string_view run, std::string& out) {
    const std::size_t start = out.size();
    std::size_t from = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const SingleByte* single = windows_single_text(run, i);
        if (!single) continue;
        if (!detail::utf8_to_cp932(run.substr(from, i - from), out)) return false;
        out.push_back(static_cast<char>(single->byte));
        i += single->utf8.size() - 1;
        from = i + 1;
    }
    if (!detail::utf8_to_cp932(run.substr(from), out)) return false;
    return decode_cp932(std::string_view(out).substr(start)) == run;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (is_ascii(bytes[i])) {
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t n = text::utf8_sequence(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> decode_utf8(std::string_view bytes) {
    if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
    if (!is_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<std::string> decode_cp932(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // Walks character by character, so that 0x80, 0xA0 and ASCII-range second bytes stay in
    // their pairs. ASCII is copied as it stands (0x5C and 0x7E stay ASCII, as Windows keeps
    // them), Windows' single bytes are mapped here, every other run goes through the system's converter.
    std::size_t run = 0, i = 0;
    auto flush = [&] { return i == run || detail::cp932_to_utf8(bytes.substr(run, i - run), out); };
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const SingleByte* single = windows_single_byte(b);
        if (!is_ascii(bytes[i]) && !single) {
            i += is_lead_byte(b) ? 2 : 1;
            continue;
        }
        if (!flush()) return std::nullopt;
        if (single) {
            out += single->utf8;
            ++i;
        } else {
            const std::size_t n = run_length(bytes.substr(i), true);
            out.append(bytes.substr(i, n));
            i += n;
        }
        run = i;
    }
    // A lead byte cut off at the end is an incomplete sequence to the converter.
    i = bytes.size();
    if (!flush()) return std::nullopt;
    return out;
}

std::optional<std::string> encode_cp932(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const bool ascii = is_ascii(text[i]);
        const std::size_t n = run_length(text.substr(i), ascii);
        if (ascii)
            out.append(text.substr(i, n));
        else if (!encode_run(text.substr(i, n), out))
            return std::nullopt;
        i += n;
    }
    return out;
}

std::optional<std::string> decode(std::string_view bytes) {
    if (auto text = decode_utf8(bytes)) return text;
    return decode_cp932(bytes);
}

}  // namespace talvo::codec
