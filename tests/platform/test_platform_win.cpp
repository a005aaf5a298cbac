// The Windows side of the platform layer, run on Windows (or Wine): the data folder, the token's
// protection, the opener, the swap of a running executable, long and Japanese paths.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "talvo/platform/platform.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/files.h"
#include "test_support.h"

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;

// Sets a variable of the process's environment for one test, as Windows keeps it.
class ScopedWideEnv {
public:
    ScopedWideEnv(const wchar_t* name, const fs::path& value) : name_(name) {
        wchar_t buf[32768];
        const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0) saved_ = std::wstring(buf, n);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedWideEnv() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

TEST(WindowsDataFolder, IsTalvoInAppDataWhateverItsName) {
    testing::TempDir dir;
    const fs::path roaming = dir.path() / files::utf8_path("Users/山田 太郎/AppData/Roaming");
    fs::create_directories(roaming);
    ScopedWideEnv appdata(L"APPDATA", roaming);
    EXPECT_EQ(default_db_path(), roaming / "Talvo" / "talvo.db");
    EXPECT_TRUE(fs::is_directory(roaming / "Talvo"));
}

TEST(WindowsProtection, TheTokenOpensForThisUserOnlyAndAnythingElseCountsAsNone) {
    const std::string token = "tok_0123456789abcdef";
    const std::string sealed = protect(token);
    EXPECT_EQ(sealed.find(token), std::string::npos);
    EXPECT_EQ(unprotect(sealed), token);
    std::string tampered = sealed;
    // The signature closes the blob. (Wine leaves some header fields unsigned, Windows does not: a
    // damaged signature is the damage both refuse.)
    tampered[tampered.size() - 8] ^= 0x5A;
    // A plain token of an earlier version, a damaged value and a cut one do not unprotect.
    const std::pair<const char*, std::string> others[] = {
        {"plain", token}, {"damaged", tampered}, {"cut", sealed.substr(0, sealed.size() - 4)}, {"empty", ""}};
    for (const auto& [what, other] : others) EXPECT_EQ(unprotect(other), std::nullopt) << what;
}

TEST(WindowsOpener, ReportsHowTheOpenerEnded) {
    testing::TempDir dir;
    const fs::path page = dir.path() / files::utf8_path("印刷 ページ.html");
    files::write_file(page, "<html></html>");
    // The probe ends with the code asked for only when the page's name reached it whole.
    for (const auto& [code, opened] : {std::pair{"0", true}, std::pair{"3", false}}) {
        set_opener_program_for_tests({PROBE_OLD, "--exit-with", code});
        auto reported = std::make_shared<std::promise<bool>>();
        auto result = reported->get_future();
        ASSERT_TRUE(open_with_default_app(page, [reported](bool ok) { reported->set_value(ok); }));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << code;
        EXPECT_EQ(result.get(), opened) << code;
    }
    set_opener_program_for_tests({});
}

TEST(WindowsSwap, ARunningExecutableIsLockedUntilItEnds) {
    testing::TempDir dir;
    const fs::path old_exe = dir.path() / files::utf8_path("プログラム/Talvo.exe");
    fs::create_directories(old_exe.parent_path());
    fs::copy_file(PROBE_OLD, old_exe);
    const auto marker = dir.path() / "quit";
    ScopedWideEnv probe_dir(L"TALVO_PROBE_DIR", dir.path());
    ASSERT_EQ(start_watched(old_exe, {}, std::chrono::seconds(60), true), StartOutcome::reported);
    EXPECT_FALSE(replace_executable(PROBE_NEW, old_exe)) << "a running program's file was replaced";
    files::write_file(marker, "");
    bool replaced = false;
    for (int i = 0; i < 300 && !replaced; ++i) {
        replaced = replace_executable(PROBE_NEW, old_exe);
        if (!replaced) Sleep(100);
    }
    EXPECT_TRUE(replaced) << "the file stayed locked after the program ended";
    EXPECT_EQ(files::read_file(old_exe, 1 << 26), files::read_file(PROBE_NEW, 1 << 26));
}

TEST(WindowsPaths, ADatabaseAndItsFilesLiveInALongJapanesePath) {
    testing::TempDir dir;
    fs::path folder = dir.path();
    while (folder.wstring().size() < 300) folder /= files::utf8_path("介護記録 フォルダ 長い名前の階層");
    fs::create_directories(folder);
    const fs::path db_file = folder / "talvo.db";
    ASSERT_GT(db_file.wstring().size(), 260u);
    {
        DB db(db_file);
        conn_of(db).execute("CREATE TABLE t (x TEXT)");
    }
    EXPECT_TRUE(fs::is_regular_file(db_file));
    files::write_file(folder / files::utf8_path("予定表.csv"), "日付\r\n");
    EXPECT_EQ(files::read_file(folder / files::utf8_path("予定表.csv"), 100), "日付\r\n");
}

}  // namespace
}  // namespace talvo::platform
