/*
 * Pins what the command line parser returns and what opening the office database leaves in the
 * file. cli::parse answers either with options, or with none plus an exit code and a text in out
 * or err. The startup test opens one file twice, closing it in between, so the second opening sees
 * only what the first one stored.
 */
#include <gtest/gtest.h>

#include "talvo/app/cli.h"
#include "talvo/app/startup.h"
#include "test_support.h"

namespace talvo {
namespace {

TEST(Cli, ValuesAfterTheOptionOrAfterEquals) {
    // An empty optional means the option was not given, while "--db=" gives an empty string. The
    // first '=' ends the option name, so "--db=a=b.db" yields "a=b.db"; of two --db the last wins.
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
    // An option name is not taken as the value of the option before it, so --db followed by
    // --selftest counts as lacking its value.
    const std::vector<std::vector<std::string>> bad = {{"--bogus"}, {"stray"},  {"--db"}, {"--db", "--selftest", "x"},
                                                       {"-x"},      {"--dbx=1"}};
    for (const auto& args : bad) {
        const auto p = cli::parse(args);
        EXPECT_FALSE(p.options) << args[0];
        EXPECT_EQ(p.exit_code, 2);
        // Searching backwards from position 0 can match only at the start, so the usage text must
        // come first.
        EXPECT_EQ(p.err.rfind(cli::usage("talvo"), 0), 0u) << p.err;
        EXPECT_NE(p.err.find("エラー"), std::string::npos);
        EXPECT_TRUE(p.out.empty());
    }
}

TEST(Cli, HelpListsTheTextsButNotTheUpdateHandOff) {
    const auto p = cli::parse({"--db", "x", "-h"});
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_NE(
        p.out.find("データファイルの場所（省略時は Windows: %APPDATA%\\Talvo\\talvo.db、Linux: $HOME/Talvo/talvo.db）"),
        std::string::npos);
    EXPECT_NE(p.out.find("--selftest 結果ファイル"), std::string::npos);
    EXPECT_NE(p.out.find("配布用exeの動作確認（画面を出さずに一通り試す）"), std::string::npos);
    EXPECT_EQ(p.out.find("finish-update"), std::string::npos);
}

TEST(Startup, NewFileIsCreatedSeededWithHolidaysAndNotSeededAgain) {
    testing::TempDir dir;
    const auto file = dir / "office.db";
    {
        auto db = open_office_db(file);
        EXPECT_EQ(db->service_types().size(), 17u);
        EXPECT_GT(db->holiday_dates().size(), 50u);
        // An emptied table must not pass for a new file, or entries the user deleted would return
        // at the next start.
        db->conn.execute("DELETE FROM service_types");
        db->commit();
    }
    auto db = open_office_db(file);
    EXPECT_TRUE(db->service_types().empty());
}

}  // namespace
}  // namespace talvo
