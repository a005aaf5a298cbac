// The plaintext of a roster link: sealed with the office's key, so that the reader gets past the
// cipher and reads the JSON inside.
#include "talvo/web/roster.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "talvo/support/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto db = talvo::fuzz::fresh_office();
    static const std::string key = talvo::roster_key_bytes(*db);
    const std::string nonce(talvo::crypto::GCM_NONCE_BYTES, 'n');
    const std::string plain(reinterpret_cast<const char*>(data), size);
    const std::string payload =
        talvo::crypto::base64url_encode(nonce + talvo::crypto::aes256gcm_encrypt(key, nonce, plain));
    try {
        talvo::decrypt_roster(*db, payload);
    } catch (const talvo::RosterError&) {
    }
    return 0;
}
