// The self-test: the program's run as a distributor starts it (result file, exit code, work
// folders), and the two checks whose failures a healthy build never shows — plugin signatures
// and the origin of the loaded modules — on their own.
#include <gmock/gmock.h>
#include <zip.h>
#ifdef _WIN32
#include <QProcess>
#else
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "plugin_test_support.h"
#include "talvo/plugin_host/load.h"
#include "talvo/selftest/selftest.h"
#include "test_ui_support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace talvo::selftest {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// The whole text matches; ECMAScript syntax on every system (gtest's own regex is a small subset on Windows).
MATCHER_P(Reads, pattern, std::string("reads ") + pattern) { return std::regex_match(arg, std::regex(pattern)); }

// A build without the plugins' interpreter still checks the signatures and says why it loads nothing.
std::string plugin_step_detail() {
    return host::INTERPRETER_AVAILABLE
               ? "署名あり→読み込める／YORBの鍵と違う→読み込まない"
               : "署名あり→検査を通る／YORBの鍵と違う→通らない（この版には追加機能を動かすPythonが入っていません）";
}

const std::vector<std::string> STEP_NAMES = {
    "データベース・祝日",
    "計画・予定・チェック",
    "Excel出力",
    "印刷ページ",
    "名簿QR・暗号",
    "WEBへの書き出し",
    "スマホ同期の準備",
    "追加機能の土台",
    "画面",
    "動作環境（最後に、読み込んだDLLを確認）",
};

class SelfTestProgram : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(tmp); }

#ifdef _WIN32
    // Runs the program as a distributor would; its work folders go into `tmp`. (The toolkit keeps
    // drawing nowhere: Wine has no desktop to show the self-test's windows on.)
    int run(const fs::path& program, const std::vector<std::string>& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMP"), QString::fromStdString(files::utf8_text(tmp)));
        env.insert(QStringLiteral("TEMP"), QString::fromStdString(files::utf8_text(tmp)));
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList list;
        for (const auto& a : args) list << QString::fromStdString(a);
        p.start(QString::fromStdString(files::utf8_text(program)), list);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit) return -1;
        return p.exitCode();
    }
#else
    // Runs the program as a distributor would on a machine without a desktop session: no
    // display and no platform chosen for Qt. Its work folders go into `tmp`.
    int run(const fs::path& program, const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("QT_QPA_PLATFORM=") ||
                v.starts_with("TMPDIR="))
                continue;
            env.emplace_back(v);
        }
        env.push_back("TMPDIR=" + tmp.string());
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> p;
            for (auto& s : v) p.push_back(s.data());
            p.push_back(nullptr);
            return p;
        };
        auto argp = pointers(argv);
        auto envp = pointers(env);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, argp.data(), envp.data()) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
#endif

    std::vector<fs::path> work_folders() const {
        std::vector<fs::path> folders;
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().starts_with("talvo_selftest_")) folders.push_back(e.path());
        return folders;
    }

    // A copy of the program in `root` laid out as an install: the program, and the folder of its
    // shipped files (beside it on Windows, under share/ elsewhere). Returns the program's path.
    struct Install {
        fs::path program, share;
    };
    static Install install_at(const fs::path& root) {
#ifdef _WIN32
        const Install in{root / "Talvo.exe", root};
#else
        const Install in{root / "bin" / "talvo", root / "share" / "talvo"};
#endif
        fs::create_directories(in.program.parent_path());
        fs::create_directories(in.share / "talvo");
        fs::copy_file(TALVO_PROGRAM, in.program);
        return in;
    }
    // An install whose shipped files lack the holiday list.
    fs::path install_without_holidays() { return install_at(dir / "inst").program; }

    testing::TempDir dir;
    fs::path tmp = dir / "tmp";
    fs::path out = dir / "out.json";
};

