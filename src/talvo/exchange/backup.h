#pragma once
// The CSV backup of every record: writing it, reading it back and replacing all records.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "talvo/rules/logic.h"

namespace talvo {

class DB;

// Writes every record as one 17-column line; code page 932 when every text fits it,
// otherwise the whole file in UTF-8 with a byte-order mark. Returns the number of records.
std::int64_t export_backup_csv(DB& db, const std::filesystem::path& path);

// The records of a backup file (16 or 17 columns); unreadable lines are left out.
// Raises InvalidValueError when the file is neither UTF-8 nor code page 932.
std::vector<RecordRow> read_backup_csv(const std::filesystem::path& path);

// Deletes every record and stores the given ones, in one transaction.
void replace_all_records(DB& db, const std::vector<RecordRow>& records);

}  // namespace talvo
