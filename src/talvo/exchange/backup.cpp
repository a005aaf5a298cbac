#include "talvo/exchange/backup.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "talvo/rules/month.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/store/records_table.h"
#include "talvo/support/codec.h"
#include "talvo/support/csv.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kColumns = 17;
constexpr std::size_t kMinColumns = 10;
// Encoded and decoded a piece at a time so the year never sits in memory twice over.
constexpr std::size_t kChunkBytes = 1 << 20;

// Writes n into buf and returns the digits.
std::string_view decimal(std::array<char, 12>& buf, int n) {
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), n).ptr;
    return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

// The date yyyy-mm-dd with its dashes dropped or made slashes, into a buffer reused row after row.
std::string_view redash(std::string& out, std::string_view date, std::string_view dash) {
    out.clear();
    for (const char c : date) {
        if (c == '-')
            out += dash;
        else
            out.push_back(c);
    }
    return out;
}

// Buffers one line's fields are built in, kept across rows so a year costs no allocation per row.
struct LineScratch {
    std::array<std::array<char, 12>, 4> seq;
    std::string compact, slashed;
};

void append_line(std::string& out, const NumberedRecordView& r, LineScratch& s) {
    const auto& [key, date, user_code, type_no, start, end, helper_code, service_type, user_name, helper_name, note] =
        r.fields;
    // clang-format off
    const std::array<std::string_view, kColumns> fields{
        key, redash(s.compact, date, ""), user_code, type_no, start, end, helper_code,
        service_type, user_name, helper_name, redash(s.slashed, date, "/"), decimal(s.seq[0], r.user_seq),
        decimal(s.seq[1], r.helper_seq), decimal(s.seq[2], r.record_seq),
        std::string_view() /* column 15 stays empty */, decimal(s.seq[3], r.record_seq2), note};
    // clang-format on
    csv::append_record(out, fields);
}

// The lines of every record handed to `emit` a piece at a time, each piece ending at a line
// end; returns the number of records.
template <class Emit>
std::int64_t in_pieces(DB& db, Emit&& emit) {
    std::string piece;
    piece.reserve(kChunkBytes + (kChunkBytes >> 4));
    LineScratch scratch;
    std::int64_t count = 0;
    for_each_numbered_record(db, [&](const NumberedRecordView& r) {
        append_line(piece, r, scratch);
        ++count;
        if (piece.size() >= kChunkBytes) {
            emit(std::as_const(piece));
            piece.clear();
        }
    });
    if (!piece.empty()) emit(std::as_const(piece));
    return count;
}

// Raised while writing code page 932 when it will not do: the temporary file is dropped unnamed.
class NotCodePage932 : public Error {
public:
    NotCodePage932() : Error("code page 932 does not fit") {}
};

// The backup in code page 932; raises NotCodePage932 when any text does not fit it, or when
// the bytes would read back as other text: reading tries UTF-8 first, and code page 932 bytes
// with a non-ASCII character can pass as UTF-8 (half-width katakana can).
std::int64_t write_cp932(DB& db, const fs::path& path) {
    std::int64_t count = 0;
    files::write_file_streamed(path, [&](const files::PutBytes& put) {
        bool non_ascii = false, utf8 = true;
        // Each piece ends at a line end, so the whole is UTF-8 exactly when every piece is.
        count = in_pieces(db, [&](const std::string& piece) {
            const auto bytes = codec::encode_cp932(piece);
            if (!bytes) throw NotCodePage932();
            non_ascii = non_ascii || std::any_of(bytes->begin(), bytes->end(), [](char c) { return (c & 0x80) != 0; });
            utf8 = utf8 && codec::is_utf8(*bytes);
            put(*bytes);
        });
        if (non_ascii && utf8) throw NotCodePage932();
    });
    return count;
}

std::int64_t write_utf8(DB& db, const fs::path& path) {
    std::int64_t count = 0;
    files::write_file_streamed(path, [&](const files::PutBytes& put) {
        put(codec::UTF8_BOM);
        count = in_pieces(db, put);
    });
    return count;
}

