/*
 * Turns OpenSSL calls into functions that take and return whole byte strings and report library
 * failures as CryptoError. Inputs of the wrong size raise std::invalid_argument, while a
 * ciphertext that fails its tag or malformed base64url comes back as an empty optional. Contexts,
 * keys and memory buffers belong to one call or one Sha256 object and are freed by their owners,
 * also when an exception is thrown; the fetched AES cipher is kept and shared between calls.
 * Sha256 is fed in order: construct, update as often as needed, then digest once.
 */
#include "talvo/support/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>

namespace talvo::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_cipher_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw CryptoError("EVP_CIPHER_CTX_new failed");
    return ctx;
}

// Fetched once: fetching implicitly on every call costs more than sealing a short note.
const EVP_CIPHER* aes256gcm() {
    // The static is initialised once, even with several threads arriving together. A failed fetch
    // is not retried: the null pointer stays, and each later call throws at the check below.
    static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), &EVP_CIPHER_free);
    if (!cipher) throw CryptoError("AES-256-GCM is not available");
    return cipher.get();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Several OpenSSL parameters are plain int, so a longer input is refused here instead of being cut
// or turned negative by the cast.
int int_size(std::string_view s) {
    if (s.size() > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("input too large");
    return static_cast<int>(s.size());
}

// Both sizes must be checked first because OpenSSL receives bare pointers and reads as many bytes
// as the cipher expects. Twelve bytes is also GCM's default nonce length, which is why no call
// sets it.
void check_key_and_nonce(std::string_view key, std::string_view nonce) {
    if (key.size() != AES_KEY_BYTES) throw std::invalid_argument("AES-256 needs a 32-byte key");
    if (nonce.size() != GCM_NONCE_BYTES) throw std::invalid_argument("GCM nonce must be 12 bytes");
}

// A character's position is its 6-bit value. sextet is the inverse of this table, so the two must
// change together.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, including "=", so padding in the middle of a text
// makes decoding fail.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // The size is tested before the cast to int, and a request for zero bytes returns an empty
    // string without calling the library.
    if (n > static_cast<std::size_t>(INT_MAX) || (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1))
        throw CryptoError("RAND_bytes failed");
    return out;
}

std::size_t random_below(std::size_t bound) {
    if (bound == 0) throw std::invalid_argument("random_below(0)");
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        std::uint64_t v = 0;
        const std::string r = random_bytes(sizeof v);
        for (unsigned char c : r) v = (v << 8) | c;
        // The limit is a multiple of bound, so each remainder has equally many values below it.
        // With bound 10, UINT64_MAX ends in 5, the limit is 5 lower, and the six values from the
        // limit upward are drawn again.
        if (v < limit) return static_cast<std::size_t>(v % bound);
    }
}

std::string sha256(std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw CryptoError("SHA-256 failed");
    return out;
}

// Defined here so that the header needs no OpenSSL types. The destructor also copes with a failed
// allocation, since EVP_MD_CTX_free accepts null.
struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md || EVP_DigestInit_ex2(ctx_->md, EVP_sha256(), nullptr) != 1) throw CryptoError("SHA-256 failed");
}

// Must stay in this file: destroying the unique_ptr needs the complete Ctx, which the header only
// declares.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) throw CryptoError("SHA-256 failed");
}

std::string Sha256::digest() {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md, bytes(out), &len) != 1 || len != 32) throw CryptoError("SHA-256 failed");
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), int_size(key), bytes(data), data.size(), bytes(out), &len) || len != 32)
        throw CryptoError("HMAC-SHA-256 failed");
    return out;
}

std::string hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // Reading as unsigned char matters: a negative char would index outside the digits. Byte 0xAF
    // gives 10 and 15, written "af".
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), int_size(password), bytes(salt), int_size(salt), iterations, EVP_sha256(),
                          int_size(out), bytes(out)) != 1)
        throw CryptoError("PBKDF2 failed");
    return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The caller must supply a nonce never used before with the same key, because repeating one breaks
// GCM's secrecy and authenticity.
std::string aes256gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                              std::string_view aad) {
    check_key_and_nonce(key, nonce);
    auto ctx = new_cipher_ctx();
    std::string out(plaintext.size() + GCM_TAG_BYTES, '\0');
    int len = 0;
    int total = 0;
    // Additional data goes in before the plaintext, and the null output pointer is what marks it
    // as authenticated but not encrypted. The last update overwrites len with the ciphertext
    // length.
    if (EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int_size(aad)) != 1) ||
        EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext), int_size(plaintext)) != 1)
        throw CryptoError("AES-256-GCM encryption failed");
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) throw CryptoError("AES-256-GCM final failed");
    total += len;
    // The tag exists only after the final call. It is written straight behind the ciphertext, in
    // the 16 bytes reserved for it, where aes256gcm_decrypt looks for it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES, bytes(out) + total) != 1)
        throw CryptoError("AES-256-GCM tag failed");
    out.resize(static_cast<std::size_t>(total) + GCM_TAG_BYTES);
    return out;
}

