/*
 * Checks the hashes, AES-256-GCM, the random helpers and base64url against fixed values and by
 * round trips. Failed decryption and malformed base64url come back as an empty optional, while a
 * key of the wrong length throws.
 */
#include <gtest/gtest.h>

#include <set>

#include "talvo/support/crypto.h"

namespace talvo::crypto {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 7914's PBKDF2-HMAC-SHA-256 vector.
    EXPECT_EQ(hex(pbkdf2_sha256("passwd", "salt", 1, 16)), "554dd37fe6a9693b2cee02541a3cf978");
    // Feeding "abc" in pieces, one of them empty, must give the same digest as a single call.
    Sha256 pieces;
    for (const char* piece : {"a", "", "bc"}) pieces.update(piece);
    EXPECT_EQ(hex(pieces.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, AesGcmMatchesNistVectorsAndRefusesTampering) {
    const std::string key(32, '\0');
    const std::string nonce(12, '\0');
    // With no plaintext the output is just the 16-byte tag; 16 bytes of plaintext below give 32.
    EXPECT_EQ(hex(aes256gcm_encrypt(key, nonce, "")), "530f8afbc74536b9a963b4f1c4cb738b");
    const std::string sealed = aes256gcm_encrypt(key, nonce, std::string(16, '\0'));
    EXPECT_EQ(hex(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_EQ(aes256gcm_decrypt(key, nonce, sealed), std::string(16, '\0'));

    const std::string secret = aes256gcm_encrypt(key, nonce, "訪問メモ", "aad");
    EXPECT_EQ(aes256gcm_decrypt(key, nonce, secret, "aad"), "訪問メモ");
    EXPECT_EQ(aes256gcm_decrypt(key, nonce, secret, "other"), std::nullopt);
    std::string flipped = secret;
    // One changed ciphertext bit must fail the tag check, so no altered text is returned.
    flipped[0] = static_cast<char>(flipped[0] ^ 1);
    EXPECT_EQ(aes256gcm_decrypt(key, nonce, flipped, "aad"), std::nullopt);
    EXPECT_EQ(aes256gcm_decrypt(std::string(32, 'k'), nonce, secret, "aad"), std::nullopt);
    // 15 bytes are too few to hold even the tag.
    EXPECT_EQ(aes256gcm_decrypt(key, nonce, secret.substr(0, 15), "aad"), std::nullopt);
    EXPECT_THROW(aes256gcm_encrypt(key.substr(1), nonce, "x"), std::invalid_argument);
}

TEST(Crypto, RandomBytesDiffer) {
    EXPECT_EQ(random_bytes(32).size(), 32u);
    EXPECT_NE(random_bytes(16), random_bytes(16));
    std::set<std::size_t> seen;
    for (int i = 0; i < 400; ++i) seen.insert(random_below(4));
    // Comparing the whole set shows that each of 0 to 3 turns up and that 4 does not.
    EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2, 3}));
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(base64url_encode(raw), text);
        EXPECT_EQ(base64url_decode(text), raw) << text;
    }
    const std::string key = random_bytes(32);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43, without padding.
    EXPECT_EQ(base64url_encode(key).size(), 43u);
    EXPECT_EQ(base64url_decode(base64url_encode(key)), key);
}

TEST(Base64Url, DecodingIsStrict) {
    EXPECT_EQ(base64url_decode("Zg=="), "f");
    EXPECT_EQ(base64url_decode("Zm8="), "fo");
    // Padding must be complete or absent. "Zh" fails on its unused bits: h is 33, binary 100001,
    // and the lower four bits must be zero, as in "Zg". "Zm9" fails likewise on its last two.
    for (const char* bad : {"Z", "Zg=", "Zg===", "Z=g=", "=", "Zm9v!", "+/8", "Zm 9v", "Zh", "Zm9"}) {
        EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace talvo::crypto
