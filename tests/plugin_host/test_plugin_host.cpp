// The plugin manager with the embedded interpreter: loading, problems, month checks, the
// host environment, api.db, the guard around callbacks, the background catalogue and the
// sample plugin.
#include <Python.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <locale>
#include <mutex>
#include <optional>
#include <set>

#include "loopback_server.h"
#include "plugin_test_support.h"
#include "standin/standin.h"
#include "talvo/platform/platform.h"
#include "talvo/plugin_host/interpreter.h"
#include "talvo/plugin_host/manager.h"
#include "talvo/plugins/catalogue.h"
#include "talvo/store/connection.h"
#include "talvo/support/build_info.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"
#include "talvo/support/zip.h"
#include "talvo/ui/pair_win.h"
#include "talvo/ui/web_win.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using host::Manager;

// Runs the plugin manager on real signed packages: a test hands Python source to add, loads the
// folder, and reads what the plugin saw from menu labels, problem lines, month warnings and
// captured standard error. The manager is either a bare one from load, or one owned by a main
// window from make_menu_with_plugins and reached through menu_manager. The embedded interpreter is
// shared by the tests of a process, so its search path is fixed by whichever test starts it first.
// Later tests add local web services to follow background downloads and the shutdown of threads.
class PluginHost : public UiTest {
protected:
    void TearDown() override {
        UiTest::TearDown();
        platform::set_opener_for_tests({});
    }
    // Writes a package signed with the maker's key (or `key`) into the folder.
    void add(const std::string& id, const std::string& version, const std::string& code,
             const crypto::RsaKeyPair& key = maker_key()) {
        // The folder is made with the first package, so a test that adds none still starts with a
        // missing folder.
        std::filesystem::create_directories(folder);
        write_bytes(folder / package_file_name(id, version), package(id, version, code, key));
    }
    Manager& load() {
        // A fresh manager replaces the earlier one on each call, so its menus and problems come
        // from this load alone.
        manager = std::make_unique<Manager>(*db);
        // Packages are checked against the maker's public key, which is why one signed with
        // other_key is refused.
        manager->load_all(folder, maker_key().public_pem);
        return *manager;
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& m : manager->menus) out.push_back(m.label);
        return out;
    }
    // The main window on a manager that loads the folder.
    ui::MainMenu& make_menu_with_plugins() {
        ui::MainMenuOptions o;
        o.prompter = prompter;
        o.later = timers.later();
        // The manager works on the window's database and reads `folder` while the window is being
        // built, so packages must be added before that.
        o.plugins = [this](ui::MainMenu& m) -> std::unique_ptr<ui::PluginHost> {
            auto mgr = std::make_unique<Manager>(m.db);
            mgr->load_all(folder, maker_key().public_pem);
            return mgr;
        };
        menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
        return *menu;
    }
    // The cast is unchecked. It holds because make_menu_with_plugins supplies a Manager as the
    // plugin host, and it needs that call first, since `menu` is empty without it.
    Manager& menu_manager() { return static_cast<Manager&>(*menu->plugin_mgr); }

    std::filesystem::path folder = dir / "plugins";
    std::unique_ptr<Manager> manager;
};

// The label goes straight into a single-quoted Python literal, so it must hold no quote or
// backslash. The callback is None: such an entry is there to be listed, not run.
std::string menu_plugin(const std::string& label) {
    return "def register(api):\n    api.add_menu('" + label + "', None)\n";
}

TEST_F(PluginHost, AnEmptyOrMissingFolderGivesNothing) {
    // The first pass runs with the folder missing, the second with it present but empty.
    for (bool make : {false, true}) {
        if (make) std::filesystem::create_directories(folder);
        load();
        EXPECT_TRUE(manager->menus.empty());
        EXPECT_TRUE(manager->month_checks.empty());
        EXPECT_TRUE(manager->loaded.empty());
        EXPECT_TRUE(manager->problems.empty());
    }
}

