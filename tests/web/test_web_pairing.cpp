// Pairing with the web service: what is sent, what is stored and how the token is kept.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "another_user.h"
#include "loopback_server.h"
#include "standin/standin.h"
#include "talvo/platform/platform.h"
#include "talvo/store/connection.h"
#include "talvo/support/build_info.h"
#include "talvo/web/pairing.h"
#include "talvo/web/service.h"
#include "test_support.h"

namespace talvo {
namespace {

using standin::Json;

// Pairs against a service that runs inside the test process and is reached over loopback HTTP. The
// tests look at both ends: the settings in the local database and the tokens table in the
// service's own database.
class Pairing : public testing::DbTest {
protected:
    void SetUp() override {
        // Comes before the base class's set-up, so that this already runs with the config folder
        // of user-a.
        become("user-a");
        DbTest::SetUp();
        d().set_setting("web_url", loop.url());
    }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    // The destructor body runs before any member is destroyed, so service is released while loop
    // and server still exist.
    ~Pairing() override { service.release(); }

    // Another user account: another config folder, so another protection key.
    void become(const std::string& user) { ::setenv("XDG_CONFIG_HOME", (dir / user).string().c_str(), 1); }

    // The marker tells a setting that is absent from one that is stored empty.
    std::string setting(const std::string& key) { return d().get_setting(key).value_or("<none>"); }

    // The message and code of the SyncError that pairing raises.
    std::pair<std::string, std::string> pair_failure(const std::string& mode, const std::string& login,
                                                     const std::string& password) {
        try {
            pair(d(), mode, login, password);
        } catch (const SyncError& e) {
            return {e.what(), e.code()};
        }
        ADD_FAILURE() << "no SyncError";
        return {};
    }

    // The request code and label the service keeps for the newest token.
    std::pair<std::string, std::string> service_saw() {
        sqlite::Connection web(service.database_file());
        const auto row = web.query_one("SELECT request_code, label FROM tokens ORDER BY rowid DESC LIMIT 1");
        return row ? std::make_pair(row->text("request_code"), row->text("label")) : std::make_pair("", "");
    }

