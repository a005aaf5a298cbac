#pragma once
// Web identities, the roster key and note encryption: what stands in for names towards the web service.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "talvo/store/db.h"

namespace talvo {

inline constexpr std::string_view ID_CHARS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// prefix + 7 characters of ID_CHARS, drawn by the secure random source.
std::string new_web_id(std::string_view prefix);
// Gives every service user ("U") and helper ("H") without a web ID a fresh one; commits.
void ensure_web_ids(DB& db);
// The roster key text, created and stored when missing.
std::string roster_key(DB& db);
// The 32 key bytes behind the roster key text; raises talvo::Error when the stored key is damaged.
std::string roster_key_bytes(DB& db);
// New web IDs for everyone and a new roster key; a paired office's next sync run is full.
void reissue_ids(DB& db);
// base64url of nonce, ciphertext and tag under the roster key; "" for "".
std::string encrypt_note(DB& db, std::string_view text);
// The note, or none when the payload cannot be opened under the current roster key.
std::optional<std::string> decrypt_note(DB& db, std::string_view payload);
// The web service's base address without trailing "/"; empty when none is configured.
std::string web_url(DB& db);

namespace detail {
// The note functions under key bytes already read, for runs that seal or open many notes.
std::string encrypt_note_with(const std::string& key, std::string_view text);
std::optional<std::string> decrypt_note_with(const std::string& key, std::string_view payload);

using CodeToWebId = std::map<std::string, std::string>;
// Person code to web ID for service users and for helpers.
std::pair<CodeToWebId, CodeToWebId> _maps(DB& db);
}  // namespace detail

}  // namespace talvo