TEST_F(PluginHost, LoadsInNameOrderAndRecordsEachFailureWithoutStopping) {
    add("a", "1.0", menu_plugin("A"));
    add("b", "1.0", menu_plugin("B"), other_key());
    add("c", "1.0", "x = 1\ny = 1 / 0\n");
    add("d", "1.0", "x = 1\n");
    // The menu entry is added before the exception. "E" therefore stays among the labels and the
    // failure is recorded, while "e" is absent from the loaded list.
    add("e", "1.0", "def register(api):\n    api.add_menu('E', None)\n    raise ValueError('half done')\n");
    add("f", "1.2.0", menu_plugin("F 1.2.0"));
    // Versions compare by number: 10 is more than 2, so 1.10.0 is the one loaded, although as text
    // "1.10.0" sorts before "1.2.0".
    add("f", "1.10.0", menu_plugin("F 1.10.0"));
    // The label carries the module's name and file as the plugin sees them, which pins both to the
    // id and to the package's file name.
    add("g", "1.0", "def register(api):\n    api.add_menu(__name__ + ' ' + __file__, None)\n");
    ::testing::internal::CaptureStderr();
    load();
    const std::string traces = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(labels(), (std::vector<std::string>{"A", "E", "F 1.10.0", "talvo_plugin_g g-1.0.talvoplugin"}));
    EXPECT_EQ(manager->problems, (std::vector<std::string>{
                                     "b-1.0.talvoplugin：署名が合いません",
                                     "c-1.0.talvoplugin：division by zero",
                                     "d-1.0.talvoplugin：module 'talvo_plugin_d' has no attribute 'register'",
                                     "e-1.0.talvoplugin：half done",
                                 }));
    std::vector<std::string> loaded;
    for (const auto& m : manager->loaded)
        loaded.push_back(m.at("id").get<std::string>() + " " + m.at("version").get<std::string>());
    EXPECT_EQ(loaded, (std::vector<std::string>{"a 1.0", "f 1.10.0", "g 1.0"}));
    // The trace names the package and shows the failing line.
    EXPECT_NE(traces.find("File \"c-1.0.talvoplugin\", line 2"), std::string::npos) << traces;
    // The trace names a package, not a source file, so Python could not look the line up by that
    // name alone; its presence shows that the source was made available to the traceback.
    EXPECT_NE(traces.find("y = 1 / 0"), std::string::npos) << traces;
    EXPECT_NE(traces.find("ZeroDivisionError"), std::string::npos) << traces;
}

TEST_F(PluginHost, MonthWarningsCollectEveryCheckAndTurnAFailureIntoALine) {
    // Three checks come from one plugin and the middle one raises. Its message takes its place in
    // the result, and the third still runs.
    add("a", "1.0",
        "def two(db, year, month, rows, user_codes):\n"
        "    return [f'{year}/{month} one', 'two']\n"
        "def boom(db, year, month, rows, user_codes):\n"
        "    raise RuntimeError('boom')\n"
        "def register(api):\n"
        "    api.add_month_check(two)\n"
        "    api.add_month_check(boom)\n"
        "    api.add_month_check(lambda db, y, m, rows, codes: [str(rows), str(codes)])\n");
    load();
    ::testing::internal::CaptureStderr();
    const auto lines = manager->month_warnings(2026, 12);
    const std::string traces = ::testing::internal::GetCapturedStderr();
    // Without rows and codes in the call, Python receives None for both. The lambda returns them
    // as two strings, hence two "None" lines.
    EXPECT_EQ(lines, (std::vector<std::string>{"2026/12 one", "two", "追加機能の確認ができませんでした（boom）", "None",
                                               "None"}));
    EXPECT_NE(traces.find("RuntimeError: boom"), std::string::npos) << traces;
}

TEST_F(PluginHost, TheHostEnvironmentIsOfferedAndTheInterpreterIsIsolated) {
    // Builds the text that Python's str gives for a list of strings, such as ['/a', '/b'], for
    // comparison with sys.path. This works for paths without quotes or backslashes.
    std::string expected_path = "[";
    for (const auto& p : host::module_path()) {
        expected_path += '\'';
        expected_path += p.string();
        expected_path += "', ";
    }
    // The loop leaves a ", " after the last entry; these two characters go before the bracket
    // closes.
    expected_path.resize(expected_path.size() - 2);
    expected_path += "]";
    // A failed assert inside register turns into a problem line, so an empty problem list means
    // that each of them held. The values can be worked out by hand: 9:05 is 9 * 60 + 5 = 545
    // minutes, and column 28 is 26 + 2, so "AB". The expected path stands in triple quotes because
    // it holds single quotes itself.
    add("env", "1.0",
        "import calendar, html, json, math, secrets, datetime, sys\n"
        "import talvo.logic, talvo.print_html, talvo.ui\n"
        "from openpyxl import Workbook\n"
        "from openpyxl.styles import Alignment, Border, Font, Side\n"
        "from openpyxl.utils import get_column_letter\n"
        "def register(api):\n"
        "    assert sys.flags.ignore_environment and sys.flags.no_user_site, sys.flags\n"
        "    assert str(sys.path) == \"\"\"" +
            expected_path +
            "\"\"\", sys.path\n"
            "    assert talvo.logic.month_range(2026, 2) == ('2026-02-01', '2026-02-28')\n"
            "    assert talvo.logic.to_minutes('9:05') == 545\n"
            "    assert talvo.print_html.escape('<&>') == '&lt;&amp;&gt;'\n"
            "    assert get_column_letter(28) == 'AB' and Workbook().active is not None\n"
            "    api.add_menu(api.info['id'] + ' ' + api.info['version'], None)\n");
    load();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(manager->problems.empty()) << manager->problems.front();
    EXPECT_EQ(labels(), std::vector<std::string>{"env 1.0"});
}

