#pragma once
// JSON written straight into one growing buffer, byte for byte as nlohmann's dump() writes it
// (no spaces, non-ASCII characters as they are): a year of sync objects goes out without a tree
// of 170,000 small values being built and taken apart again.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::json_text {

// Appends `s` as a JSON string. Text that is not UTF-8 raises nlohmann's type_error, as dump() does.
void append_string(std::string& out, std::string_view s);
void append_int(std::string& out, std::int64_t n);

// A JSON object or array written member by member, into a buffer that may already hold text.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object() { return open('{'); }
    Writer& end_object() { return close('}'); }
    Writer& begin_array() { return open('['); }
    Writer& end_array() { return close(']'); }
    // The name of the next member of the open object.
    Writer& key(std::string_view name) {
        separate();
        append_string(out_, name);
        out_ += ':';
        after_key_ = true;
        return *this;
    }
    Writer& string(std::string_view s) {
        separate();
        append_string(out_, s);
        return *this;
    }
    Writer& integer(std::int64_t n) {
        separate();
        append_int(out_, n);
        return *this;
    }
    Writer& boolean(bool b) {
        separate();
        out_ += b ? "true" : "false";
        return *this;
    }
    // JSON text written elsewhere in the same form, as one value.
    Writer& raw(std::string_view json) {
        separate();
        out_ += json;
        return *this;
    }
    // Continues an object that `out` already holds open with at least one member.
    Writer& continue_after_member() {
        first_ = false;
        return *this;
    }

private:
    Writer& open(char c) {
        separate();
        out_ += c;
        first_ = true;
        return *this;
    }
    Writer& close(char c) {
        out_ += c;
        first_ = false;
        return *this;
    }
    void separate() {
        if (after_key_)
            after_key_ = false;
        else if (!first_)
            out_ += ',';
        first_ = false;
    }

    std::string& out_;
    bool first_ = true;
    bool after_key_ = false;
};

// Builds a tree from parse events, as the library's own parser does: for the parts of a large
// document that are read into a tree after all (the few members around its long lists).
class TreeBuilder {
public:
    using Json = nlohmann::ordered_json;

    void value(Json v) { place(std::move(v)); }
    void start(bool object) { open_.push_back(place(object ? Json::object() : Json::array())); }
    void end() { open_.pop_back(); }
    // The name of the next member of the open object; a name given twice keeps its first place.
    void key(const std::string& name) { member_ = &(*open_.back())[name]; }
    // Open containers: 1 while members of the outermost object are read.
    std::size_t depth() const { return open_.size(); }
    Json& root() { return root_; }

private:
    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        if (Json& top = *open_.back(); top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    Json root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

// The parse events of a reader that builds nothing the library's way: opening and closing a
// container go to its start(object) and end(); binary values (never in JSON text) and errors end
// the reading.
template <class Reader>
class ContainerEvents {
public:
    bool start_object(std::size_t) { return reader().start(true); }
    bool start_array(std::size_t) { return reader().start(false); }
    bool end_object() { return reader().end(); }
    bool end_array() { return reader().end(); }
    bool binary(nlohmann::ordered_json::binary_t&) { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    Reader& reader() { return static_cast<Reader&>(*this); }
};

}  // namespace talvo::json_text
