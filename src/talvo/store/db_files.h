#pragma once
// Which paths belong to an open database: the file itself and the companions
// SQLite keeps beside it.
#include <filesystem>

namespace talvo {

// True when `candidate` names the database file at `db_file` or its -wal, -shm or
// -journal companion. Decided from names and stat() alone: opening one of these
// files and closing it again would drop SQLite's locks on it.
bool is_database_file(const std::filesystem::path& db_file, const std::filesystem::path& candidate);

}  // namespace talvo
