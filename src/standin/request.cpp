#include "standin/request.h"

#include "talvo/support/json_limits.h"
#include "talvo/web/json_text.h"

namespace talvo::standin {
namespace {

// Writes every event back as text; the outermost members go into a tree too, the elements of the
// two lists only into the text, with the few fields the service reads noted beside them.
class RequestReader {
public:
    using string_t = Json::string_t;

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool b) { return scalar(Json(b)); }
    bool number_integer(Json::number_integer_t n) { return scalar(Json(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return scalar(Json(n)); }
    bool number_float(Json::number_float_t d, const string_t&) { return scalar(Json(d)); }
    bool binary(Json::binary_t&) { return false; }

    bool string(string_t& s) {
        if (in_item_field("uid")) note(item().uid_at, item().uid_size, s);
        if (in_item_field("edited_at")) note(item().edited_at, item().edited_size, s);
        before_value(false);
        if (!masked()) writer_.string(s);
        after_value();
        if (!items_) tree_.value(Json(std::move(s)));
        return true;
    }

    bool key(string_t& k) {
        if (!masked()) writer_.key(k);
        if (items_) {
            if (depth_ == ITEM_DEPTH) field_ = k;
        } else if (tree_.depth() == 1) {
            member_ = std::move(k);
            pending_ = true;  // a list is not put into the tree: the member waits for its value
            if (member_ == "password" || member_ == "token") {
                writer_.string("***");
                mask_ = 1;
            }
        } else {
            tree_.key(k);
        }
        return true;
    }

    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(true); }
    bool end_array() { return end(false); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Request take() {
        request_.head = std::move(tree_.root());
        return std::move(request_);
    }

private:
    static constexpr int LIST_DEPTH = 1, ITEM_DEPTH = 2;

    Request::Item& item() { return items_->back(); }
    bool in_item_field(const char* name) const {
        return items_ && depth_ == ITEM_DEPTH && items_->back().object && field_ == name;
    }
    void note(std::uint64_t& at, std::uint32_t& size, const std::string& s) {
        at = request_.values.size();
        size = static_cast<std::uint32_t>(s.size());
        request_.values += s;
    }
    // Inside the value of a masked member: its "***" stands in the text already.
    bool masked() const { return mask_ > 0; }
    std::optional<std::vector<Request::Item>>* list_member() {
        if (member_ == "shifts") return &request_.shifts;
        if (member_ == "plans") return &request_.plans;
        return nullptr;
    }

    // Book-keeping before a value (a scalar or an opening bracket) is written.
    void before_value(bool container) {
        if (items_) {
            if (depth_ == LIST_DEPTH) {
                // The separator before an element is not part of it.
                items_->emplace_back();
                item().at = request_.text.size() + (items_->size() > 1 ? 1 : 0);
                item().object = container && opening_object_;
                field_.clear();
            }
            return;
        }
        if (pending_) {
            pending_ = false;
            if (auto* list = list_member()) list->reset();  // named again as something else
            tree_.key(member_);
        }
    }
    // After a scalar: an element that is one is complete, and so is a masked member's value.
    void after_value() {
        if (items_ && depth_ == LIST_DEPTH) item().size = request_.text.size() - item().at;
        if (mask_ == 1) mask_ = 0;
    }

    bool scalar(Json value) {
        if (in_item_field("deleted"))
            item().deleted = !value.is_boolean()      ? Request::Item::Deleted::other
                             : value.get<bool>()      ? Request::Item::Deleted::yes
                                                      : Request::Item::Deleted::no;
        before_value(false);
        if (!masked()) writer_.raw(value.dump());
        after_value();
        if (!items_) tree_.value(std::move(value));
        return true;
    }

    bool start(bool object) {
        if (items_) {
            if (in_item_field("deleted")) item().deleted = Request::Item::Deleted::other;
            opening_object_ = object;
            before_value(true);
            ++depth_;
            object ? writer_.begin_object() : writer_.begin_array();
            return true;
        }
        if (auto* list = pending_ && !object ? list_member() : nullptr) {
            pending_ = false;
            tree_.root().erase(member_);  // named before as something else
            items_ = &list->emplace();
            writer_.begin_array();
            depth_ = LIST_DEPTH;
            return true;
        }
        before_value(true);
        if (masked())
            ++mask_;
        else
            object ? writer_.begin_object() : writer_.begin_array();
        tree_.start(object);
        return true;
    }

    bool end(bool object) {
        if (!items_) {
            if (masked())
                --mask_;
            else
                object ? writer_.end_object() : writer_.end_array();
            if (mask_ == 1) mask_ = 0;  // the masked value is complete
            tree_.end();
            return true;
        }
        object ? writer_.end_object() : writer_.end_array();
        if (depth_ == LIST_DEPTH) {
            items_ = nullptr;
            return true;
        }
        --depth_;
        if (depth_ == LIST_DEPTH) item().size = request_.text.size() - item().at;
        return true;
    }

    Request request_;
    json_text::Writer writer_{request_.text};
    json_text::TreeBuilder tree_;
    std::string member_;    // the outermost member being read
    bool pending_ = false;  // member_ is not in the tree yet
    std::vector<Request::Item>* items_ = nullptr;  // the list being read
    int depth_ = 0;                                // inside the list: 1 in the list, 2 in an element
    std::string field_;                            // the element's member being read
    bool opening_object_ = false;
    int mask_ = 0;  // inside a masked value: 1 + its open containers
};

}  // namespace

std::optional<Request> read_request(const std::string& body) {
    if (!json_limits::nesting_within(body)) return std::nullopt;
    RequestReader reader;
    if (!Json::sax_parse(body, &reader)) return std::nullopt;
    return reader.take();
}

}  // namespace talvo::standin
