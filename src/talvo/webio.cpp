/*
 * Writes the records to a backup CSV, reads such a file back into rows, and replaces the stored
 * records with given rows. Columns are known by position alone, so append_line and read_record
 * must agree on them. Export tries code page 932 first and falls back to UTF-8 for the whole file.
 * Reading touches no database and replacing touches no file, so a file that cannot be decoded
 * fails without changing a record.
 */
#include "talvo/webio.h"

#include <array>
#include <chrono>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "talvo/db.h"
#include "talvo/errors.h"
#include "talvo/support/codec.h"
#include "talvo/support/csv.h"
#include "talvo/support/text.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kColumns = 17;
// Enough to reach the helper's name at index 9; the columns after it may be absent.
constexpr std::size_t kMinColumns = 10;
// Encoded a piece at a time so the year never sits in memory twice over.
constexpr std::size_t kChunkBytes = 1 << 20;

// The date goes out twice: 2024-05-01 becomes 20240501 in column 2 and 2024/05/01 in column 11.
// Column 15 stays empty, and the sequence numbers are written but not read back.
void append_line(std::string& out, const NumberedRecord& r, std::array<std::string, kColumns>& fields) {
    fields = {r.key,
              text::replace_all(r.date, "-", ""),
              r.user_code,
              r.type_no,
              r.start,
              r.end,
              r.helper_code,
              r.service_type,
              r.user_name,
              r.helper_name,
              text::replace_all(r.date, "-", "/"),
              std::to_string(r.user_seq),
              std::to_string(r.helper_seq),
              std::to_string(r.record_seq),
              std::string(),
              std::to_string(r.record_seq2),
              r.note};
    csv::append_record(out, fields);
}

// The whole file in code page 932, or none when any text does not fit it.
std::optional<std::string> backup_cp932(const std::vector<NumberedRecord>& records) {
    std::string out, chunk;
    std::array<std::string, kColumns> fields;
    auto flush = [&] {
        const auto bytes = codec::encode_cp932(chunk);
        if (!bytes) return false;
        out += *bytes;
        chunk.clear();
        return true;
    };
    for (const NumberedRecord& r : records) {
        append_line(chunk, r, fields);
        // The size is tested after a whole record was added, so a piece may run slightly over the
        // limit but never splits a character. One text that does not fit gives up the whole
        // attempt.
        if (chunk.size() >= kChunkBytes && !flush()) return std::nullopt;
    }
    // Encodes the remainder that did not fill a piece.
    if (!flush()) return std::nullopt;
    return out;
}

std::string backup_utf8(const std::vector<NumberedRecord>& records) {
    // The mark at the start tells a reader that the bytes are UTF-8 and not code page 932.
    std::string out(codec::UTF8_BOM);
    std::array<std::string, kColumns> fields;
    for (const NumberedRecord& r : records) append_line(out, r, fields);
    return out;
}