    // Opened in binary mode so that the search for the token sees the bytes exactly as stored.
    static std::string file_bytes(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    // Used for its side effect. Members are initialised in the order of declaration, so the routes
    // are attached before loop takes the server; this line has to stay between the two.
    bool attached = (service.attach(server), true);
    testing::LoopbackServer loop{server};
};

TEST_F(Pairing, StoresItsSettingsInOneCommitWithTheTokenNeverInTheClear) {
    int commits = 0;
    sqlite3_commit_hook(
        conn_of(d()).handle(),
        [](void* n) {
            // Returning 0 lets the commit go ahead; any other value would turn it into a rollback.
            ++*static_cast<int*>(n);
            return 0;
        },
        &commits);
    const Json reply = pair(d(), "create", "office", "pw", "事務所PC");
    // Removed at once, so that commits made during the checks below are not counted and the hook
    // does not outlive its counter.
    sqlite3_commit_hook(conn_of(d()).handle(), nullptr, nullptr);
    EXPECT_EQ(commits, 1);

    const std::string token = reply["token"];
    // A new pairing starts at revision 0 and asks for a full run.
    EXPECT_EQ(setting("sync_rev"), "0");
    EXPECT_EQ(setting("sync_needs_full"), "1");
    EXPECT_EQ(setting("sync_login_id"), "office");
    EXPECT_TRUE(is_paired(d()));
    EXPECT_EQ(paired_token(d()), token);
    EXPECT_EQ(setting("sync_token").find(token), std::string::npos);
    // In WAL mode a fresh commit may still stand in the log alone, so both files are searched for
    // the token.
    for (const char* file : {"talvo.db", "talvo.db-wal"})
        EXPECT_EQ(file_bytes(dir / file).find(token), std::string::npos) << file;

    // The service learns a stable code for this machine, never the machine's own identifier.
    const auto [code, label] = service_saw();
    EXPECT_EQ(label, "事務所PC");
    EXPECT_EQ(code.size(), 64u);
    const std::string raw = platform::machine_id();
    // find("") matches at position 0, so an empty identifier would make the check fail.
    if (!raw.empty()) {
        EXPECT_EQ(code.find(raw), std::string::npos);
    }
    // Pairing again by login gives the same code as create did. Without a label the computer's
    // name is sent, or "PC" if it has none.
    pair(d(), "login", "office", "pw");
    EXPECT_EQ(service_saw().first, code);
    EXPECT_EQ(service_saw().second, platform::computer_name().empty() ? "PC" : platform::computer_name());
}

TEST_F(Pairing, AFailedPairingRaisesTheServicesWordsAndChangesNothing) {
    pair(d(), "create", "office", "pw");
    const std::string before = setting("sync_token");
    // A successful pairing would write 0 here, so the 12 shows below that the failed ones left the
    // revision alone.
    d().set_setting("sync_rev", "12");

    EXPECT_EQ(pair_failure("login", "office", "wrong"),
              std::make_pair(std::string("ログインIDかパスワードが違います。"), std::string("BAD_LOGIN")));
    EXPECT_EQ(pair_failure("create", "office", "pw"),
              std::make_pair(std::string("このログインIDはすでに使われています。"), std::string("LOGIN_TAKEN")));
    // A reply with status 200 and ok that carries no token cannot be used. The error then has the
    // local text and an empty code, since the service reported no error of its own.
    service.fail_next("/api_pair.php", {200, R"({"ok":true})"});
    EXPECT_EQ(pair_failure("login", "office", "pw"), std::make_pair(std::string(MSG_UNREADABLE), std::string()));

    EXPECT_EQ(setting("sync_token"), before);
    EXPECT_EQ(setting("sync_rev"), "12");
    EXPECT_TRUE(is_paired(d()));
}

TEST_F(Pairing, ADatabaseOpenedByAnotherUserOffersPairingAgain) {
    pair(d(), "create", "office", "pw");

    testing::act_as_another_user(d(), dir / "user-b");
    // The token is still stored, but this user cannot open it, so the database counts as not
    // paired.
    EXPECT_FALSE(is_paired(d()));
    EXPECT_EQ(paired_token(d()), std::nullopt);
    pair(d(), "login", "office", "pw");
    EXPECT_TRUE(is_paired(d()));
#ifndef _WIN32  // a test runs as one Windows account
    // Pairing as user-b replaced the stored token, so the first user finds one that does not open
    // for them either.
    testing::act_as_another_user(d(), dir / "user-a");
    EXPECT_FALSE(is_paired(d())) << "the token stored by the other user opened here";
#endif
}

TEST_F(Pairing, APlainTokenOfAnEarlierVersionIsReadAndStoredProtected) {
    d().set_setting("sync_token", "plainToken_1");
    // This call itself rewrites the plain token in protected form, which the next lines check; the
    // token read back is unchanged.
    EXPECT_TRUE(is_paired(d()));
    EXPECT_NE(setting("sync_token").find("protected:"), std::string::npos);
    EXPECT_EQ(setting("sync_token").find("plainToken_1"), std::string::npos);
    EXPECT_EQ(paired_token(d()), "plainToken_1");
}

TEST_F(Pairing, UnpairingForgetsThePairingButKeepsTheLoginId) {
    pair(d(), "create", "office", "pw");
    d().set_setting("sync_last_ok", "2026-01-01 00:00:00");
    d().set_setting("sync_last_error", "x");
    unpair(d());
    EXPECT_FALSE(is_paired(d()));
    // The settings are removed, not emptied: setting() gives its marker just for absent ones.
    for (const char* key : {"sync_token", "sync_rev", "sync_needs_full", "sync_last_ok", "sync_last_error"})
        EXPECT_EQ(setting(key), "<none>") << key;
    EXPECT_EQ(setting("sync_login_id"), "office");
}

}  // namespace
}  // namespace talvo