// Japanese desktops put downloads in such folders: the program's own modules and the plugin
// folder under a Japanese name with a space, in the "C" C++ locale the program keeps.
TEST_F(PluginHost, RunsFromAFolderWithAJapaneseNameAndASpace) {
    namespace fs = std::filesystem;
    const fs::path place = dir / "ダウンロード" / "タルボ 版";
    const fs::path own = place / "share" / "talvo" / "python";
    fs::create_directories(own);
    write_bytes(own / "talvo_probe.py", "PLACE = 'タルボ 版'\n");
    // The test means something only in the "C" locale, where a conversion of file names that
    // depends on the locale would break on the Japanese ones.
    ASSERT_EQ(std::locale().name(), "C");
    // The module path is given when the interpreter starts, so this test needs a process in which
    // nothing has started it yet.
    if (Py_IsInitialized()) GTEST_SKIP() << "an earlier test in this process started the interpreter";
    // The empty first argument means no bundled standard library; the second is the share folder,
    // whose "python" subfolder holds the probe module.
    host::detail::start_interpreter(host::detail::module_path({}, own.parent_path()));
    folder = place / "追加機能";
    add("jp", "1.0",
        "import talvo_probe\n"
        "def register(api):\n"
        "    api.add_menu(talvo_probe.PLACE + '|' + talvo_probe.__file__, None)\n");
    load();
    EXPECT_TRUE(manager->problems.empty()) << manager->problems.front();
    // The label joins a constant from the module's source and the module's own path, so both the
    // file's content and its name must have survived as UTF-8.
    EXPECT_EQ(labels(), std::vector<std::string>{"タルボ 版|" + files::utf8_text(own / "talvo_probe.py")});
}

TEST_F(PluginHost, ApiDbReadsByParametersAndWritesOnlyThePluginsOwnTablesAndSettings) {
    db->save_person(PersonKind::User, 1, "0001", "山田　花子", "やまだ");
    // The plugin first does what it may: its own table, its own setting and a read by parameter.
    // It then tries what it may not and notes the first word of each refused statement. The index
    // and the trigger carry the plugin's own prefix but touch `users`, so the name alone must not
    // be enough.
    add("own", "1.0",
        "def register(api):\n"
        "    db = api.db\n"
        "    db.execute(f'CREATE TABLE IF NOT EXISTS {db.table_prefix}t (k TEXT PRIMARY KEY, v INTEGER)')\n"
        "    db.execute(f'INSERT INTO {db.table_prefix}t VALUES (?, ?)', ('a', 1))\n"
        "    db.set_setting('plugin_own_seen', 'yes')\n"
        "    name = db.query_one('SELECT name FROM users WHERE code = ?', ('0001',))['name']\n"
        "    refused = []\n"
        "    for sql in ['DELETE FROM users', \"UPDATE settings SET value = 'x'\", 'DROP TABLE records',\n"
        "                'CREATE TABLE plugin_other_t (x)', 'PRAGMA journal_mode=DELETE',\n"
        "                'CREATE INDEX plugin_own_i ON users (kana)',\n"
        "                'CREATE TRIGGER plugin_own_tr AFTER INSERT ON users BEGIN DELETE FROM users; END']:\n"
        "        try:\n"
        "            db.execute(sql)\n"
        "        except Exception:\n"
        "            refused.append(sql.split()[0])\n"
        "    try:\n"
        "        db.query('DELETE FROM records')\n"
        "    except Exception:\n"
        "        refused.append('query')\n"
        "    try:\n"
        "        db.set_setting('sync_token', 'x')\n"
        "    except ValueError:\n"
        "        refused.append('setting')\n"
        "    api.add_menu(name + ' ' + ' '.join(refused), None)\n");
    load();
    ASSERT_TRUE(manager->problems.empty()) << manager->problems.front();
    // The order follows the attempts, and the three CREATEs are the foreign table, the index and
    // the trigger. A statement that was let through would be missing from the label.
    EXPECT_EQ(labels(),
              std::vector<std::string>{"山田　花子 DELETE UPDATE DROP CREATE PRAGMA CREATE CREATE query setting"});
    // What the plugin wrote is committed: another connection sees it; the office's data is untouched.
    sqlite::Connection other(db->path);
    // A second connection sees committed data only, so finding the row proves that no separate
    // commit by the plugin is needed.
    EXPECT_EQ(other.scalar("SELECT v FROM plugin_own_t WHERE k = 'a'").integer(), 1);
    EXPECT_EQ(other.scalar("SELECT value FROM settings WHERE key = 'plugin_own_seen'").text(), "yes");
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM users").integer(), 1);
    EXPECT_FALSE(conn_of(*db).in_transaction());
}

