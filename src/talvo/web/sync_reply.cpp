/*
 * Turns the JSON text of a sync reply into a SyncReply in one pass of the library's event parser.
 * read_sync_reply checks the nesting, then ReplyReader takes the events and files them by its
 * current mode: into the head's tree, into flat elements of the two lists, or as text appended to
 * the reply's one store. An element's slots hold offsets into that store, so the elements can be
 * read as long as the reply that owns it lives. The accessors of Received then turn a slot back
 * into text, a whole number or JSON.
 */
#include "talvo/web/sync_reply.h"

#include <bit>
#include <cmath>
#include <limits>

#include "talvo/support/json_limits.h"
#include "talvo/web/json_text.h"

namespace talvo::detail {

using http::Json;

// The view points into the reply's store and ends with it. Slots keep an offset and not a pointer
// because the store moves its characters as it grows during reading.
std::optional<std::string_view> Received::text(Field f) const {
    const Slot& s = slot(f);
    if (s.kind != Kind::string) return std::nullopt;
    return std::string_view(*store_).substr(s.at, s.size);
}

// Numbers alone convert: 3 and 3.0 both give 3, while 3.5, true and the text "3" give none.
std::optional<std::int64_t> Received::whole_number(Field f) const {
    const Slot& s = slot(f);
    switch (s.kind) {
        case Kind::integer:
            return static_cast<std::int64_t>(s.bits);
        case Kind::unsigned_integer:
            // The parser reports 5 as unsigned and -5 as integer, so plain positive numbers come
            // this way. Above 2^63 - 1 the cast would turn them negative.
            if (s.bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(s.bits);
        case Kind::floating:
            return whole_of(std::bit_cast<double>(s.bits));
        default:
            return std::nullopt;
    }
}

// A missing field and a null one both give "null"; a caller that must tell them apart asks has().
std::string Received::json(Field f) const {
    const Slot& s = slot(f);
    switch (s.kind) {
        case Kind::missing:
        case Kind::null:
            return "null";
        case Kind::boolean:
            return s.bits ? "true" : "false";
        case Kind::integer:
            return Json(static_cast<std::int64_t>(s.bits)).dump();
        case Kind::unsigned_integer:
            return Json(s.bits).dump();
        case Kind::floating:
            return Json(std::bit_cast<double>(s.bits)).dump();
        case Kind::string:
            // The store holds the text with its escapes already resolved, so dump() has to quote
            // and escape it again.
            return Json(std::string(*text(f))).dump();
        case Kind::nested:
            // A nested value was stored as JSON text already and is copied as it stands.
            return store_->substr(s.at, s.size);
    }
    return "null";
}

std::optional<std::int64_t> whole_of(double d) {
    constexpr double BOUND = 9223372036854775808.0;  // 2^63
    // The upper end is excluded because 2^63 itself does not fit, while -2^63 does. The test is
    // written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(d >= -BOUND && d < BOUND) || d != std::floor(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

namespace {

// The names stand in the order of the enum Field, since the index becomes the value: "date" is
// found at 2, which is Field::date. A new field must take the same place in both.
std::optional<Field> field_named(std::string_view name) {
    static constexpr std::array<std::string_view, FIELD_COUNT> NAMES{
        "uid", "deleted", "date", "user_pid", "helper_pid", "start", "end", "service_type", "note", "edited_at",
        "week_no", "day_name"};
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        if (NAMES[i] == name) return static_cast<Field>(i);
    return std::nullopt;
}

}  // namespace

// Reads the reply event by event: members of the reply into a tree (they are few), elements of
// its shift and plan lists into flat records, values nested inside an element as their JSON text.
class ReplyReader : public json_text::ContainerEvents<ReplyReader> {
public:
    using string_t = Json::string_t;

    // Scalars are handed on in two forms, as Json for the tree and as kind and bits for a slot;
    // scalar() uses the one its mode needs.
    bool null() { return scalar(Json(nullptr), Received::Kind::null, 0); }
    bool boolean(bool b) { return scalar(Json(b), Received::Kind::boolean, b ? 1 : 0); }
    bool number_integer(Json::number_integer_t n) {
        // A negative number keeps its bit pattern here, and whole_number() and json() cast it back
        // to the signed value.
        return scalar(Json(n), Received::Kind::integer, static_cast<std::uint64_t>(n));
    }
    bool number_unsigned(Json::number_unsigned_t n) { return scalar(Json(n), Received::Kind::unsigned_integer, n); }
    bool number_float(Json::number_float_t d, const string_t&) {
        return scalar(Json(d), Received::Kind::floating, std::bit_cast<std::uint64_t>(d));
    }

    bool string(string_t& s) {
        switch (mode_) {
            case Mode::head:
                head_member();
                tree_.value(Json(std::move(s)));
                break;
            case Mode::list:
                add_element(false);
                break;
            case Mode::element:
                // The slot is set before the text is appended, because the store's present size is
                // where the text will start: with 10 bytes stored, a 5-byte text gets at = 10 and
                // size = 5. A field named twice keeps the later slot.
                if (field_) {
                    set(*field_, {Received::Kind::string, static_cast<std::uint32_t>(s.size()), store().size(), 0});
                    store() += s;
                }
                break;
            case Mode::nested:
                if (writer_) writer_->string(s);
                break;
        }
        return true;
    }

    bool key(string_t& k) {
        switch (mode_) {
            case Mode::head:
                // Depth 1 means directly inside the reply object. A "shifts" deeper in the head
                // goes to the tree as an ordinary name and never opens a list.
                if (tree_.depth() == 1) {
                    member_ = std::move(k);
                    pending_ = true;  // a list is not put into the tree: the member waits for its value
                } else {
                    tree_.key(k);
                }
                break;
            case Mode::list:
                break;
            case Mode::element:
                // An unknown name empties field_, which makes the value that follows pass without
                // a trace.
                field_ = field_named(k);
                break;
            case Mode::nested:
                if (writer_) writer_->key(k);
                break;
        }
        return true;
    }


    // Empties the reader, so it is called once, after a parse that succeeded.
    SyncReply take() {
        reply_.head = std::move(tree_.root());
        return std::move(reply_);
    }

private:
    // The base calls start() and end(), which are private here, for the parser's container events.
    friend class json_text::ContainerEvents<ReplyReader>;

    // list means between the elements of shifts or plans, element directly inside an element that
    // is an object, nested inside a container below that or inside an element that is itself a
    // list. head is everything else.
    enum class Mode { head, list, element, nested };

    std::string& store() { return *reply_.store; }
    Received& element() { return list_->back(); }
    void set(Field f, Received::Slot slot) { element().slots_[static_cast<std::size_t>(f)] = slot; }
    std::optional<std::vector<Received>>* list_member() {
        if (member_ == "shifts") return &reply_.shifts;
        if (member_ == "plans") return &reply_.plans;
        return nullptr;
    }

    // A value of the outermost object that goes into the tree; as in a tree, a member named
    // again takes the new value.
    void head_member() {
        if (!pending_) return;
        pending_ = false;
        // Drops a list read earlier under this name: after {"shifts":[...],"shifts":null} the list
        // is none and head holds the null.
        if (auto* list = list_member()) list->reset();
        tree_.key(member_);
    }

    // Elements that are not objects are kept too, with is_object() false and all fields missing,
    // so the list's length and order match what came.
    void add_element(bool object) {
        list_->emplace_back();
        list_->back().store_ = reply_.store.get();
        list_->back().object_ = object;
    }

    bool scalar(Json value, Received::Kind kind, std::uint64_t bits) {
        switch (mode_) {
            case Mode::head:
                head_member();
                tree_.value(std::move(value));
                break;
            case Mode::list:
                add_element(false);
                break;
            case Mode::element:
                if (field_) set(*field_, {kind, 0, 0, bits});
                break;
            case Mode::nested:
                if (writer_) writer_->raw(value.dump());
                break;
        }
        return true;
    }

    bool start(bool object) {
        switch (mode_) {
            case Mode::head:
                // An object under "shifts" or "plans" is no list and falls through to the tree.
                // pending_ limits the match to a value directly under the reply's own member.
                if (auto* list = pending_ && !object ? list_member() : nullptr) {
                    pending_ = false;
                    tree_.root().erase(member_);  // named before as something else
                    list_ = &list->emplace();
                    mode_ = Mode::list;
                    return true;
                }
                head_member();
                tree_.start(object);
                return true;
            case Mode::list:
                add_element(object);
                if (object) {
                    mode_ = Mode::element;
                    field_.reset();
                } else {
                    enter_nested(false, false);  // an element that is a list: passed over whole
                }
                return true;
            case Mode::element:
                enter_nested(object, field_.has_value());
                return true;
            case Mode::nested:
                open_.push_back(object);
                if (writer_) object ? writer_->begin_object() : writer_->begin_array();
                return true;
        }
        return true;
    }

    // With keep false the events are just counted through open_ until the value closes. With keep
    // true the writer appends to the store, so nested_at_ must be taken before its first bracket.
    void enter_nested(bool object, bool keep) {
        mode_ = Mode::nested;
        open_.assign(1, object);
        nested_at_ = store().size();
        if (keep) {
            writer_.emplace(store());
            object ? writer_->begin_object() : writer_->begin_array();
        } else {
            writer_.reset();
        }
    }

    bool end() {
        switch (mode_) {
            case Mode::head:
                tree_.end();
                return true;
            case Mode::list:
                list_ = nullptr;
                mode_ = Mode::head;
                return true;
            case Mode::element:
                mode_ = Mode::list;
                return true;
            case Mode::nested:
                // The top of open_ chooses the closing bracket, so it is read before the pop. For
                // {"a":[1]} open_ grows to two entries and shrinks to none, and at none the value
                // is complete.
                if (writer_) open_.back() ? writer_->end_object() : writer_->end_array();
                open_.pop_back();
                if (!open_.empty()) return true;
                if (writer_) {
                    set(*field_, {Received::Kind::nested, static_cast<std::uint32_t>(store().size() - nested_at_),
                                  nested_at_, 0});
                    writer_.reset();
                }
                // An element that is itself a list was entered from list mode and has no further
                // fields to read, so reading goes back to the list.
                mode_ = element().is_object() ? Mode::element : Mode::list;
                return true;
        }
        return true;
    }

    SyncReply reply_;
    json_text::TreeBuilder tree_;
    Mode mode_ = Mode::head;
    std::string member_;    // the name of the reply's member being read
    bool pending_ = false;  // member_ is not in the tree yet
    // Points to the list being filled inside reply_, and is null in head mode.
    std::vector<Received>* list_ = nullptr;
    std::optional<Field> field_;
    std::optional<json_text::Writer> writer_;
    std::vector<bool> open_;  // containers open inside a nested value: true for an object
    std::uint64_t nested_at_ = 0;
};

std::optional<SyncReply> read_sync_reply(std::string body) {
    // Checked on the raw text, before the parser or the tree sees it.
    if (!json_limits::nesting_within(body)) return std::nullopt;
    body = http::valid_utf8(std::move(body));
    ReplyReader reader;
    if (!Json::sax_parse(body, &reader)) return std::nullopt;
    return reader.take();
}

}  // namespace talvo::detail
