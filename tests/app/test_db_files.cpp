// The database's files: which paths belong to an open database, and that no other user of the
// machine may read them.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>

#include "private_files_support.h"
#include "talvo/app/startup.h"
#include "talvo/store/db.h"
#include "talvo/store/db_files.h"
#include "test_support.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;

TEST(DatabaseFiles, TheFileAndItsCompanionsUnderAnyNameAreRecognised) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_directories(dir / "other");
    const auto db_file = dir / "office.db";
    std::ofstream(db_file) << "x";
    std::ofstream(dir / "office.db-wal") << "x";  // -shm stays absent: not yet made
    std::filesystem::create_hard_link(db_file, dir / "linked.db");
    // Windows lets only some users make symbolic links (Wine none): that case runs where it can.
    std::error_code no_symlink;
    std::filesystem::create_symlink(db_file, dir / "sub" / "alias.db", no_symlink);
    std::ofstream(dir / "other" / "office.db") << "x";

    std::vector<std::pair<std::filesystem::path, bool>> cases = {
        {db_file, true},
        {dir / "sub" / ".." / "office.db", true},
        {dir / "office.db-wal", true},
        {dir / "office.db-shm", true},
        {dir / "office.db-journal", true},
        {dir / "linked.db", true},
        {dir / "office.db.csv", false},
        {dir / "office.csv", false},
        {dir / "other" / "office.db", false},
    };
    if (!no_symlink) cases.emplace_back(dir / "sub" / "alias.db", true);
#ifndef _WIN32
    EXPECT_FALSE(no_symlink) << no_symlink.message();
#endif
    for (const auto& [candidate, expected] : cases)
        EXPECT_EQ(is_database_file(db_file, candidate), expected) << candidate;
}

#ifndef _WIN32  // file modes are Unix's: Windows folders pass on their access lists
// The data folder, the file and SQLite's files beside it while a second connection writes.
struct OfficeModes {
    int folder, db, wal, shm;
};
OfficeModes modes_of(const fs::path& db_file) {
    const std::string base = db_file.string();
    return {mode_of(db_file.parent_path()), mode_of(db_file), mode_of(base + "-wal"), mode_of(base + "-shm")};
}
void expect_private(const OfficeModes& m) {
    EXPECT_EQ(m.folder, 0700);
    EXPECT_EQ(m.db, 0600);
    EXPECT_EQ(m.wal, 0600);
    EXPECT_EQ(m.shm, 0600);
}

TEST(PrivateOffice, AFreshStartMakesEveryFileOwnerOnlyWhateverTheUmask) {
    for (const mode_t mask : {0022, 0000}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        EnvVar appdata("APPDATA", (dir / "appdata").string());
        Umask umask(mask);
        std::vector<fs::path> open_to_others;
        auto db = open_office_db(std::nullopt, &open_to_others);
        DB worker(db->path);  // the sync worker's connection, made while the first is open
        worker.set_setting("sync_rev", "1");
        EXPECT_EQ(db->path, dir / "appdata" / "Talvo" / "talvo.db");
        expect_private(modes_of(db->path));
        EXPECT_TRUE(open_to_others.empty());
        EXPECT_EQ(open_to_others_notice(open_to_others), "");
    }
}

TEST(PrivateOffice, ANewFileNamedOnTheCommandLineIsOwnerOnlyToo) {
    TempDir dir;
    Umask umask(0);
    auto db = open_office_db(dir / "office.db");
    db->set_setting("mode", "x");
    const auto m = modes_of(db->path);
    EXPECT_EQ(m.db, 0600);
    EXPECT_EQ(m.wal, 0600);
    EXPECT_EQ(m.shm, 0600);
}

// An office written by an earlier version under umask 022, whose program ended without closing:
// its -wal and -shm stay beside it, holding what was written.
void open_office_left_open(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path db = folder / "talvo.db";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::umask(0022);
        ::close(::open(db.c_str(), O_CREAT | O_WRONLY, 0644));
        DB office(db);
        office.set_setting("mode", "x");
        ::_exit(0);  // as killed: SQLite never closes
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string base = db.string();
    for (const std::string& f : {base, base + "-wal", base + "-shm"}) {
        ASSERT_GT(fs::file_size(f), 0u) << f;
        ASSERT_EQ(mode_of(f), 0644) << f;
    }
    ::chmod(folder.c_str(), 0755);
}

TEST(PrivateOffice, AnOfficeOthersCouldReadIsTightenedAtStart) {
    TempDir dir;
    EnvVar appdata("APPDATA", (dir / "appdata").string());
    const fs::path folder = dir / "appdata" / "Talvo";
    open_office_left_open(folder);
    std::vector<fs::path> open_to_others;
    auto db = open_office_db(std::nullopt, &open_to_others);
    expect_private(modes_of(db->path));
    EXPECT_TRUE(open_to_others.empty());
}

TEST(PrivateOffice, AFolderTheUserNamedIsLeftAsItIs) {
    TempDir dir;
    open_office_left_open(dir / "shared");
    auto db = open_office_db(dir / "shared" / "talvo.db");
    const auto m = modes_of(db->path);
    EXPECT_EQ(m.folder, 0755) << "the user's own folder is theirs to share";
    EXPECT_EQ(m.db, 0600);
    EXPECT_EQ(m.wal, 0600);
    EXPECT_EQ(m.shm, 0600);
}

TEST(PrivateOffice, WhatCannotBeTightenedIsSaidOnce) {
    TempDir dir;
    EnvVar appdata("APPDATA", (dir / "appdata").string());
    const fs::path folder = dir / "appdata" / "Talvo";
    open_office_left_open(folder);
    // Another user's file: the program leaves its permissions to its owner (a user other than
    // root could not change them either).
    const fs::path db_file = folder / "talvo.db";
    ASSERT_EQ(::chown(db_file.c_str(), OTHER_UID, OTHER_UID), 0);
    std::vector<fs::path> open_to_others;
    auto db = open_office_db(std::nullopt, &open_to_others);
    EXPECT_EQ(open_to_others, std::vector<fs::path>{db_file});
    EXPECT_EQ(mode_of(db_file), 0644);
    EXPECT_EQ(mode_of(folder), 0700) << "the rest is tightened all the same";
    EXPECT_EQ(
        open_to_others_notice(open_to_others),
        "次のデータは、このパソコンのほかのユーザーも読める状態です。読めないように設定を変えられませんでした。\n\n" +
            db_file.string() +
            "\n\nファイルの持ち主のユーザーで、ほかのユーザーの読み取りを許さないように変えるか、"
            "管理者に相談してください。");
}
#endif

}  // namespace
}  // namespace talvo::testing
