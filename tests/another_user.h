#pragma once
// Plays another user account opening the same database, for the stored web token.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "talvo/store/db.h"
#include "talvo/support/crypto.h"

namespace talvo::testing {

// From now on the token is read as the account whose settings live in `config` would read it.
// POSIX keeps the protection key in the user's config folder, so another folder is another user.
// Windows binds the protection to the logged-on account and a test runs as one: the token stored
// by the account before is played by a seal this account cannot open.
inline void act_as_another_user(DB& db, const std::filesystem::path& config) {
#ifdef _WIN32
    const std::string prefix = "protected:";
    const auto stored = db.get_setting("sync_token");
    if (!stored || !stored->starts_with(prefix)) return;
    auto sealed = crypto::base64url_decode(stored->substr(prefix.size())).value();
    sealed[sealed.size() - 8] ^= 0x5A;  // in the seal's signature
    db.set_setting("sync_token", prefix + crypto::base64url_encode(sealed));
#else
    ::setenv("XDG_CONFIG_HOME", config.string().c_str(), 1);
#endif
}

}  // namespace talvo::testing
