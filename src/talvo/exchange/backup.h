#pragma once
// The CSV backup of every record: writing it, reading it back and replacing all records.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/rules/month.h"

namespace talvo {

class DB;

// Writes every record as one 17-column line; code page 932 when every text fits it,
// otherwise the whole file in UTF-8 with a byte-order mark. Returns the number of records.
std::int64_t export_backup_csv(DB& db, const std::filesystem::path& path);

// The records read from a backup, every text in one buffer: a year of records costs little
// more than its texts, not eleven strings a row.
class BackupRecords {
public:
    // Room for `records` records whose texts take `text_bytes` in all.
    BackupRecords(std::size_t records, std::size_t text_bytes);

    std::size_t size() const { return ends_.size() / RECORD_FIELDS.size(); }
    bool empty() const { return ends_.empty(); }
    // The texts of record i in RECORD_FIELDS order; the date as yyyy-mm-dd.
    RecordFields fields(std::size_t i) const;
    RecordRow row(std::size_t i) const;
    std::string_view date(std::size_t i) const { return fields(i)[1]; }

    // Appends the next field; a record is complete once all its fields are in, in RECORD_FIELDS order.
    void add_field(std::string_view text) {
        texts_ += text;
        ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
    }

private:
    std::string texts_;
    // Where each field ends in texts_, record after record.
    std::vector<std::uint32_t> ends_;
};

// The records of a backup file (16 or 17 columns); unreadable lines are left out.
// Raises InvalidValueError when the file is neither UTF-8 nor code page 932.
BackupRecords read_backup(const std::filesystem::path& path);
// The same records as rows.
std::vector<RecordRow> read_backup_csv(const std::filesystem::path& path);

// Deletes every record and stores the given ones, in one transaction.
// Takes the records so that their memory is free again before the table's indexes are built.
void replace_all_records(DB& db, BackupRecords records);
void replace_all_records(DB& db, const std::vector<RecordRow>& records);

}  // namespace talvo
