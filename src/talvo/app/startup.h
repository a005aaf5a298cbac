#pragma once
// The start-up steps that need no window: open the database, seed, load holidays.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo/store/db.h"
#include "talvo/support/errors.h"

namespace talvo {

// The office's database could not be opened; the message says why and what to do, naming the file.
class StartupError : public Error {
public:
    using Error::Error;
};

// Opens (creating when missing) the office's database, seeds the first-run defaults and
// loads the shipped holidays. No path, or an empty one, means the default file; only a
// plain file path is taken (":memory:" and "file:" names would open a database that vanishes).
// The data folder (the default one only), the file and SQLite's files beside it lose any access
// of other users first; those that keep it are added to `open_to_others` when given.
// Every failure is a StartupError.
std::unique_ptr<DB> open_office_db(const std::optional<std::filesystem::path>& path,
                                   std::vector<std::filesystem::path>* open_to_others = nullptr);

// What the start tells the user about files that other users of the machine can still read;
// empty when there are none.
std::string open_to_others_notice(const std::vector<std::filesystem::path>& paths);

}  // namespace talvo
