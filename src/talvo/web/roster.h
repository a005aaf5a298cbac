#pragma once
// Rosters: the map from web ID to name that phones receive directly from the office, encrypted
// under the roster key and carried in the fragment of a URL of the web version's roster page,
// so that names pass the web service only as ciphertext.
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/store/db.h"
#include "talvo/support/errors.h"

namespace talvo {

// The default budget of roster bytes per QR code.
inline constexpr std::size_t ROSTER_BYTES_PER_QR = 600;

// A code names no person, a roster ciphertext cannot be opened, or no web address is set.
class RosterError : public Error {
public:
    using Error::Error;
};

struct RosterEntry {
    std::string web_id;
    std::string name;
    bool operator==(const RosterEntry&) const = default;
};
// Web ID to name, in roster order.
using Roster = std::vector<RosterEntry>;

// One part of a split roster: the set identifier shared by all parts, its number from 1, the
// number of parts.
struct RosterPart {
    std::string set_id;
    int number = 1;
    int count = 1;
};

struct RosterUrls {
    std::vector<std::string> urls;
    std::size_t count = 0;  // names in the whole roster
};

// Everyone (no code), one helper with its partners, or one service user with theirs; a helper
// code wins over a user code. `today` (default: the local date) places the window of records.
// Raises RosterError when the given code names no person.
Roster roster_names(DB& db, const std::optional<std::string>& helper_code = std::nullopt,
                    std::optional<std::chrono::year_month_day> today = std::nullopt,
                    const std::optional<std::string>& user_code = std::nullopt);
// The roster in parts whose entry sizes add up to at most `budget` bytes; an entry larger than
// the budget forms a part of its own, and an empty roster gives one empty part.
std::vector<Roster> split_roster(const Roster& names, std::size_t budget = ROSTER_BYTES_PER_QR);
// base64url of nonce, ciphertext and tag of the roster's JSON text under the roster key.
std::string encrypt_roster(DB& db, const Roster& names, const std::optional<RosterPart>& part = std::nullopt);
// The plaintext object of a roster ciphertext; raises RosterError when it cannot be opened.
nlohmann::ordered_json decrypt_roster(DB& db, std::string_view payload);
// The roster URLs for the given codes (today's roster), one per part, and the number of names.
// Raises RosterError when no web address is set: a link without a host opens on no phone.
RosterUrls roster_urls(DB& db, const std::optional<std::string>& helper_code = std::nullopt,
                       std::size_t budget = ROSTER_BYTES_PER_QR,
                       const std::optional<std::string>& user_code = std::nullopt);

}  // namespace talvo
