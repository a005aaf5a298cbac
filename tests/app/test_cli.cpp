/*
 * Checks the command line parser and the opening of the database at program start. The parser
 * tests pass argument lists to cli::parse and look at the option values, the exit code and the
 * texts for output and errors. The start tests run open_office_db on real files in a temporary
 * folder, going through startup_error where the refusal text matters. For the default location,
 * ScopedEnv first points APPDATA into that folder, and it has to stay alive until the open is
 * done.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "talvo/app/cli.h"
#include "talvo/app/startup.h"
#include "talvo/store/connection.h"
#include "test_support.h"

namespace talvo {
namespace {

TEST(Cli, ValuesAfterTheOptionOrAfterEquals) {
    // An option not given is nullopt, while one given an empty value holds an empty string: {} and
    // {"--db="} must differ. The value starts after the first equals sign, so --db=a=b.db gives
    // a=b.db. Of a repeated option the last one counts.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> db, selftest, finish;
    } cases[] = {
        {{}, {}, {}, {}},
        {{"--db", "a.db"}, "a.db", {}, {}},
        {{"--db=a=b.db"}, "a=b.db", {}, {}},
        {{"--db="}, "", {}, {}},
        {{"--selftest", "r.txt", "--db", "x"}, "x", "r.txt", {}},
        {{"--finish-update=old.exe", "--selftest=r"}, {}, "r", "old.exe"},
        {{"--db", "a", "--db", "b"}, "b", {}, {}},
    };
    for (const auto& c : cases) {
        const auto p = cli::parse(c.args);
        ASSERT_TRUE(p.options);
        EXPECT_EQ(p.options->db, c.db);
        EXPECT_EQ(p.options->selftest, c.selftest);
        EXPECT_EQ(p.options->finish_update, c.finish);
        EXPECT_EQ(p.exit_code, 0);
    }
}

TEST(Cli, ErrorsPrintUsageAndExitTwo) {
    // {"--db", "--selftest", "x"} is an error because the next option is not taken as the missing
    // value, and --dbx=1 because a name has to match whole, not by its beginning.
    const std::vector<std::vector<std::string>> bad = {{"--bogus"}, {"stray"},  {"--db"}, {"--db", "--selftest", "x"},
                                                       {"-x"},      {"--dbx=1"}};
    for (const auto& args : bad) {
        const auto p = cli::parse(args);
        EXPECT_FALSE(p.options) << args[0];
        EXPECT_EQ(p.exit_code, 2);
        // Searching backwards from position 0 can match at position 0 alone, so this means "starts
        // with the usage text".
        EXPECT_EQ(p.err.rfind(cli::usage("talvo"), 0), 0u) << p.err;
        EXPECT_NE(p.err.find("エラー"), std::string::npos);
        EXPECT_TRUE(p.out.empty());
    }
}

// The help names the default file of the system it runs on, and no other.
#ifdef _WIN32
constexpr char DB_HELP[] = "データファイルの場所（省略時は %APPDATA%\\Talvo\\talvo.db）";
constexpr char OTHER_SYSTEM[] = "$HOME";
#else
constexpr char DB_HELP[] = "データファイルの場所（省略時は $HOME/Talvo/talvo.db）";
constexpr char OTHER_SYSTEM[] = "APPDATA";
#endif

TEST(Cli, HelpListsTheTextsButNotTheUpdateHandOff) {
    // The help request counts even after a valid --db. It returns no options, as an error does, so
    // a caller tells the two apart by the exit code: 0 here, 2 there.
    const auto p = cli::parse({"--db", "x", "-h"});
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_NE(p.out.find(DB_HELP), std::string::npos) << p.out;
    EXPECT_EQ(p.out.find(OTHER_SYSTEM), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("--selftest 結果ファイル"), std::string::npos);
    EXPECT_NE(p.out.find("配布用exeの動作確認（画面を出さずに一通り試す）"), std::string::npos);
    EXPECT_EQ(p.out.find("finish-update"), std::string::npos);
}

TEST(Startup, NewFileIsCreatedSeededWithHolidaysAndNotSeededAgain) {
    testing::TempDir dir;
    const auto file = dir / "office.db";
    {
        // The inner block closes this connection before the file is opened a second time.
        auto db = open_office_db(file);
        EXPECT_EQ(db->service_types().size(), 17u);
        EXPECT_GT(db->holiday_dates().size(), 50u);
        // An emptied table makes seeding visible: if the second open seeded again, the 17 service
        // types would be back.
        conn_of(*db).execute("DELETE FROM service_types");
        db->commit();
    }
    auto db = open_office_db(file);
    EXPECT_TRUE(db->service_types().empty());
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* v = std::getenv(name)) old_ = v;
        setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist is removed again rather than set to an empty text, which
    // programs can tell apart.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Held as a pointer and used again in the destructor, so the name must outlive the object; the
    // tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Returns the refusal's text, or "(opened)" when nothing was refused, so that a wrongly accepted
// path shows up in the failed comparison. Other exceptions pass through and fail the test.
std::string startup_error(const std::filesystem::path& path) {
    try {
        open_office_db(path);
    } catch (const StartupError& e) {
        return e.message();
    }
    return "(opened)";
}

TEST(Startup, AnEmptyPathMeansTheDefaultFile) {
    testing::TempDir dir;
    ScopedEnv appdata("APPDATA", (dir / "appdata").string());
    const auto db = open_office_db(std::filesystem::path());
    EXPECT_EQ(db->path, dir / "appdata" / "Talvo" / "talvo.db");
    EXPECT_TRUE(std::filesystem::is_regular_file(db->path));
}

TEST(Startup, OnlyAPlainFilePathIsADatabase) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    // The message must hold both the reason in `says` and the path as it was given. The FILE: case
    // shows that the prefix is recognised in capitals too.
    struct Case {
        std::string path;
        const char* says;
    };
    std::vector<Case> cases = {
        {":memory:", "--db にはファイルのパスを指定してください"},
        {"file:office.db", "--db にはファイルのパスを指定してください"},
        {"FILE:x?mode=memory", "--db にはファイルのパスを指定してください"},
        {(dir / "folder").string(), "通常のファイルではありません"},
        {(dir / "missing" / "x.db").string(), "フォルダーがないか、開く権限がありません"},
    };
#ifndef _WIN32
    // Named pipes and devices in the file system are Unix's.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Opening a pipe that has no writer can block, so a start that opened the path before looking
    // at its kind could hang here.
    cases.push_back({(dir / "pipe").string(), "通常のファイルではありません"});
    cases.push_back({"/dev/null", "通常のファイルではありません"});
#endif
    for (const auto& c : cases) {
        const std::string message = startup_error(c.path);
        EXPECT_NE(message.find(c.says), std::string::npos) << c.path << ": " << message;
        EXPECT_NE(message.find(c.path), std::string::npos) << c.path << ": " << message;
    }
}

TEST(Startup, AnUnusableDefaultFolderIsSaidInJapanese) {
    testing::TempDir dir;
    // A plain file stands where the parent folder should be, so creating Talvo below it fails
    // whatever the user's rights are, even for root.
    std::ofstream(dir / "plain.txt") << "x";
    ScopedEnv appdata("APPDATA", (dir / "plain.txt").string());
    const std::string message = startup_error(std::filesystem::path());
    EXPECT_NE(
        message.find("データファイルのフォルダー「" + (dir / "plain.txt" / "Talvo").string() + "」を作れませんでした"),
        std::string::npos)
        << message;
    // The word would come from the English text of a std::filesystem exception passed on as it is.
    EXPECT_EQ(message.find("filesystem"), std::string::npos) << message;
}

TEST(Startup, AWriteProtectedFileIsRefusedAndNothingIsLeftBeside) {
    testing::TempDir dir;
    const auto file = dir / "office.db";
    // Creates the database and closes it at once. Its companion files are then removed, so that
    // finding one at the end can only mean that the refused open made it.
    open_office_db(file).reset();
    std::filesystem::remove(dir / "office.db-wal");
    std::filesystem::remove(dir / "office.db-shm");
    // Read-only by its permissions, or for root (which ignores them) by the immutable flag.
    chmod(file.string().c_str(), 0444);
#ifdef _WIN32
    const bool immutable = false;
#else
    // Succeeds only with enough rights and on a file system that knows the flag. The result is
    // kept because the flag has to be taken off again below.
    const bool immutable = std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) == 0;
#endif
    // Tries whether the protection holds: "r+b" needs write access but neither creates nor empties
    // the file. If it opens, the test is skipped instead of reporting a false failure.
    std::FILE* writable = std::fopen(file.string().c_str(), "r+b");
    const std::string message = writable ? "" : startup_error(file);
    if (writable) std::fclose(writable);
    // Done before the skip and the checks, because an immutable file cannot be deleted and would
    // keep the temporary folder from being cleared.
    if (immutable) std::system(("chattr -i '" + file.string() + "'").c_str());
    if (writable) GTEST_SKIP() << "cannot make a file read-only here";
    EXPECT_NE(message.find("読み取り専用"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(dir / "office.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir / "office.db-shm"));
}

}  // namespace
}  // namespace talvo
