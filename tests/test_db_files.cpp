// Which paths belong to an open database.
#include <gtest/gtest.h>

#include <fstream>

#include "talvo/store/db_files.h"
#include "test_support.h"

namespace talvo::testing {
namespace {

TEST(DatabaseFiles, TheFileAndItsCompanionsUnderAnyNameAreRecognised) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_directories(dir / "other");
    const auto db_file = dir / "office.db";
    std::ofstream(db_file) << "x";
    // The missing -shm and -journal files are still expected to match below, so the answer cannot
    // depend on a companion existing.
    std::ofstream(dir / "office.db-wal") << "x";  // -shm stays absent: not yet made
    // Following links does not lead from one hard link to the other, so comparing resolved paths
    // would miss this one; the identity of the file itself has to be compared.
    std::filesystem::create_hard_link(db_file, dir / "linked.db");
    std::filesystem::create_symlink(db_file, dir / "sub" / "alias.db");
    std::ofstream(dir / "other" / "office.db") << "x";

    // "office.db.csv" begins with the database's name, so a mere prefix test would wrongly claim
    // it. "other/office.db" has the same name and content, yet is a different file.
    const std::vector<std::pair<std::filesystem::path, bool>> cases = {
        {db_file, true},
        {dir / "sub" / ".." / "office.db", true},
        {dir / "office.db-wal", true},
        {dir / "office.db-shm", true},
        {dir / "office.db-journal", true},
        {dir / "linked.db", true},
        {dir / "sub" / "alias.db", true},
        {dir / "office.db.csv", false},
        {dir / "office.csv", false},
        {dir / "other" / "office.db", false},
    };
    for (const auto& [candidate, expected] : cases)
        EXPECT_EQ(is_database_file(db_file, candidate), expected) << candidate;
}

}  // namespace
}  // namespace talvo::testing
