/*
 * Checks the text helpers, largely with tables of inputs and expected results. The parsers must
 * report bad input through an empty optional or a false result, and must judge the whole text, not
 * just its start. The number tests are linked: what format_double writes is read back by both
 * parse_number and parse_decimal, so the writer may only use forms that the stricter parser
 * accepts. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "talvo/support/text.h"

namespace talvo::text {
namespace {

TEST(Text, StripRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  abc  ", "abc"},
        {"\t\r\nabc\n", "abc"},
        {"\u3000山田　花子\u3000", "山田　花子"},  // full-width blanks: outside go, inside stays
        {"\u00a0x\u00a0", "x"},
        {"\u2003x\u205f", "x"},
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.in;
}

TEST(Text, LengthCountsCodePointsAndUtf16Units) {
    EXPECT_EQ(length("abc"), 3u);
    EXPECT_EQ(length("山田"), 2u);
    EXPECT_EQ(length("𠮷野"), 2u);
    // 𠮷 is one code point but needs two UTF-16 units, so 2 + 1 = 3 where length gives 2.
    EXPECT_EQ(utf16_length("𠮷野"), 3u);
    // An invalid byte counts as one character and survives a round trip.
    const std::string broken =
        "a\xff"
        "b";
    // The literal is written in two parts because b is a hex digit and would otherwise be read as
    // part of the \xff escape.
    EXPECT_EQ(length(broken), 3u);
    EXPECT_EQ(encode(code_points(broken)), broken);
}

// What the plugin interpreter's module path is handed: no locale involved.
TEST(Text, ToWideGivesCodePointsAndKeepsInvalidBytesAsPythonDoes) {
    // Python's wide strings hold code points where wchar_t does: the interpreter is Linux's.
    if constexpr (sizeof(wchar_t) != 4) GTEST_SKIP() << "wchar_t holds UTF-16 here";
    EXPECT_EQ(to_wide("/tmp/ダウンロード/タルボ 版"), L"/tmp/ダウンロード/タルボ 版");
    // A four-byte wchar_t holds the code point in one element, with no surrogate pair.
    EXPECT_EQ(to_wide("𠮷"), std::wstring(1, static_cast<wchar_t>(0x20BB7)));
    // An invalid byte becomes 0xDC00 plus its value, so 0xFF gives 0xDCFF. Valid UTF-8 cannot
    // produce that code, so the original byte can be recovered.
    EXPECT_EQ(to_wide("a\xff"), (std::wstring{L'a', static_cast<wchar_t>(0xDCFF)}));
    EXPECT_EQ(to_wide(""), L"");
}

TEST(Text, HalfWidthFoldingTouchesOnlyDigitsColonAndFullStop) {
    EXPECT_EQ(to_half("０９：３０．５"), "09:30.5");
    // Only the digit changes; the full-width blank and the letter Ａ stay as they are.
    EXPECT_EQ(to_half("９時　Ａ"), "9時　Ａ");
}

// A list folds its commas and keeps the full stop; a time the reverse.
TEST(Text, HalfWidthMarksOfAListAreItsCommas) {
    // Both the full-width comma and the Japanese 、 become a plain comma. Digits and the colon are
    // folded in either mode.
    EXPECT_EQ(to_half("１，３、５：０．", HalfMarks::List), "1,3,5:0．");
    EXPECT_EQ(to_half("１，３、５：０．", HalfMarks::Time), "1，3、5:0.");
}

TEST(Text, VersionNumbers) {
    using V = std::vector<std::uint64_t>;
    // Each part is read as a number, so "2.06" equals 2.6. The largest part accepted is 2^64 − 1;
    // one more is refused instead of wrapping round. Empty parts, signs, blanks and suffixes make
    // the whole text invalid.
    const std::pair<const char*, std::optional<V>> cases[] = {
        {"2.6.0", V{2, 6, 0}},
        {"2.06", V{2, 6}},
        {"18446744073709551615", V{18446744073709551615u}},
        {"18446744073709551616", std::nullopt},  // past 64 bits
        {"", std::nullopt},
        {"2..1", std::nullopt},
        {"2.", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"2.7-beta", std::nullopt},
        {" 2.6", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(version_numbers(text), want) << text;
    // The lists are compared part by part, and one that merely continues the other is greater, so
    // 1.2 and 1.2.0 are not equal.
    EXPECT_LT(version_numbers("1.2"), version_numbers("1.2.0"));
    // 9 is less than 10 as a number, whereas comparing the text would put "1.10.0" first.
    EXPECT_LT(version_numbers("1.9.0"), version_numbers("1.10.0"));
}

TEST(Text, DigitTests) {
    EXPECT_TRUE(is_digits("0012"));
    EXPECT_TRUE(is_digits("００１２"));
    // Empty text has no digit that fails, so it must be refused explicitly.
    EXPECT_FALSE(is_digits(""));
    EXPECT_FALSE(is_digits("A01"));
    EXPECT_FALSE(is_digits("1 2"));
    // Accepts a mixture and folds just the full-width digits.
    EXPECT_EQ(ascii_digits("０１2"), "012");
}

TEST(Text, ParseDecimalTakesPlainNumbersOnly) {
    // A point may stand first or last, but at least one digit is needed. Words, hex and exponents
    // are refused although the C library's strtod reads them, and full-width digits are not folded
    // here.
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {{"25", 25.0},          {"25.5", 25.5},        {"+2.5", 2.5},         {"-3", -3.0},
                 {".5", 0.5},           {"5.", 5.0},           {"", std::nullopt},    {".", std::nullopt},
                 {"-", std::nullopt},   {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x19", std::nullopt},
                 {"1e2", std::nullopt}, {"2 5", std::nullopt}, {"+-1", std::nullopt}, {"２５", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
}

TEST(Text, ParseNumberAlsoTakesAnExponent) {
    // An exponent needs digits on both sides of the e and must be whole. 1e400 is too large for a
    // double and is refused instead of becoming infinity.
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {{"25", 25.0},
                 {"1e2", 100.0},
                 {"1E+2", 100.0},
                 {"2.5e1", 25.0},
                 {"1e+05", 100000.0},
                 {"1e-04", 0.0001},
                 {"-1e2", -100.0},
                 {".5e1", 5.0},
                 {"1e", std::nullopt},
                 {"e2", std::nullopt},
                 {"1e+", std::nullopt},
                 {"1e2.5", std::nullopt},
                 {"inf", std::nullopt},
                 {"nan", std::nullopt},
                 {"0x19", std::nullopt},
                 {"1e400", std::nullopt},
                 {"-1e400", std::nullopt},
                 {"1 e2", std::nullopt},
                 {"+-1e2", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.value) << c.text;
}

TEST(Text, FirstLinesThenHowManyMore) {
    // Gives the texts "1" to "n", so the cut can be seen in the result.
    const auto lines = [](int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i));
        return out;
    };
    EXPECT_EQ(first_lines({}), "");
    EXPECT_EQ(first_lines(lines(15)), join(lines(15), "\n"));
    // Of 17 lines the first 15 are shown and the remaining 2 only counted; exactly 15 get no such
    // note.
    EXPECT_EQ(first_lines(lines(17)), join(lines(15), "\n") + "\n…ほか2件");
}

TEST(Text, ParseIntTakesOneSignAtMost) {
    // The last case has twenty digits, more than a long long can hold. The doubled signs matter
    // when a parser strips one sign itself and then hands the rest to a function that accepts
    // another.
    const struct {
        const char* text;
        std::optional<long long> value;
    } cases[] = {{"42", 42},
                 {"+42", 42},
                 {"-42", -42},
                 {"+-42", std::nullopt},
                 {"-+42", std::nullopt},
                 {"--42", std::nullopt},
                 {"++42", std::nullopt},
                 {"+", std::nullopt},
                 {"4 2", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        long long v = 0;
        const bool ok = parse_int(c.text, v);
        // The value counts only when parse_int returned true, so v is not looked at after a
        // failure.
        EXPECT_EQ(ok ? std::optional(v) : std::nullopt, c.value) << c.text;
    }
}

TEST(Text, FormatDoubleIsShortestRoundTripWithPointZero) {
    // Whole numbers keep ".0", so the text still shows a number with a fraction part.
    EXPECT_EQ(format_double(25.0), "25.0");
    EXPECT_EQ(format_double(12.5), "12.5");
    EXPECT_EQ(format_double(0.1), "0.1");
    EXPECT_EQ(format_double(-2.0), "-2.0");
}

TEST(Text, FormatDoubleNeverWritesAnExponentAndReadsBack) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{100000.0, "100000.0"},
                 {1e21, "1000000000000000000000.0"},
                 {0.0001, "0.0001"},
                 {1.5e-7, "0.00000015"},
                 {123456789.125, "123456789.125"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text);
        EXPECT_EQ(parse_number(format_double(c.value)), c.value) << c.text;
        // parse_decimal takes no exponent, so this fails if one is ever written.
        EXPECT_EQ(parse_decimal(format_double(c.value)), c.value) << c.text;
    }
    // The extremes still read back exactly.
    for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        // The largest double has 309 digits before the point and the smallest has over 300 zeros
        // after it, so these texts run to hundreds of characters.
        const std::string t = format_double(v);
        EXPECT_EQ(t.find_first_of("eE"), std::string::npos);
        EXPECT_EQ(parse_decimal(t), v);
    }
}

TEST(Text, SplitJoinReplace) {
    // The empty field between the two commas is kept, so positions in a list do not shift.
    EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(join({"x", "y"}, "\n"), "x\ny");
    // An empty replacement simply deletes each match.
    EXPECT_EQ(replace_all("2026-12-07", "-", ""), "20261207");
}

}  // namespace
}  // namespace talvo::text
