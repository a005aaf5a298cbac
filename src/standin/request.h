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
        std::uint64_t at = 0, size = 0;  // its JSON text, as it came, in `body`
        std::uint64_t uid_at = 0, edited_at = 0;
        std::uint32_t uid_size = 0, edited_size = 0;  // "" when missing or not text
    };

    std::string body;
    bool readable = false;  // false when the body is not JSON or nests too deep to handle safely
    Json head;              // every member but the lists
    std::optional<std::vector<Item>> shifts, plans;
    std::string values;  // the uid and edited_at texts of the items

    std::string_view json(const Item& item) const { return std::string_view(body).substr(item.at, item.size); }
    std::string_view uid(const Item& item) const {
        return std::string_view(values).substr(item.uid_at, item.uid_size);
    }
    std::string_view edited_at(const Item& item) const {
        return std::string_view(values).substr(item.edited_at, item.edited_size);
    }
    // The body as the log keeps it: the values of "password" and "token" masked.
    std::string_view logged() const { return masked_copy_ ? *masked_copy_ : body; }

private:
    friend class RequestReader;
    // Credentials that are text are masked in `body` itself; any other value makes a masked copy.
    std::optional<std::string> masked_copy_;
};

Request read_request(std::string body);

}  // namespace talvo::standin