std::optional<std::string> aes256gcm_decrypt(std::string_view key, std::string_view nonce,
                                             std::string_view ciphertext_and_tag, std::string_view aad) {
    check_key_and_nonce(key, nonce);
    if (ciphertext_and_tag.size() < GCM_TAG_BYTES) return std::nullopt;
    const std::string_view ct = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - GCM_TAG_BYTES);
    // Copied because the control call takes a non-const pointer.
    std::string tag(ciphertext_and_tag.substr(ct.size()));
    auto ctx = new_cipher_ctx();
    std::string out(ct.size() + GCM_TAG_BYTES, '\0');
    int len = 0;
    if (EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int_size(aad)) != 1) ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ct), int_size(ct)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES, tag.data()) != 1)
        throw CryptoError("AES-256-GCM decryption failed");
    const int total = len;
    // The tag is compared here, so it has to be set beforehand. Until this succeeds the bytes in
    // out are unverified, and on a mismatch they are dropped without reaching the caller.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(total + len));
    return out;
}

std::string base64url_encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(ALPHABET[(v >> shift) & 63]);
    }
    const std::size_t rest = data.size() - i;
    // One leftover byte gives two characters and two bytes give three, with the unused low bits
    // zero. Byte 0xFF becomes 0xFF0000, whose top sextets 63 and 48 are written "_w".
    if (rest == 1) {
        const unsigned v = at(i) << 16;
        for (int shift : {18, 12}) out.push_back(ALPHABET[(v >> shift) & 63]);
    } else if (rest == 2) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8;
        for (int shift : {18, 12, 6}) out.push_back(ALPHABET[(v >> shift) & 63]);
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // Padding that is there must be exactly what completes the last quartet.
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    const std::size_t pad = text.size() - end;
    // "_w==" passes, while "_w=" fails because its length of 3 is not a multiple of 4.
    if (pad > 0 && (pad > 2 || text.size() % 4 != 0)) return std::nullopt;
    const std::string_view body = text.substr(0, end);
    // A single character left after full quartets carries 6 bits, too few for a byte.
    if (body.size() % 4 == 1) return std::nullopt;
    if (pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(body.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : body) {
        const int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            // Keeps only the bits not yet written out, so acc stays small however long the text
            // is.
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero so that each byte string has one spelling apart from padding:
    // "_w" decodes to 0xFF, but "_x" leaves a 1 behind and is refused.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace talvo::crypto

namespace talvo::crypto {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the caller's memory without copying it, so the PEM text must outlive it.
Bio memory_bio(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), int_size(pem)), &BIO_free);
    if (!bio) throw CryptoError("BIO_new_mem_buf failed");
    return bio;
}

// Takes ownership of raw before checking it, so a key of another type is freed when this throws.
// Null, from a PEM that could not be read, ends in the same error.
Pkey rsa_key(EVP_PKEY* raw, const char* what) {
    Pkey key(raw, &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw CryptoError(std::string("not an RSA ") + what);
    return key;
}

MdCtx new_md_ctx() {
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) throw CryptoError("EVP_MD_CTX_new failed");
    return ctx;
}

// The pointer belongs to the BIO, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

bool rsa_verify_sha256(std::string_view public_pem, std::string_view data, std::string_view signature) {
    auto bio = memory_bio(public_pem);
    const auto key = rsa_key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), "public key");
    const auto ctx = new_md_ctx();
    // Owned by the digest context; it must not be freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        throw CryptoError("EVP_DigestVerifyInit failed");
    // OpenSSL may return 0 or a negative number for a bad signature; comparing with 1 makes both
    // false.
    return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size()) == 1;
}

std::string rsa_sign_sha256(std::string_view private_pem, std::string_view data) {
    auto bio = memory_bio(private_pem);
    const auto key = rsa_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "private key");
    const auto ctx = new_md_ctx();
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t len = 0;
    // The last call, with a null buffer, only asks for the largest signature size. The second
    // EVP_DigestSign does the signing and sets len to the real size.
    if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1)
        throw CryptoError("EVP_DigestSign failed");
    std::string out(len, '\0');
    if (EVP_DigestSign(ctx.get(), bytes(out), &len, bytes(data), data.size()) != 1) throw CryptoError("signing failed");
    out.resize(len);
    return out;
}

RsaKeyPair rsa_generate(int bits) {
    Pkey key(EVP_RSA_gen(static_cast<unsigned int>(bits)), &EVP_PKEY_free);
    if (!key) throw CryptoError("RSA key generation failed");
    Bio priv(BIO_new(BIO_s_mem()), &BIO_free);
    Bio pub(BIO_new(BIO_s_mem()), &BIO_free);
    // The null cipher and passphrase arguments mean the private key is written unencrypted, so
    // protecting the returned text is up to the caller.
    if (!priv || !pub || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
        throw CryptoError("writing the key failed");
    return {bio_text(priv.get()), bio_text(pub.get())};
}

}  // namespace talvo::crypto
