#pragma once
// UTF-8 text helpers shared by every unit: no unit writes its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::text {

// Decodes the code points of UTF-8 text; an invalid byte stands for itself
// (as U+DC80 + byte, the way Python's surrogateescape keeps it).
std::vector<char32_t> code_points(std::string_view s);
std::string encode(char32_t cp);
// Length of the well-formed UTF-8 sequence at s[i] with its code point in `cp`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);
std::string encode(const std::vector<char32_t>& cps);
// The text as wide characters: UTF-32 where wchar_t holds a code point, else UTF-16. An invalid
// byte b becomes U+DC00 + b, which Python's file names (surrogateescape) turn back into the byte.
std::wstring to_wide(std::string_view s);

// White space as Python's str.isspace sees it (U+3000 and U+00A0 included).
bool is_space(char32_t cp);
// Removes white space at both ends.
std::string strip(std::string_view s);
// Length in code points.
std::size_t length(std::string_view s);
// Length in UTF-16 code units (what a spreadsheet program counts).
std::size_t utf16_length(std::string_view s);

// Which full-width marks besides the digits and the colon become ASCII: the full stop of a time
// ("９．３０"), or the commas of a list ("１，３" and "１、３").
enum class HalfMarks { Time, List };
// Full-width digits, colon and the marks to their ASCII forms; all else stays.
std::string to_half(std::string_view s, HalfMarks marks = HalfMarks::Time);

bool is_ascii_digit(char32_t cp);
bool is_fullwidth_digit(char32_t cp);
// True for non-empty text of ASCII or full-width decimal digits only.
bool is_digits(std::string_view s);
// The same text with full-width digits made ASCII (other characters unchanged).
std::string ascii_digits(std::string_view s);

// Whole decimal number (optional sign, ASCII digits) with nothing else around it.
bool parse_int(std::string_view s, long long& out);

// A plain decimal number (optional sign, ASCII digits, optional fraction) with nothing
// else around it: no exponent, no hexadecimal, no "inf" or "nan". None for anything else.
std::optional<double> parse_decimal(std::string_view s);
// The same with an optional exponent ("1e2", "2.5E-1"), as a number written by another
// program may have it; still none for hexadecimal, "inf", "nan" or a value out of range.
std::optional<double> parse_number(std::string_view s);

// The numbers of a dotted version text ("1.10.0" → 1, 10, 0); none when a part is not a whole
// decimal number. Versions compare as these sequences, a prefix being smaller.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
// How long lists are shown in a message: the first LINES_SHOWN lines, one per line, then
// "…ほか{n}件" on a line of its own for the n lines left out.
inline constexpr std::size_t LINES_SHOWN = 15;
std::string first_lines(const std::vector<std::string>& lines, std::size_t shown = LINES_SHOWN);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Shortest plain decimal that reads back as the same double, with ".0" for whole numbers:
// never an exponent (100000 is "100000.0", 0.0001 is "0.0001").
std::string format_double(double v);

}  // namespace talvo::text
