/*
 * Pins down the conversion between CP932 and UTF-8 and the choice between them when the encoding
 * of some bytes is unknown. Decoding runs from a table of byte strings, each with its text or a
 * refusal, which shows as an empty optional. Encoding is checked by decoding its result again, so
 * a character that would come back changed has to be refused. The last tests cover the order in
 * which decode() tries the encodings and the UTF-8 check itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "talvo/support/codec.h"

namespace talvo::codec {
namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    // No value means that the bytes must be refused as a whole, not decoded in part.
    std::optional<std::string> text;
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class Cp932Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Cp932Decode, ReadsAsWindowsDoes) { EXPECT_EQ(decode_cp932(GetParam().bytes), GetParam().text); }

// The NUL case passes its length of 3, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cp932Decode,
    ::testing::Values(DecodeCase{"ascii_backslash_tilde", "a\\~", "a\\~"},
                      DecodeCase{"kanji_and_kana", "\x8E\x52\x93\x63\xB1", "山田ｱ"},
                      DecodeCase{"nec_and_ibm_rows", "\x87\x40\xED\x40\xFA\x40", "①纊ⅰ"},
                      DecodeCase{"wave_dash_bytes_read_as_fullwidth_tilde", "\x81\x60", "～"},
                      DecodeCase{"nul_is_a_character", std::string("a\0b", 3), std::string("a\0b", 3)},
                      // Lone bytes that Windows maps and glibc refuses.
                      DecodeCase{"windows_single_bytes", "\x80\xA0\xFD\xFE\xFF", "\u0080\uF8F0\uF8F1\uF8F2\uF8F3"},
                      // 0x80 and 0xA0 after a lead byte are second bytes, not single characters.
                      DecodeCase{"0x80_as_second_byte", "\x81\x80", "÷"},
                      DecodeCase{"0xA0_as_second_byte", "\x88\xA0", "唖"},
                      DecodeCase{"single_between_kanji", "\x8E\x52\x80\x93\x63", "山\u0080田"},
                      DecodeCase{"cut_off_lead_byte", "ab\x81", std::nullopt},
                      DecodeCase{"cut_off_after_single", "\x80\x81", std::nullopt},
                      DecodeCase{"unassigned_lead_byte", "\x85\x40", std::nullopt},
                      DecodeCase{"bad_second_byte", "\x81\x20", std::nullopt}, DecodeCase{"empty", "", ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Cp932Encode, RoundTripsEverythingItAccepts) {
    for (const std::string text : {"利用者コード,利用者名,カナ\r\n", "ｱｲｳ①ⅰ纊～", "\\~", "\u0080\uF8F0\uF8F3"}) {
        const auto bytes = encode_cp932(text);
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(bytes) << text;
        EXPECT_EQ(decode_cp932(*bytes), text);
    }
    // The reverse of the table's 0xA0 case: this private-use character becomes a single byte
    // again.
    EXPECT_EQ(encode_cp932("山\uF8F0"), "\x8E\x52\xA0");
}

TEST(Cp932Encode, RefusesWhatWouldComeBackAsAnotherCharacter) {
    // glibc writes these as bytes that read back as \, ~, ―, ～, －, ∥.
    for (const char* text : {"¥100", "a‾b", "A—B", "1〜5", "−3", "‖"}) EXPECT_FALSE(encode_cp932(text)) << text;
    for (const char* text : {"😀", "€", "한"}) EXPECT_FALSE(encode_cp932(text)) << text;
    EXPECT_FALSE(encode_cp932("a\xFF"));  // not UTF-8
}

TEST(Decode, TriesUtf8BeforeCp932) {
    EXPECT_EQ(decode("\xEF\xBB\xBF山田"), "山田");
    EXPECT_EQ(decode("山田"), "山田");
    // 0x8E cannot start a UTF-8 character, so these bytes fall through to CP932.
    EXPECT_EQ(decode("\x8E\x52\x93\x63"), "山田");
    // Valid in both: UTF-8 wins.
    EXPECT_EQ(decode("\xE3\x81\x82"), "あ");
    // Refused by both: a continuation byte without a start in UTF-8, a lead byte without its
    // second in CP932.
    EXPECT_FALSE(decode("\x81"));
    EXPECT_EQ(decode(""), "");
}

TEST(Utf8, RejectsMalformedSequences) {
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE3\x81", "\x80", "\xFF"})
        EXPECT_FALSE(is_utf8(bad)) << bad;
    for (const char* good : {"", "abc", "山田", "😀", "\u0080"}) EXPECT_TRUE(is_utf8(good)) << good;
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \xBF escape.
    EXPECT_EQ(decode_utf8("\xEF\xBB\xBF\xEF\xBB\xBF"
                          "a"),
              "\xEF\xBB\xBF"
              "a");  // only one mark is dropped
}

}  // namespace
}  // namespace talvo::codec