// What plugin code may do through api.db, case by case. Plugin "probe" sits beside plugin
// "probe_x": ids may hold "_", so a table belongs to the id up to its name's last "_".
TEST_F(PluginHost, TheAuthorizerAllowsOnlyThePluginsOwnTablesIndexesAndSettings) {
    // The program makes this table itself because "probe" loads before "probe_x". Without it, the
    // attempts of "probe" would fail for want of a table, not for want of permission.
    conn_of(*db).execute_script("CREATE TABLE plugin_probe_x_t (a)");
    // Cases of one plugin run in this order and build on each other. ADD COLUMN gives
    // plugin_probe_t a third column, so the later inserts carry three values and cannot fail on
    // the count. By the last "_", plugin_probe_two_words belongs to an id "probe_two", and
    // plugin_probe_x_u to "probe_x", so "probe" may create neither.
    const struct {
        const char* plugin;
        const char* call;  // execute, query or set_setting
        const char* arg;
        bool allowed;
    } cases[] = {
        {"probe", "execute", "CREATE TABLE plugin_probe_t (k TEXT PRIMARY KEY, v INTEGER)", true},
        {"probe", "execute", "INSERT INTO plugin_probe_t VALUES ('a', 1)", true},
        {"probe", "execute", "CREATE INDEX plugin_probe_i ON plugin_probe_t (v)", true},
        {"probe", "execute", "CREATE UNIQUE INDEX IF NOT EXISTS plugin_probe_j ON plugin_probe_t (v, k)", true},
        {"probe", "execute", "REINDEX plugin_probe_i", true},
        {"probe", "execute", "DROP INDEX plugin_probe_j", true},
        {"probe", "execute", "ALTER TABLE plugin_probe_t ADD COLUMN w", true},
        {"probe", "execute", "UPDATE plugin_probe_t SET w = v", true},
        {"probe", "execute", "CREATE INDEX idx_v ON plugin_probe_t (v)", false},
        {"probe", "execute", "CREATE INDEX plugin_probe_k ON users (kana)", false},
        {"probe", "execute", "ALTER TABLE plugin_probe_t RENAME TO records_old", false},
        {"probe", "execute", "ALTER TABLE plugin_probe_t RENAME TO plugin_probe_u", false},
        {"probe", "execute", "INSERT INTO plugin_probe_x_t VALUES (1)", false},
        {"probe", "execute", "DELETE FROM plugin_probe_x_t", false},
        {"probe", "execute", "DROP TABLE plugin_probe_x_t", false},
        {"probe", "execute", "CREATE TABLE plugin_probe_x_u (a)", false},
        {"probe", "execute", "CREATE INDEX plugin_probe_x_i ON plugin_probe_x_t (a)", false},
        {"probe", "execute", "CREATE TABLE plugin_probe_two_words (a)", false},
        {"probe", "execute", "CREATE TABLE plugin_prob_t (a)", false},
        {"probe", "execute", "CREATE TABLE plugin_probe_ (a)", false},
        {"probe", "execute", "CREATE TEMP TABLE plugin_probe_tmp (a)", false},
        {"probe", "execute", "BEGIN", false},
        {"probe", "execute", "SAVEPOINT s", false},
        {"probe", "execute", "COMMIT", false},
        {"probe", "query", "SELECT COUNT(*) AS n FROM plugin_probe_t", true},
        {"probe", "query", "SELECT COUNT(*) AS n FROM users", true},
        {"probe", "query", "INSERT INTO plugin_probe_t VALUES ('b', 2, 2)", false},
        {"probe", "query", "BEGIN", false},
        {"probe", "query", "BEGIN IMMEDIATE", false},
        {"probe", "query", "SAVEPOINT s", false},
        {"probe", "query", "RELEASE s", false},
        {"probe", "query", "ROLLBACK", false},
        {"probe", "set_setting", "plugin_probe_k", true},
        {"probe", "set_setting", "plugin_probe_x_k", false},
        {"probe", "set_setting", "plugin_probe_", false},
        {"probe_x", "execute", "INSERT INTO plugin_probe_x_t VALUES (1)", true},
        {"probe_x", "execute", "CREATE INDEX plugin_probe_x_i ON plugin_probe_x_t (a)", true},
        {"probe_x", "execute", "INSERT INTO plugin_probe_t VALUES ('c', 3, 3)", false},
        {"probe_x", "set_setting", "plugin_probe_x_k", true},
    };
    for (const std::string plugin : {"probe", "probe_x"}) {
        std::string code = "CASES = [\n";
        // The cases become a Python list inside the plugin's source. The arguments stand in double
        // quotes since the SQL uses single ones.
        for (const auto& c : cases)
            if (c.plugin == plugin) code += std::string("    ('") + c.call + "', \"" + c.arg + "\"),\n";
        // Any exception counts as a refusal, so a case expected to be refused should be valid SQL
        // where possible; otherwise a syntax error would pass for one.
        code +=
            "]\n"
            "def register(api):\n"
            "    out = []\n"
            "    for call, arg in CASES:\n"
            "        try:\n"
            "            if call == 'set_setting':\n"
            "                api.db.set_setting(arg, 'v')\n"
            "            else:\n"
            "                getattr(api.db, call)(arg)\n"
            "            out.append('allowed')\n"
            "        except Exception:\n"
            "            out.append('refused')\n"
            "    api.add_menu(' '.join(out), None)\n";
        add(plugin, "1.0", code);
    }
    load();
    ASSERT_TRUE(manager->problems.empty()) << manager->problems.front();
    ASSERT_EQ(labels().size(), 2u);
    // Packages load in name order and "-" sorts before "_", so the file of "probe" comes first and
    // the first label is its own. Splitting at the spaces gives one outcome per case.
    std::map<std::string, std::vector<std::string>> seen;
    seen["probe"] = text::split(labels()[0], " ");
    seen["probe_x"] = text::split(labels()[1], " ");
    // One counter per plugin pairs a plugin's n-th case with its n-th outcome, wherever the cases
    // stand in the shared table.
    std::map<std::string, std::size_t> next;
    for (const auto& c : cases) {
        const auto& outcomes = seen[c.plugin];
        const std::size_t i = next[c.plugin]++;
        // A short label must stop the test here, before the index below runs past the end.
        ASSERT_LT(i, outcomes.size());
        EXPECT_EQ(outcomes[i], c.allowed ? "allowed" : "refused") << c.plugin << ": " << c.call << " " << c.arg;
    }
    // What was refused left nothing behind.
    EXPECT_EQ(conn_of(*db).scalar("SELECT COUNT(*) FROM plugin_probe_x_t").integer(), 1);
    EXPECT_EQ(conn_of(*db).scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'plugin_probe_x_u'").integer(), 0);
    EXPECT_FALSE(conn_of(*db).in_transaction());
}

// A plugin cannot hold the office's file: its BEGIN is refused, another connection can write
// after its call, and the program's own writes after it reach the file.
TEST_F(PluginHost, APluginCannotLeaveATransactionOpen) {
    // The attempts go through query, the reading call, since a BEGIN returns no rows and changes
    // no table and could slip past a check for writes.
    add("tx", "1.0",
        "def check(db, year, month, rows, codes):\n"
        "    out = []\n"
        "    for sql in ['BEGIN IMMEDIATE', 'BEGIN', 'SAVEPOINT s']:\n"
        "        try:\n"
        "            db.query(sql)\n"
        "            out.append('opened')\n"
        "        except Exception:\n"
        "            out.append('refused')\n"
        "    return out\n"
        "def register(api):\n"
        "    api.add_month_check(check)\n");
    load();
    EXPECT_EQ(manager->month_warnings(2026, 4), (std::vector<std::string>{"refused", "refused", "refused"}));
    EXPECT_FALSE(conn_of(*db).in_transaction());
    // The short timeout makes a held lock show up as an error after 200 ms instead of a long wait.
    sqlite::Connection other(db->path, {.busy_timeout_ms = 200});
    EXPECT_NO_THROW(other.execute_script("CREATE TABLE peer (x); INSERT INTO peer VALUES (1)"));
    // If the plugin had left a transaction open, this write would join it and stay invisible to
    // the other connection.
    db->set_setting("after_plugin", "yes");
    EXPECT_EQ(other.scalar("SELECT value FROM settings WHERE key = 'after_plugin'").text(), "yes");
}

// Whatever leaves a transaction open during a plugin's call (here a hook standing in for a
// path the authorizer does not know), it is rolled back when the call ends, and said.
TEST_F(PluginHost, ATransactionLeftOpenByAPluginCallIsRolledBackAndSaid) {
    // The interpreter has to run before pybind11 may import anything, and no manager has been
    // loaded yet to start it.
    host::start_interpreter();
    // A name in builtins is visible to plugin code without an import, so the hook needs no support
    // from the plugin API.
    auto builtins = pybind11::module_::import("builtins");
    // The hook works on the program's own connection and bypasses api.db, so the authorizer's
    // refusal cannot end the attempt early.
    builtins.attr("leave_open") =
        pybind11::cpp_function([this] { conn_of(*db).execute_script("BEGIN IMMEDIATE; CREATE TABLE left_open (x)"); });
    // The plugin calls the hook from each of the three places tried below: register, a month check
    // and a menu callback.
    add("hold", "1.0",
        "def check(db, year, month, rows, codes):\n"
        "    leave_open()\n"
        "    return []\n"
        "def register(api):\n"
        "    api.add_month_check(check)\n"
        "    api.add_menu('hold', lambda app: leave_open())\n"
        "    leave_open()\n");
    sqlite::Connection other(db->path, {.busy_timeout_ms = 200});
    // The statements take the write lock, so they fail while the program's connection holds it. IF
    // NOT EXISTS lets the helper run once for each call.
    const auto other_can_write = [&] {
        try {
            other.execute_script("CREATE TABLE IF NOT EXISTS peer (x); INSERT INTO peer VALUES (1)");
            return true;
        } catch (const sqlite::Error&) {
            return false;
        }
    };
    // The order matters: the first entry builds the window whose manager the other two use.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"register", [&] { make_menu_with_plugins(); }},
        {"month check", [&] { menu_manager().month_warnings(2026, 4); }},
        {"menu callback", [&] { menu_manager().menus.at(0).callback(*menu); }},
    };
    for (const auto& [name, call] : calls) {
        ::testing::internal::CaptureStderr();
        call();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(conn_of(*db).in_transaction()) << name;
        EXPECT_TRUE(other_can_write()) << name;
        EXPECT_NE(said.find("追加機能「hold」: 閉じられていない書き込み（トランザクション）を取り消しました"),
                  std::string::npos)
            << name << ": " << said;
        // The table must vanish with the rollback. It also has to be gone for the next round,
        // where the hook creates it again under the same name.
        EXPECT_EQ(conn_of(*db).scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'left_open'").integer(), 0)
            << name;
    }
    // A rollback is reported on standard error only; the plugin still counts as loaded without a
    // problem.
    EXPECT_TRUE(menu_manager().problems.empty());
    // The hook captures this test object, while builtins lives as long as the interpreter, so the
    // name must go before the test ends.
    builtins.attr("__delattr__")("leave_open");
}

TEST_F(PluginHost, TheMainWindowShowsThePluginButtonOnlyWithMenusAndACallbackErrorBecomesAWarning) {
    // Reads the captions inside the output group of the current window. `menu` is looked up at
    // each call, so the helper also works after the window has been replaced.
    auto output_buttons = [this] {
        std::vector<QString> out;
        for (auto* g : menu->findChildren<QGroupBox*>())
            if (g->title() == QStringLiteral("出力・印刷"))
                for (auto* b : g->findChildren<QPushButton*>()) out.push_back(b->text());
        return out;
    };
    // A plugin with a month check but no menu gives nothing to open, so the group keeps its two
    // built-in buttons.
    add("quiet", "1.0", "def register(api):\n    api.add_month_check(lambda *a: [])\n");
    make_menu_with_plugins();
    EXPECT_EQ(output_buttons().size(), 2u);
    menu.reset();

    // `fail` shows a message before it divides by zero, which proves that the callback received a
    // usable window and that the error came from inside it.
    add("loud", "1.0",
        "import talvo.ui as ui\n"
        "def fail(app):\n"
        "    ui.info(app, 'opened')\n"
        "    return 1 / 0\n"
        "def register(api):\n"
        "    api.add_menu('壊れた帳票', fail)\n");
    add("loud2", "1.0",
        "import talvo.ui as ui\ndef register(api):\n    api.add_menu('よい帳票', lambda app: ui.info(app, 'ok'))\n");
    make_menu_with_plugins();
    EXPECT_EQ(output_buttons(),
              (std::vector<QString>{QStringLiteral("カレンダー（利用者・ヘルパー）"), QStringLiteral("派遣台帳"),
                                    QStringLiteral("帳票・集計（追加機能）")}));
    ::testing::internal::CaptureStderr();
    click(menu.get(), QStringLiteral("帳票・集計（追加機能）"));
    auto* win = menu->findChild<ui::PluginMenuWin*>();
    ASSERT_NE(win, nullptr);
    click(win, QStringLiteral("壊れた帳票"));
    const std::string trace = ::testing::internal::GetCapturedStderr();
    // Two messages are expected in this order: the plugin's own, then the warning made from its
    // exception.
    ASSERT_EQ(prompter->shown.size(), 2u);
    EXPECT_EQ(prompter->shown[0].text, QStringLiteral("opened"));
    EXPECT_EQ(prompter->shown[1].kind, "warn");
    EXPECT_EQ(prompter->shown[1].text, QStringLiteral("追加機能「loud」でエラーが起きました。\n\ndivision by zero"));
    // Counting from the import, the division stands on the fourth line of the plugin's source.
    EXPECT_NE(trace.find("line 4, in fail"), std::string::npos) << trace;
    // The program goes on: another entry still runs.
    flush_deletes();
    // Pending deletions have just been carried out, so the search below cannot return a window
    // that was waiting for its end.
    click(menu.get(), QStringLiteral("帳票・集計（追加機能）"));
    click(menu->findChild<ui::PluginMenuWin*>(), QStringLiteral("よい帳票"));
    EXPECT_EQ(prompter->shown.back().text, QStringLiteral("ok"));
}

// What the manager refused reaches the clerk in the plugin menu window, not only standard error.
TEST_F(PluginHost, RefusedPackagesAreNamedInThePluginMenuWindow) {
    add("a", "1.0", menu_plugin("A"));
    add("b", "1.0", menu_plugin("B"), other_key());
    // This package is built by hand to ask for program version 9.0. Its signature is valid, so the
    // version requirement is the reason for the refusal.
    write_bytes(folder / "c-1.0.talvoplugin",
                make_package(manifest_of("c", "1.0", "9.0"), menu_plugin("C"), maker_key().private_pem));
    write_bytes(folder / "d-1.0.talvoplugin", "copied halfway");
    ::testing::internal::CaptureStderr();
    make_menu_with_plugins();
    ::testing::internal::GetCapturedStderr();
    click(menu.get(), QStringLiteral("帳票・集計（追加機能）"));
    auto* win = menu->findChild<ui::PluginMenuWin*>();
    ASSERT_NE(win, nullptr);
    // The label is found by its object name, so renaming it in the window breaks this test even if
    // the text stays the same.
    auto* list = win->findChild<QLabel*>(QStringLiteral("plugin_problems"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->text(), QStringLiteral("・b-1.0.talvoplugin：署名が合いません\n"
                                           "・c-1.0.talvoplugin：Talvo 9.0 以降が必要です\n"
                                           "・d-1.0.talvoplugin：ファイルの形が正しくありません"));
    // The refusals do not cost the working plugin its place: "A" has its button in the same
    // window.
    EXPECT_NE(button(win, QStringLiteral("A")), nullptr);
}

TEST_F(PluginHost, ABuildWithoutAWebAddressLoadsThePluginFolderAndAsksNothing) {
    // The test depends on the build: with a web address set, the plain load_all could start a
    // catalogue request.
    ASSERT_STREQ(DEFAULT_WEB_URL, "");
    const char* before = std::getenv("APPDATA");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved = before ? before : "";
    ::setenv("APPDATA", dir.path().c_str(), 1);
    // The plugin built with the program carries the built-in key.
    std::filesystem::create_directories(dir / "Talvo" / "plugins");
    std::filesystem::copy_file(std::filesystem::path(TALVO_BUILT_PLUGINS_DIR) / "service_hours-1.0.0.talvoplugin",
                               dir / "Talvo" / "plugins" / "service_hours-1.0.0.talvoplugin");
    Manager m(*db);
    // Without arguments the folder comes from APPDATA and the key is the built-in one, so the
    // copied package must be signed to match that key.
    m.load_all();
    // A variable that was unset before is removed again rather than left empty, since the two can
    // mean different things to later tests.
    if (before)
        ::setenv("APPDATA", saved.c_str(), 1);
    else
        ::unsetenv("APPDATA");
    EXPECT_EQ(m.menus.size(), 1u);
    EXPECT_FALSE(m.catalogue_running());
}

TEST_F(PluginHost, TheCatalogueRunsInTheBackgroundAndANewPluginAppearsWhenItsDownloadEnds) {
    // Service, server and loop are declared in the order in which they depend on each other, so
    // destruction ends the loop first, while the handlers' data still exists.
    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    service.attach(server);
    LoopbackServer loop{server};
    // Publishes a package on the service and returns its catalogue entry. The hash is taken from
    // the very bytes that are served, so a download that arrives intact passes the comparison.
    const auto offer = [&](const std::string& id, const std::string& version, const std::string& code) {
        const std::string bytes = package(id, version, code);
        service.add_file(package_file_name(id, version), bytes);
        return nlohmann::ordered_json{{"id", id},
                                      {"version", version},
                                      {"url", loop.url() + "/files/" + package_file_name(id, version)},
                                      {"sha256", crypto::hex(crypto::sha256(bytes))}};
    };
    add("old", "1.0", menu_plugin("old 1.0"));
    service.set_reply(
        "/plugin_list.php",
        {{"plugins", {offer("old", "2.0", menu_plugin("old 2.0")), offer("fresh", "1.0", menu_plugin("fresh"))}}});
    make_menu_with_plugins();
    int added = 0;
    // The window has its own reaction to new menus. The wrapper counts and then calls it, so the
    // window behaves as it would without the test.
    auto previous = menu->plugin_mgr->menus_added;
    menu->plugin_mgr->menus_added = [&] {
        ++added;
        previous();
    };
    menu_manager().start_catalogue(folder, loop.url(), "machine", maker_key().public_pem);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Events are processed while waiting so that work queued for this thread can run; the deadline
    // keeps a stuck download from hanging the test.
    while (menu_manager().catalogue_running() && std::chrono::steady_clock::now() < until)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The result may already have been taken while events were processed. The count of one below
    // shows that the menus are announced once either way.
    menu_manager().take_catalogue_result();
    service.release();

    EXPECT_EQ(added, 1);
    std::vector<std::string> now;
    for (const auto& m : menu->plugin_mgr->menus) now.push_back(m.label);
    // The newer "old" waits for the next start; "fresh" runs now.
    EXPECT_EQ(now, (std::vector<std::string>{"old 1.0", "fresh"}));
    EXPECT_TRUE(menu_manager().problems.empty());
    // On disk the newer package has replaced the older one, although the running program keeps the
    // code it loaded from 1.0.
    EXPECT_TRUE(std::filesystem::exists(folder / "old-2.0.talvoplugin"));
    EXPECT_FALSE(std::filesystem::exists(folder / "old-1.0.talvoplugin"));
    EXPECT_NE(button(menu.get(), QStringLiteral("帳票・集計（追加機能）")), nullptr);

    // A failed installation is one problem line.
    service.set_reply("/plugin_list.php",
                      {{"plugins", {{{"id", "../x"}, {"version", "1"}, {"url", ""}, {"sha256", ""}}}}});
    // This manager has loaded nothing, so its problem list can hold only what the catalogue adds.
    // The id "../x" would lead out of the plugin folder if it became a file name. The loop shares
    // the earlier deadline, so both downloads together have twenty seconds.
    Manager again(*db);
    again.start_catalogue(folder, loop.url(), "machine", maker_key().public_pem);
    while (again.catalogue_running() && std::chrono::steady_clock::now() < until)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    again.take_catalogue_result();
    EXPECT_EQ(again.problems,
              std::vector<std::string>{"追加機能のダウンロード：../x：追加機能の名前か版の書き方が正しくありません"});
}

// A web service that takes every request and answers none until released (or half a minute has
// passed): whatever asks it stays in flight.
class HeldService {
public:
    HeldService() {
        // Notes the path, wakes a waiting test and then blocks. Waiting on the condition variable
        // gives the mutex up, so several requests can be held at the same time.
        const auto hold = [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            arrived_.insert(req.path);
            cv_.notify_all();
            cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
            // The count rises only after the hold has ended, so zero means that no request has
            // been answered yet.
            ++answered_;
            res.set_content("{}", "application/json");
        };
        server_.Get(".*", hold);
        server_.Post(".*", hold);
        // The server starts listening here, after both handlers are in place, so no early request
        // can miss them. This is why the loop is an optional and not built with the other members.
        loop_.emplace(server_);
    }
    ~HeldService() { release(); }  // before the server stops, which waits for its handlers

    std::string url() const { return loop_->url(); }
    // Waits until a request for each path is being held.
    bool wait_for(const std::set<std::string>& paths) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            // std::includes needs sorted ranges, which sets provide. Further paths may have
            // arrived too; those asked for must be among them.
            return std::includes(arrived_.begin(), arrived_.end(), paths.begin(), paths.end());
        });
    }
    int answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    void release() {
        // The flag changes under the lock, so a handler between its check and its wait cannot miss
        // the wake-up.
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    // Guards the set, the flag and the counter, which the server's threads and the test share.
    // Members are destroyed in reverse order, so these outlive the loop and the server whose
    // handlers use them.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::string> arrived_;
    bool released_ = false;
    int answered_ = 0;
    httplib::Server server_;
    std::optional<LoopbackServer> loop_;
};