std::optional<unsigned> number(std::string_view digits) {
    unsigned v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<std::chrono::year_month_day> make_date(std::string_view y, std::string_view m, std::string_view d) {
    const auto year = number(y), month = number(m), day = number(d);
    if (!year || !month || !day || *year < 1) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                          std::chrono::day(*day)};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// Column 11: y/m/d or y-m-d, four-digit year, anything after the first space (a time) ignored.
std::optional<std::chrono::year_month_day> slash_date(std::string_view cell) {
    const std::string trimmed = text::strip(cell);
    const std::string_view s = std::string_view(trimmed).substr(0, trimmed.find(' '));
    if (s.size() < 8 || (s[4] != '/' && s[4] != '-')) return std::nullopt;
    const char sep = s[4];
    const std::size_t second = s.find(sep, 5);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view month = s.substr(5, second - 5), day = s.substr(second + 1);
    if (month.size() > 2 || day.size() > 2) return std::nullopt;
    return make_date(s.substr(0, 4), month, day);
}

// Column 2: yyyymmdd.
std::optional<std::chrono::year_month_day> yyyymmdd_cell(std::string_view cell) {
    const std::string trimmed = text::strip(cell);
    const std::string_view s = trimmed;
    if (s.size() != 8) return std::nullopt;
    return make_date(s.substr(0, 4), s.substr(4, 2), s.substr(6, 2));
}

// A time with every full-width colon made half-width, into a buffer reused row after row.
std::string_view half_colons(std::string& out, std::string_view time) {
    constexpr std::string_view full = "：";
    if (time.find(full) == std::string_view::npos) return time;
    out.clear();
    for (std::size_t at = 0;;) {
        const std::size_t hit = time.find(full, at);
        out += time.substr(at, hit - at);
        if (hit == std::string_view::npos) return out;
        out.push_back(':');
        at = hit + full.size();
    }
}

// Adds the record of one line's fields, unless the line is unreadable.
void add_record(BackupRecords& records, std::vector<std::string>& f, std::string& scratch) {
    if (f.size() < kMinColumns || text::strip(f[0]).empty()) return;
    f.resize(std::max(f.size(), kColumns));
    auto date = slash_date(f[10]);
    if (!date) date = yyyymmdd_cell(f[1]);
    if (!date) return;
    records.add_field(f[0]);
    records.add_field(iso_date(*date));
    records.add_field(f[2]);
    records.add_field(f[3]);
    records.add_field(half_colons(scratch, f[4]));
    records.add_field(half_colons(scratch, f[5]));
    // helper_code, service_type, user_name and helper_name as they stand
    for (std::size_t column = 6; column <= 9; ++column) records.add_field(f[column]);
    records.add_field(f[16]);
}

// Reads records out of text into BackupRecords.
class RecordParser {
public:
    explicit RecordParser(BackupRecords& records) : records_(records) {}

    // Adds the records of `text`; unless `last`, a record that reaches the end of the text may
    // go on in the next piece and is left for it. Returns where that unread rest starts.
    std::size_t parse(std::string_view text, bool last) {
        csv::Reader reader(text, csv::LineEnds::any);
        for (std::size_t start = 0;; start = reader.position()) {
            if (!reader.next(fields_)) return text.size();
            if (!last && reader.position() >= text.size()) return start;
            add_record(records_, fields_, scratch_);
        }
    }

private:
    BackupRecords& records_;
    std::vector<std::string> fields_;
    std::string scratch_;
};

}  // namespace

std::int64_t export_backup_csv(DB& db, const fs::path& path) {
    try {
        return write_cp932(db, path);
    } catch (const NotCodePage932&) {
        return write_utf8(db, path);
    }
}

RecordFields BackupRecords::fields(std::size_t i) const {
    RecordFields out;
    const std::size_t first = i * out.size();
    std::size_t begin = first == 0 ? 0 : ends_[first - 1];
    for (std::size_t f = 0; f < out.size(); ++f) {
        out[f] = std::string_view(texts_).substr(begin, ends_[first + f] - begin);
        begin = ends_[first + f];
    }
    return out;
}

RecordRow BackupRecords::row(std::size_t i) const {
    const auto& [key, date, user_code, type_no, start, end, helper_code, service_type, user_name, helper_name, note] =
        fields(i);
    return {std::string(key),       std::string(date),        std::string(user_code),   std::string(type_no),
            std::string(start),     std::string(end),         std::string(helper_code), std::string(service_type),
            std::string(user_name), std::string(helper_name), std::string(note)};
}

BackupRecords::BackupRecords(std::size_t records, std::size_t text_bytes) {
    ends_.reserve(records * RECORD_FIELDS.size());
    texts_.reserve(text_bytes);
}

BackupRecords read_backup(const fs::path& path) {
    // A year of records is about 17 MB; the limit also keeps every text offset within 32 bits.
    constexpr std::size_t max_bytes = std::size_t{256} << 20;
    // The file is read twice a piece at a time, never whole. Pieces end after a CR or LF, which
    // is never part of a character in either encoding, so the file is UTF-8 exactly when every
    // piece is. The first reading also sizes the room for the records: one per line end (CR LF,
    // LF or CR; the same bytes in both encodings) and the text once decoded.
    bool utf8 = true;
    std::size_t bytes = 0, lf = 0, cr = 0;
    files::read_file_in_pieces(path, max_bytes, kChunkBytes, [&](std::string_view piece, bool) {
        utf8 = utf8 && codec::is_utf8(piece);
        bytes += piece.size();
        lf += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        cr += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\r'));
    });
    BackupRecords records(std::max(lf, cr) + 1, bytes + bytes / 2);
    RecordParser parser(records);
    std::string text;
    bool first = true;
    files::read_file_in_pieces(path, max_bytes, kChunkBytes, [&](std::string_view piece, bool last) {
        if (utf8) {
            // Checked again: the file may have been changed since the first reading.
            if (!codec::is_utf8(piece)) throw InvalidValueError("CSVファイルの文字コードを読み取れませんでした。");
            if (first && piece.starts_with(codec::UTF8_BOM)) piece.remove_prefix(codec::UTF8_BOM.size());
            text += piece;
        } else {
            const auto decoded = codec::decode_cp932(piece);
            if (!decoded) throw InvalidValueError("CSVファイルの文字コードを読み取れませんでした。");
            text += *decoded;
        }
        first = false;
        text.erase(0, parser.parse(text, last));
    });
    return records;
}

std::vector<RecordRow> read_backup_csv(const fs::path& path) {
    const BackupRecords read = read_backup(path);
    std::vector<RecordRow> rows;
    rows.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) rows.push_back(read.row(i));
    return rows;
}

void replace_all_records(DB& db, BackupRecords records) {
    replace_all_record_fields(db, records.size(), [&](std::size_t i) { return records.fields(i); },
                              // The texts are stored now; the index build gets their memory.
                              [&] { records = BackupRecords(0, 0); });
}

void replace_all_records(DB& db, const std::vector<RecordRow>& records) {
    replace_all_record_fields(db, records.size(), [&](std::size_t i) { return record_fields(records[i]); });
}

}  // namespace talvo
