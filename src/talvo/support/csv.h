#pragma once
// Comma-separated values as spreadsheet programs write them, and the files that hold them.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::csv {

// Where records end outside quotes. Import files end them at LF or CR LF; the backup
// also at a lone CR (old spreadsheet programs on the Mac).
enum class LineEnds { lf_or_crlf, any };

// Reads records one at a time from UTF-8 text: comma separator, fields optionally in
// double quotes, a doubled quote inside quotes standing for one, commas and line breaks
// allowed inside quotes. An opening quote that is never closed runs to the end of the text.
class Reader {
public:
    Reader(std::string_view text, LineEnds ends) : text_(text), ends_(ends) {}

    // The next record's fields (an empty line gives one empty field); false at the end.
    bool next(std::vector<std::string>& fields);
    // Where the next record starts in the text.
    std::size_t position() const { return pos_; }

private:
    void read_quoted(std::string& field);
    void read_bare(std::string& field);
    // Length of the record end at pos (1 or 2), or 0 when none starts there.
    std::size_t record_end_at(std::size_t pos) const;

    std::string_view text_;
    LineEnds ends_;
    std::size_t pos_ = 0;
};

// Every record of the text.
std::vector<std::vector<std::string>> parse(std::string_view text, LineEnds ends);

// Appends one record, ended by CR LF; a field holding a comma, a quote or a line break
// is quoted with inner quotes doubled, every other field is written bare.
void append_record(std::string& out, std::span<const std::string_view> fields);
void append_record(std::string& out, const std::vector<std::string>& fields);

}  // namespace talvo::csv
