#include "standin/request.h"

#include <algorithm>
#include <iterator>

#include "talvo/support/json_limits.h"
#include "talvo/web/json_text.h"

namespace talvo::standin {

// Walks the body for the parser and notes how far it has read: each event then knows the bytes it
// came from, and an element of a list is kept as those bytes.
class ReadingPosition {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ReadingPosition(const char* at, const char** read) : at_(at), read_(read) {}
    const char& operator*() const { return *at_; }
    ReadingPosition& operator++() {
        *read_ = ++at_;
        return *this;
    }
    ReadingPosition operator++(int) {
        ReadingPosition before = *this;
        ++*this;
        return before;
    }
    bool operator==(const ReadingPosition& o) const { return at_ == o.at_; }

private:

    const char* at_;
    const char** read_;
};

// The outermost members go into a tree; the elements of the two lists are noted as their bytes,
// with the few fields the service reads beside them.
class RequestReader : public json_text::ContainerEvents<RequestReader> {
public:
    using string_t = Json::string_t;

    explicit RequestReader(Request& request) : request_(request), read_(request.body.data()) {}
    const char** read_position() { return &read_; }

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool b) { return scalar(Json(b)); }
    bool number_integer(Json::number_integer_t n) { return scalar(Json(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return scalar(Json(n)); }
    bool number_float(Json::number_float_t d, const string_t&) { return scalar(Json(d)); }

    bool string(string_t& s) {
        if (items_) {
            if (in_item_field("uid")) note(item().uid_at, item().uid_size, s);
            if (in_item_field("edited_at")) note(item().edited_at, item().edited_size, s);
            if (in_item_field("deleted")) item().deleted = Request::Item::Deleted::other;
            if (depth_ == LIST_DEPTH) add_item(false, 0);  // a lone value has no uid: it is refused
            return true;
        }
        member_value();
        tree_.value(Json(std::move(s)));
        end_masked(true, false);
        return true;
    }

    bool key(string_t& k) {
        if (items_) {
            if (depth_ == ITEM_DEPTH) field_ = std::move(k);
        } else if (tree_.depth() == 1) {
            member_ = std::move(k);
            pending_ = true;  // a list is not put into the tree: the member waits for its value
            if (member_ == "password" || member_ == "token") masked_from_ = offset();
        } else {
            tree_.key(k);
        }
        return true;
    }


    void finish() {
        request_.head = std::move(tree_.root());
        if (masked_.empty()) return;
        std::string& out = request_.masked_copy_.emplace();
        std::uint64_t from = 0;
        for (const auto& [begin, end] : masked_) {
            out.append(request_.body, from, begin - from);
            out += ":\"***\"";
            from = end;
        }
        out.append(request_.body, from);
    }

private:
    friend class json_text::ContainerEvents<RequestReader>;
    static constexpr int LIST_DEPTH = 1, ITEM_DEPTH = 2;

    std::uint64_t offset() const { return static_cast<std::uint64_t>(read_ - request_.body.data()); }
    Request::Item& item() { return items_->back(); }
    bool in_item_field(const char* name) const {
        return depth_ == ITEM_DEPTH && items_->back().object && field_ == name;
    }
    void note(std::uint64_t& at, std::uint32_t& size, const std::string& s) {
        at = request_.values.size();
        size = static_cast<std::uint32_t>(s.size());
        request_.values += s;
    }
    std::optional<std::vector<Request::Item>>* list_member() {
        if (member_ == "shifts") return &request_.shifts;
        if (member_ == "plans") return &request_.plans;
        return nullptr;
    }
    void member_value() {
        if (!pending_) return;
        pending_ = false;
        if (auto* list = list_member()) list->reset();  // named again as something else
        tree_.key(member_);
    }
    void add_item(bool object, std::uint64_t at) {
        items_->emplace_back();
        item().object = object;
        item().at = at;
        field_.clear();
    }
    // The end of a credential's value, outside every list: its bytes are masked in the log.
    void end_masked(bool text, bool number) {
        if (!masked_from_ || tree_.depth() != 1) return;
        std::uint64_t to = offset();
        if (text) {
            // Masked where it stands, its length kept: the log is the body itself.
            const std::uint64_t open = request_.body.find('"', *masked_from_);
            std::fill(request_.body.begin() + static_cast<std::ptrdiff_t>(open + 1),
                      request_.body.begin() + static_cast<std::ptrdiff_t>(to - 1), '*');
        } else {
            // A number is known only at the byte after it, which is not part of it.
            if (number && std::string_view(",}] \t\r\n").find(request_.body[to - 1]) != std::string::npos) --to;
            masked_.emplace_back(*masked_from_, to);
        }
        masked_from_.reset();
    }

    bool scalar(Json value) {
        if (items_) {
            if (in_item_field("deleted"))
                item().deleted = !value.is_boolean() ? Request::Item::Deleted::other
                                 : value.get<bool>() ? Request::Item::Deleted::yes
                                                     : Request::Item::Deleted::no;
            if (depth_ == LIST_DEPTH) add_item(false, 0);  // a lone value has no uid: it is refused
            return true;
        }
        const bool number = value.is_number();
        member_value();
        tree_.value(std::move(value));
        end_masked(false, number);
        return true;
    }

    bool start(bool object) {
        if (items_) {
            if (in_item_field("deleted")) item().deleted = Request::Item::Deleted::other;
            if (depth_ == LIST_DEPTH) add_item(object, offset() - 1);
            ++depth_;
            return true;
        }
        if (auto* list = pending_ && !object ? list_member() : nullptr) {
            pending_ = false;
            tree_.root().erase(member_);  // named before as something else
            items_ = &list->emplace();
            depth_ = LIST_DEPTH;
            return true;
        }
        member_value();
        tree_.start(object);
        return true;
    }

    bool end() {
        if (!items_) {
            tree_.end();
            end_masked(false, false);
            return true;
        }
        if (depth_ == LIST_DEPTH) {
            items_ = nullptr;
            return true;
        }
        if (--depth_ == LIST_DEPTH) item().size = offset() - item().at;
        return true;
    }

    Request& request_;
    const char* read_;
    json_text::TreeBuilder tree_;
    std::string member_;    // the outermost member being read
    bool pending_ = false;  // member_ is not in the tree yet
    std::optional<std::uint64_t> masked_from_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> masked_;  // credentials that are not text, in `body`
    std::vector<Request::Item>* items_ = nullptr;  // the list being read
    int depth_ = 0;                                // inside the list: 1 in the list, 2 in an element
    std::string field_;                            // the element's member being read
};

Request read_request(std::string body) {
    Request request;
    request.body = std::move(body);
    if (!json_limits::nesting_within(request.body)) return request;
    request.values.reserve(request.body.size() / 4);
    RequestReader reader(request);
    const char* data = request.body.data();
    const ReadingPosition first(data, reader.read_position()), last(data + request.body.size(), reader.read_position());
    request.readable = Json::sax_parse(first, last, &reader);
    if (request.readable) reader.finish();
    return request;
}

}  // namespace talvo::standin
