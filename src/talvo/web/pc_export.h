#pragma once
// Moving data to and from the web version by file: the PC export (persons as web IDs only)
// and the web month file, which comes back as record rows of this office's persons.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "talvo/rules/month.h"
#include "talvo/store/db.h"

namespace talvo {

// A web month file longer than this is refused unread.
inline constexpr std::size_t WEB_MONTH_MAX_BYTES = 32 * 1024 * 1024;

struct WebMonth {
    int year = 0;
    int month = 0;
    std::vector<RecordRow> rows;  // without notes, in the file's order
};

// The export object; raises WebSyncError naming every plan or record whose persons have no web ID.
nlohmann::ordered_json build_pc_export(DB& db);
// Writes the export to `path` (nothing is written when it cannot be built) and returns it.
nlohmann::ordered_json export_pc_file(DB& db, const std::filesystem::path& path);
// Raises WebSyncError for a file that is not a web month file or names persons not here, and
// talvo::Error for a month, date or time that does not have its stored form.
WebMonth read_web_month(DB& db, const std::filesystem::path& path);

}  // namespace talvo