TEST_F(SelfTestProgram, HealthyBuildPassesEveryStepWithoutADisplay) {
    testing::write_bytes(out, "an older result that must go");
    ASSERT_EQ(run(TALVO_PROGRAM, {"--selftest", out.string(), "--db", (dir / "office.db").string()}), 0);
    EXPECT_FALSE(fs::exists(dir / "office.db")) << "--db is not the self-test's database";

    // One space per level; non-ASCII as it is.
    const std::string text = testing::read_file(out);
    EXPECT_TRUE(text.starts_with("[\n {\n  \"step\": \"データベース・祝日\",\n  \"ok\": true,\n  \"detail\": \"祝日 "))
        << text.substr(0, 200);
    EXPECT_EQ(text.find("\\u"), std::string::npos);

    const auto results = ordered_json::parse(text);
    ASSERT_EQ(results.size(), STEP_NAMES.size());
    for (std::size_t i = 0; i < STEP_NAMES.size(); ++i) {
        EXPECT_EQ(results[i]["step"], STEP_NAMES[i]);
        EXPECT_EQ(results[i]["ok"], true) << results[i]["detail"];
    }
    const auto detail = [&](std::size_t i) { return results[i]["detail"].get<std::string>(); };
    EXPECT_THAT(detail(0), Reads("祝日 [0-9]+ 件・種別 17 件"));
    // Nine Mondays and Wednesdays in December 2026 plus the added visit, which overlaps one of them.
    EXPECT_EQ(detail(1), "予定 10 件・注意 2 件");
    EXPECT_THAT(detail(2), Reads("[0-9]+ / [0-9]+ バイト"));
    EXPECT_THAT(detail(3), Reads("[0-9]+ 文字"));
    EXPECT_THAT(detail(4), Reads("名簿 2 人・QR \\([0-9]+, [0-9]+\\)"));
    EXPECT_EQ(detail(5), "計画 10 件・予定 10 件");
    EXPECT_EQ(detail(6), "同期の記録 6種類・未送信の変更を数えられる（つなぐ前なので送らない）");
    EXPECT_EQ(detail(7), plugin_step_detail());
    EXPECT_EQ(detail(8),
              "開けた画面：ヘルパーマスタ・利用者マスタ・利用者計画一括作成・予定表作成・予定編集・カレンダー出力"
              "／アイコン同梱：True");

    const auto& env = results[9]["detail"];
    std::vector<std::string> fields;
    for (const auto& [key, value] : env.items()) fields.push_back(key);
    EXPECT_THAT(fields, ::testing::ElementsAre("frozen", "executable", "bundle_dir", "python_dll",
                                               "modules_from_installed_python", "python_on_path", "dll_count"));
    EXPECT_EQ(env["frozen"], false);
    EXPECT_EQ(env["executable"], fs::canonical(TALVO_PROGRAM).string());
    EXPECT_EQ(env["bundle_dir"], "");
    if (host::INTERPRETER_AVAILABLE)
        EXPECT_THAT(env["python_dll"].get<std::string>(), HasSubstr("/libpython3."));
    else
        EXPECT_EQ(env["python_dll"], "");
    EXPECT_GT(env["dll_count"].get<int>(), 10);
    EXPECT_TRUE(env["python_on_path"].is_boolean());

    const auto work = work_folders();
    ASSERT_EQ(work.size(), 1u);
    for (const char* file : {"t.db", "cal.xlsx", "daicho.xlsx", "plugins/t-1.0.0.talvoplugin"})
        EXPECT_TRUE(fs::is_regular_file(work[0] / file)) << file;
}

