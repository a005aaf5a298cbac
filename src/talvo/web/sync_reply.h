#pragma once
// The reply of a sync run, read without building a tree of its lists: a month received from the
// web is 13,000 shifts of ten short fields, and a tree of them is mostly allocation.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/support/http.h"

namespace talvo::detail {

// The fields of a received shift or plan that the office reads; others are passed over.
enum class Field : std::uint8_t {
    uid,
    deleted,
    date,
    user_pid,
    helper_pid,
    start,
    end,
    service_type,
    note,
    edited_at,
    week_no,
    day_name,
};
inline constexpr std::size_t FIELD_COUNT = 12;

// One element of a received list, as it came.
class Received {
public:
    enum class Kind : std::uint8_t { missing, null, boolean, integer, unsigned_integer, floating, string, nested };

    bool is_object() const { return object_; }
    Kind kind(Field f) const { return slot(f).kind; }
    bool has(Field f) const { return kind(f) != Kind::missing; }
    // The field's text; none when it is missing or not text.
    std::optional<std::string_view> text(Field f) const;
    bool is_true(Field f) const { return kind(f) == Kind::boolean && slot(f).bits != 0; }
    // A number field as a whole number a 64-bit integer holds; none for anything else.
    std::optional<std::int64_t> whole_number(Field f) const;
    // The field's value as JSON text, the way the library writes it.
    std::string json(Field f) const;

private:
    friend class ReplyReader;
    struct Slot {
        Kind kind = Kind::missing;
        std::uint32_t size = 0;
        std::uint64_t at = 0;    // text and nested values: where they start in the reply's text store
        std::uint64_t bits = 0;  // numbers and booleans
    };
    const Slot& slot(Field f) const { return slots_[static_cast<std::size_t>(f)]; }

    const std::string* store_ = nullptr;
    bool object_ = false;
    std::array<Slot, FIELD_COUNT> slots_{};
};

struct SyncReply {
    http::Json head;  // every member but the lists of shifts and plans
    // The lists; none when the reply has no such member or a value that is not a list (then in head).
    std::optional<std::vector<Received>> shifts, plans;
    // The texts the elements refer to; kept at one address when the reply is moved.
    std::unique_ptr<std::string> store = std::make_unique<std::string>();
};

// A whole number that a 64-bit integer holds; none for any other double (converting it is undefined).
std::optional<std::int64_t> whole_of(double d);

// Reads a sync reply as _post reads replies: none when it is not JSON or nests too deep.
std::optional<SyncReply> read_sync_reply(std::string body);

}  // namespace talvo::detail
