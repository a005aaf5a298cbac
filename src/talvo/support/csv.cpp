#include "talvo/support/csv.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "talvo/support/errors.h"

namespace talvo::csv {

namespace fs = std::filesystem;

std::size_t Reader::record_end_at(std::size_t pos) const {
    if (pos >= text_.size()) return 0;
    if (text_[pos] == '\n') return 1;
    if (text_[pos] != '\r') return 0;
    if (pos + 1 < text_.size() && text_[pos + 1] == '\n') return 2;
    return ends_ == LineEnds::any ? 1 : 0;
}

void Reader::read_quoted(std::string& field) {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
        const std::size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) break;
        field.append(text_.substr(pos_, quote - pos_));
        pos_ = quote + 1;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            field.push_back('"');
            ++pos_;
        } else {
            return;
        }
    }
    // Never closed: the rest of the text is the field.
    field.append(text_.substr(std::min(pos_, text_.size())));
    pos_ = text_.size();
}

void Reader::read_bare(std::string& field) {
    // Stops at a comma or a record end; a quote here is an ordinary character, and so
    // is a lone CR where it does not end records.
    while (pos_ < text_.size()) {
        // A plain loop: find_first_of looks each character up in the set with a call of its own,
        // which made it the reader's largest cost.
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != ',' && text_[end] != '\n' && text_[end] != '\r') ++end;
        field.append(text_.substr(pos_, end - pos_));
        pos_ = end;
        if (pos_ >= text_.size() || text_[pos_] == ',' || record_end_at(pos_) > 0) return;
        field.push_back('\r');
        ++pos_;
    }
}

bool Reader::next(std::vector<std::string>& fields) {
    fields.clear();
    if (pos_ >= text_.size()) return false;
    while (true) {
        std::string& field = fields.emplace_back();
        if (text_[pos_] == '"') read_quoted(field);
        // Text after a closing quote belongs to the same field ("ab"c reads as abc).
        read_bare(field);
        if (pos_ >= text_.size()) return true;
        if (text_[pos_] == ',') {
            ++pos_;
            if (pos_ >= text_.size()) {
                fields.emplace_back();
                return true;
            }
            continue;
        }
        pos_ += record_end_at(pos_);
        return true;
    }
}

std::vector<std::vector<std::string>> parse(std::string_view text, LineEnds ends) {
    Reader reader(text, ends);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    while (reader.next(fields)) records.push_back(fields);
    return records;
}

void append_record(std::string& out, std::span<const std::string_view> fields) {
    bool first = true;
    for (const std::string_view f : fields) {
        if (!first) out.push_back(',');
        first = false;
        if (std::none_of(f.begin(), f.end(), [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; })) {
            out += f;
            continue;
        }
        out.push_back('"');
        for (const char c : f) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out += "\r\n";
}

void append_record(std::string& out, const std::vector<std::string>& fields) {
    const std::vector<std::string_view> views(fields.begin(), fields.end());
    append_record(out, views);
}

}  // namespace talvo::csv