// An install unpacked where Japanese desktops put downloads: the program, its shipped files, its own
// Python modules, the temporary folder and the result file under Japanese names with a space.
TEST_F(SelfTestProgram, PassesEveryStepFromAFolderWithAJapaneseNameAndASpace) {
    const fs::path root = dir / "ダウンロード" / files::utf8_path("タルボ 版");
    const auto [program, share] = install_at(root);
    const fs::path shipped = TALVO_SOURCE_SHARE_DIR;
    fs::copy_file(shipped / "talvo.ico", share / "talvo.ico");
    fs::copy_file(shipped / "talvo" / "holidays.csv", share / "talvo" / "holidays.csv");
    if (host::INTERPRETER_AVAILABLE)
        fs::copy(TALVO_PYTHON_OWN, share / "python", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    tmp = root / files::utf8_path("一時 フォルダ");
    fs::create_directories(tmp);
    const fs::path result = root / files::utf8_path("結果 r.json");

    EXPECT_EQ(run(program, {"--selftest", files::utf8_text(result)}), 0);
    const auto results = ordered_json::parse(testing::read_file(result));
    ASSERT_EQ(results.size(), STEP_NAMES.size());
    for (const auto& r : results) EXPECT_EQ(r["ok"], true) << r["step"] << ": " << r["detail"];
    EXPECT_EQ(results[7]["detail"], plugin_step_detail());
    EXPECT_EQ(results[9]["detail"]["executable"], files::utf8_text(program));
}

TEST_F(SelfTestProgram, BuildWithoutHolidayListFailsItsFirstStepOnly) {
    const fs::path program = install_without_holidays();
    EXPECT_EQ(run(program, {"--selftest", out.string()}), 1);
    auto results = ordered_json::parse(testing::read_file(out));
    ASSERT_EQ(results.size(), STEP_NAMES.size());
    EXPECT_EQ(results[0]["ok"], false);
    // The failure names its kind, its message and its step.
    EXPECT_EQ(results[0]["detail"],
              "talvo::selftest::ExpectationFailed: 祝日が 0 件しか入っていない（holidays.csv "
              "が同梱されていない）（「データベース・祝日」で発生）");
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i]["ok"], true) << results[i]["detail"];
    EXPECT_THAT(results[8]["detail"].get<std::string>(), ::testing::EndsWith("／アイコン同梱：False"));

    // Each run has a work folder of its own and leaves the earlier ones.
    const auto first = work_folders();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(run(program, {"--selftest", out.string()}), 1);
    EXPECT_EQ(work_folders().size(), 2u);
    EXPECT_TRUE(fs::exists(first[0] / "t.db"));
}

class SelfTestPerf : public SelfTestProgram {};

TEST_F(SelfTestPerf, WholeRunUnderThreeSeconds) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(TALVO_PROGRAM, {"--selftest", out.string()}), 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    RecordProperty("seconds", std::to_string(took.count()));
    std::cout << "self-test run: " << took.count() << " s\n";
    EXPECT_LT(took.count(), 3.0);
}

// ---- Plugin signatures -----------------------------------------------------------------

