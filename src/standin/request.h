#pragma once
// A request body read in one pass, without a tree of its long lists: a full run carries a year of
// shifts, and the stand-in must not take longer over it than the office does.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::standin {

using Json = nlohmann::ordered_json;

struct Request {
    // One element of the "shifts" or "plans" list.
    struct Item {
        enum class Deleted { absent, no, yes, other };
        bool object = false;
        Deleted deleted = Deleted::absent;
        std::uint64_t at = 0, size = 0;  // its JSON text in `text`
        std::uint64_t uid_at = 0, edited_at = 0;
        std::uint32_t uid_size = 0, edited_size = 0;  // "" when missing or not text
    };

    Json head;  // every member but the lists
    std::optional<std::vector<Item>> shifts, plans;
    // The body written back as the library writes it, "password" and "token" masked: what the log keeps.
    std::string text;
    std::string values;  // the uid and edited_at texts of the items

    std::string_view json(const Item& item) const { return std::string_view(text).substr(item.at, item.size); }
    std::string_view uid(const Item& item) const {
        return std::string_view(values).substr(item.uid_at, item.uid_size);
    }
    std::string_view edited_at(const Item& item) const {
        return std::string_view(values).substr(item.edited_at, item.edited_size);
    }
};

// None when the body is not JSON or nests too deep to handle safely.
std::optional<Request> read_request(const std::string& body);

}  // namespace talvo::standin
