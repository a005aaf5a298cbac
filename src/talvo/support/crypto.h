#pragma once
// A thin face of OpenSSL 3's EVP calls: random bytes, AES-256-GCM, SHA-256, HMAC and
// base64url. Byte strings travel as std::string.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::crypto {

// The library failed where it must not (no random source, an allocation); not a bad input.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t AES_KEY_BYTES = 32;
inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

// Bytes from the operating system's cryptographically secure random source.
std::string random_bytes(std::size_t n);
// A number drawn uniformly from 0..bound-1 (bound > 0) by the secure source.
std::size_t random_below(std::size_t bound);

std::string sha256(std::string_view data);
// SHA-256 over data that arrives piece by piece (a download written as it comes).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // The 32 digest bytes; the object takes no more data afterwards.
    std::string digest();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};
std::string hmac_sha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal form of bytes.
std::string hex(std::string_view bytes);
// PBKDF2 with HMAC-SHA-256, for stored password hashes.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);
// Comparison whose time does not depend on where two equal-length strings differ.
bool equal_secret(std::string_view a, std::string_view b);

// Ciphertext followed by the 16-byte tag; throws std::invalid_argument on a wrong key or nonce size.
std::string aes256gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                              std::string_view aad = {});
// The plaintext, or none when the tag does not verify (or the input is too short to hold one).
std::optional<std::string> aes256gcm_decrypt(std::string_view key, std::string_view nonce,
                                             std::string_view ciphertext_and_tag, std::string_view aad = {});

// RFC 4648 section 5 alphabet, every "=" left off.
std::string base64url_encode(std::string_view bytes);
// Strict: only the alphabet, optionally followed by the "=" that pad it to a multiple of 4;
// a length that no encoding gives, or leftover bits that are not zero, make it none.
std::optional<std::string> base64url_decode(std::string_view text);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data` (hashed by the scheme). The key is a PEM
// SubjectPublicKeyInfo; a key that is not a readable RSA key is a CryptoError, a signature
// that does not verify is false.
bool rsa_verify_sha256(std::string_view public_pem, std::string_view data, std::string_view signature);
// The signature of `data` with a PEM private RSA key (PKCS#8 or traditional form).
std::string rsa_sign_sha256(std::string_view private_pem, std::string_view data);

struct RsaKeyPair {
    std::string private_pem;
    std::string public_pem;  // SubjectPublicKeyInfo
};
// A fresh key pair with public exponent 65537.
RsaKeyPair rsa_generate(int bits = 2048);

}  // namespace talvo::crypto