struct SignatureCase {
    const char* name;
    const crypto::RsaKeyPair* verify;    // the key the test package is loaded with first
    const crypto::RsaKeyPair* built_in;  // the key it is loaded with next
    std::string failure;                 // empty: the check passes
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class SelfTestSignatures : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SelfTestSignatures, LoadsWithItsOwnKeyOnly) {
    const auto& c = GetParam();
    testing::TempDir work;
    DB db(work / "t.db");
    const auto& signer = testing::maker_key();
    std::string failure;
    try {
        EXPECT_EQ(detail::check_plugin_signatures(db, work.path(), signer.private_pem, c.verify->public_pem,
                                                  c.built_in->public_pem),
                  host::INTERPRETER_AVAILABLE
                      ? "署名あり→読み込める／YORBの鍵と違う→読み込まない"
                      : "署名あり→検査を通る／YORBの鍵と違う→通らない（この版には追加機能を動かすPythonが入っていません）");
    } catch (const ExpectationFailed& e) {
        failure = e.message();
    }
    EXPECT_EQ(failure, c.failure);

    // The package holds its three members stored, not compressed.
    const std::string data = testing::read_file(work / "plugins" / "t-1.0.0.talvoplugin");
    zip_error_t error;
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(zip_get_num_entries(archive, 0), 3);
    for (zip_uint64_t i = 0; i < 3; ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(archive, i, 0, &st), 0);
        EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
    }
    zip_discard(archive);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SelfTestSignatures,
    ::testing::Values(SignatureCase{"own_key_loads_other_refuses", &testing::maker_key(), &testing::other_key(), ""},
                      SignatureCase{"built_in_key_accepts_the_package", &testing::maker_key(), &testing::maker_key(),
                                    "署名の違うものを読み込んでしまう"},
                      SignatureCase{"own_key_refuses_the_package", &testing::other_key(), &testing::other_key(),
                                    "追加機能を読み込めない：t-1.0.0.talvoplugin：署名が合いません"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Loaded modules --------------------------------------------------------------------

struct ModulesCase {
    const char* name;
    detail::ModuleFacts facts;
    std::vector<std::string> installed;  // modules_from_installed_python
    std::string python_dll;
    std::string failure;  // empty: the check passes
};

void PrintTo(const ModulesCase& c, std::ostream* os) { *os << c.name; }

class SelfTestModules : public ::testing::TestWithParam<ModulesCase> {};

TEST_P(SelfTestModules, ReportsAndChecksTheRuntimesOrigin) {
    const auto& c = GetParam();
    try {
        const auto d = detail::check_modules(c.facts);
        EXPECT_EQ(c.failure, "") << "passed";
        EXPECT_EQ(d["modules_from_installed_python"], c.installed);
        EXPECT_EQ(d["python_dll"], c.python_dll);
        EXPECT_EQ(d["dll_count"], c.facts.modules.size());
        EXPECT_EQ(d["bundle_dir"], c.facts.bundle_dir.string());
    } catch (const ExpectationFailed& e) {
        EXPECT_EQ(e.message(), c.failure);
    }
}

const fs::path LIBPYTHON = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
const fs::path DYNLOAD_JSON = "/usr/lib/python3.11/lib-dynload/_json.cpython-311-x86_64-linux-gnu.so";
const fs::path LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6";
const fs::path BUNDLE = "/opt/talvo/lib/talvo";
const fs::path PORTABLE_EXE = "/opt/talvo/bin/talvo";

INSTANTIATE_TEST_SUITE_P(
    Origins, SelfTestModules,
    ::testing::Values(
        // A build-tree run may use the system's interpreter; it is listed, not refused.
        ModulesCase{"development_run_lists_the_system_runtime",
                    {false, "/src/build/src/talvo", {}, {"/src/build/src/talvo", LIBC, LIBPYTHON, DYNLOAD_JSON}, true},
                    {LIBPYTHON.string(), DYNLOAD_JSON.string()},
                    LIBPYTHON.string(),
                    ""},
        ModulesCase{"installed_python_folders_count_whatever_the_file_name",
                    {false,
                     "/home/u/site-packages/talvo",
                     {},
                     {"/home/u/site-packages/talvo", "/home/u/.local/lib/site-packages/yaml/_yaml.so",
                      "C:/Users/u/AppData/Local/Programs/Python/Python311/VCRUNTIME140.dll"},
                     false},
                    {"/home/u/.local/lib/site-packages/yaml/_yaml.so",
                     "C:/Users/u/AppData/Local/Programs/Python/Python311/VCRUNTIME140.dll"},
                    "",
                    ""},
        // The run path goes through bin/.. ; the module still lies in the bundle.
        ModulesCase{"distributed_build_with_its_own_runtime",
                    {true,
                     PORTABLE_EXE,
                     BUNDLE,
                     {PORTABLE_EXE, LIBC, "/opt/talvo/bin/../lib/talvo/libpython3.11.so.1.0",
                      BUNDLE / "python3.11/lib-dynload/_json.cpython-311-x86_64-linux-gnu.so"},
                     false},
                    {},
                    "/opt/talvo/bin/../lib/talvo/libpython3.11.so.1.0",
                    ""},
        ModulesCase{
            "distributed_build_borrowing_the_system_runtime",
            {true, PORTABLE_EXE, BUNDLE, {PORTABLE_EXE, LIBC, LIBPYTHON, DYNLOAD_JSON}, false},
            {},
            "",
            "インストール済みのPythonのファイルを読み込んでいる：" + LIBPYTHON.string() + ", " + DYNLOAD_JSON.string()},
        // A folder that merely begins like the bundle's name is not the bundle.
        ModulesCase{"distributed_build_with_a_lookalike_folder",
                    {true, PORTABLE_EXE, BUNDLE, {PORTABLE_EXE, "/opt/talvo/lib/talvo2/libpython3.11.so.1.0"}, false},
                    {},
                    "",
                    "インストール済みのPythonのファイルを読み込んでいる：/opt/talvo/lib/talvo2/libpython3.11.so.1.0"},
        ModulesCase{"distributed_build_without_a_runtime",
                    {true, PORTABLE_EXE, BUNDLE, {PORTABLE_EXE, LIBC}, false},
                    {},
                    "",
                    "Python本体のDLLがexeの中身から読まれていない"},
        ModulesCase{"empty_list", {false, PORTABLE_EXE, {}, {}, false}, {}, "", "読み込んだDLLの一覧が空"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace talvo::selftest