// Linux keeps one entry per thread of the process in this folder, so counting entries also covers
// threads that the test has no handle to.
std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST_F(PluginHost, ClosingTheProgramAbortsASyncAPairingAndACatalogueDownloadAndEndsEveryThread) {
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    HeldService held;
    // Address and token are stored before the window exists, so the sync finds both when it
    // starts.
    db->set_setting("web_url", held.url());
    db->set_setting("sync_token", "token-of-an-earlier-version");
    make_menu_with_plugins();
    // Taken with the window and the service already up, so what is above this number later comes
    // from the work started below.
    const std::size_t idle = threads_of_this_process();

    menu->sync->start_sync();
    menu->sync->sync_now();
    menu_manager().start_catalogue(folder, held.url(), "machine", maker_key().public_pem);
    // The pairing window needs the web window as its parent, and the opener returns a general
    // type; the cast checks that it really gave a WebWin.
    auto* web = dynamic_cast<ui::WebWin*>(menu->openers.at("web")());
    ASSERT_NE(web, nullptr);
    auto* pairing = ui::open_child<ui::PairWin>(*menu, web);
    retype(pairing->login_id, QStringLiteral("office01"));
    retype(pairing->password, QStringLiteral("secret-1"));
    retype(pairing->confirm, QStringLiteral("secret-1"));
    pairing->go();
    ASSERT_TRUE(pairing->connecting());
    // Without this wait the close could come before the requests were sent, and the test would
    // pass without having aborted anything.
    ASSERT_TRUE(held.wait_for({"/api_sync.php", "/api_pair.php", "/plugin_list.php"}));

    // The service still holds all three: only an abort lets the close return before it answers.
    menu->close();
    menu.reset();
    flush_deletes();
    // The handlers hold for up to thirty seconds, so a close that waited for a reply would find at
    // least one answered by now.
    EXPECT_EQ(held.answered(), 0) << "the close waited for the service";
    // A joined thread leaves the process's list a moment after the join returned.
    for (int i = 0; i < 100 && threads_of_this_process() != idle; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows up to a second, 100 rounds of 10 ms, for the count to settle, so a
    // difference here is a thread that really stayed.
    EXPECT_EQ(threads_of_this_process(), idle) << "a thread outlived the main window";
    ::unsetenv("XDG_CONFIG_HOME");
}

// The portable bundle's standard library is taken only where the bundle holds one; a build
// without it falls back to the distribution's, which must be a real standard library.
TEST(ModulePath, TheBundledStandardLibraryIsUsedOnlyWhereTheBundleHoldsIt) {
    namespace fs = std::filesystem;
    TempDir tmp;
    // An empty bundle path asks for the distribution's library. The result is three folders: the
    // standard library, its compiled modules and the program's own Python folder.
    const auto system = host::detail::module_path({}, tmp / "share");
    ASSERT_EQ(system.size(), 3u);
    // A folder of the right name is not enough; os.py is a file that a real standard library has.
    EXPECT_TRUE(fs::is_regular_file(system[0] / "os.py")) << system[0];
    EXPECT_TRUE(fs::is_directory(system[1])) << system[1];

    fs::create_directories(tmp / "bundle");
    // The bundle folder exists but holds no library, so the result must equal the one without a
    // bundle.
    EXPECT_EQ(host::detail::module_path(tmp / "bundle", tmp / "share"), system);

    // The folder is left empty, which shows that its presence inside the bundle decides the
    // choice, not its content.
    fs::create_directories(tmp / "bundle" / "python3.11");
    fs::create_directories(tmp / "share" / "python");
    const fs::path bundled = tmp / "bundle" / "python3.11";
    // The first two entries move into the bundle together, so the library and its compiled modules
    // cannot come from different installations. The program's own modules still come from the
    // share folder.
    EXPECT_EQ(host::detail::module_path(tmp / "bundle", tmp / "share"),
              (std::vector<fs::path>{bundled, bundled / "lib-dynload", tmp / "share" / "python"}));
}

}  // namespace
}  // namespace talvo::testing