// The whole text must be one number that fits an int: "08" gives 8, while "12x", an empty text and
// an overflow give none.
std::optional<int> number(std::string_view digits) {
    int v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// True for an empty text as well, so the callers check the length themselves.
bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// Callers pass month and day as one or two digits, which keeps the casts in range. ok() then
// checks the calendar: 2024-02-29 passes, 2023-02-29 gives none.
std::optional<std::chrono::year_month_day> make_date(std::string_view y, std::string_view m, std::string_view d) {
    const auto year = number(y), month = number(m), day = number(d);
    if (!year || !month || !day || *year < 1) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                          std::chrono::day(static_cast<unsigned>(*day))};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// Column 11: y/m/d or y-m-d, four-digit year, anything after the first space (a time) ignored.
std::optional<std::chrono::year_month_day> slash_date(const std::string& cell) {
    std::string s = text::strip(cell);
    // Stripped beforehand, since a leading space would otherwise cut the text to nothing.
    // "2024/5/1 0:00" leaves "2024/5/1".
    s = s.substr(0, s.find(' '));
    for (const char sep : {'/', '-'}) {
        const auto parts = text::split(s, std::string_view(&sep, 1));
        // Mixed separators fail here: "2024/5-1" splits into two parts either way.
        if (parts.size() != 3 || parts[0].size() != 4) continue;
        bool shape = all_digits(parts[0]);
        for (std::size_t i = 1; i < 3; ++i)
            shape = shape && !parts[i].empty() && parts[i].size() <= 2 && all_digits(parts[i]);
        // The right shape decides: 2024/2/30 returns none without trying the other separator.
        if (shape) return make_date(parts[0], parts[1], parts[2]);
    }
    return std::nullopt;
}

// Column 2: yyyymmdd.
std::optional<std::chrono::year_month_day> compact_date(const std::string& cell) {
    const std::string s = text::strip(cell);
    if (s.size() != 8 || !all_digits(s)) return std::nullopt;
    const std::string_view v(s);
    return make_date(v.substr(0, 4), v.substr(4, 2), v.substr(6, 2));
}

// Replaces the full-width colon, so "9：30" becomes "9:30"; nothing is padded or checked.
std::string half_colons(const std::string& time) { return text::replace_all(time, "：", ":"); }

// Gives none for a row that is too short, has a blank key or has no usable date. The cells are
// moved out, so the caller must not read them afterwards.
std::optional<RecordRow> read_record(std::vector<std::string>& f) {
    if (f.size() < kMinColumns || text::strip(f[0]).empty()) return std::nullopt;
    // Pads a short row with empty cells so that indexes 10 and 16 exist; a longer row is not cut.
    f.resize(std::max(f.size(), kColumns));
    // Column 11 wins when both dates are usable; column 2 serves when column 11 is empty or
    // invalid.
    auto date = slash_date(f[10]);
    if (!date) date = compact_date(f[1]);
    if (!date) return std::nullopt;
    RecordRow r;
    r.key = std::move(f[0]);
    r.date = iso_date(*date);
    r.user_code = std::move(f[2]);
    r.type_no = std::move(f[3]);
    r.start = half_colons(f[4]);
    r.end = half_colons(f[5]);
    r.helper_code = std::move(f[6]);
    r.service_type = std::move(f[7]);
    r.user_name = std::move(f[8]);
    r.helper_name = std::move(f[9]);
    r.note = std::move(f[16]);
    return r;
}

}  // namespace

std::int64_t export_backup_csv(DB& db, const fs::path& path) {
    const std::vector<NumberedRecord> records = numbered_records(db);
    // The text is encoded completely before the file is written, so a late record that does not
    // fit leaves no partial file in code page 932.
    if (const auto bytes = backup_cp932(records)) csv::write_file(path, *bytes);
    else csv::write_file(path, backup_utf8(records));
    return static_cast<std::int64_t>(records.size());
}

// Rows that read_record refuses are left out without an error, so the result may be shorter than
// the file.
std::vector<RecordRow> read_backup_csv(const fs::path& path) {
    const std::optional<std::string> text = codec::decode(csv::read_file(path));
    if (!text) throw InvalidValueError("CSVファイルの文字コードを読み取れませんでした。");
    std::vector<RecordRow> records;
    csv::Reader reader(*text, csv::LineEnds::any);
    std::vector<std::string> fields;
    while (reader.next(fields))
        if (auto r = read_record(fields)) records.push_back(std::move(*r));
    return records;
}

// Deleting and inserting are committed together, and a failure of either brings the old records
// back and is passed on. An empty list leaves no records.
void replace_all_records(DB& db, const std::vector<RecordRow>& records) {
    try {
        db.conn.execute("DELETE FROM records");
        insert_records(db, records, false);
        db.conn.commit();
    } catch (...) {
        // Nothing half-done may reach the next commit on this connection.
        db.conn.rollback();
        throw;
    }
}

}  // namespace talvo
