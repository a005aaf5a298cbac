#pragma once
// The start-up steps that need no window: open the database, seed, load holidays.
#include <filesystem>
#include <memory>
#include <optional>

#include "talvo/store/db.h"

namespace talvo {

// Opens (creating when missing) the office's database, seeds the first-run
// defaults and loads the shipped holidays. Database errors pass through.
std::unique_ptr<DB> open_office_db(const std::optional<std::filesystem::path>& path);

}  // namespace talvo
