#include <gtest/gtest.h>

#include "deep_json.h"
#include "loopback_server.h"
#include "standin/standin.h"
#include "talvo/support/build_info.h"
#include "talvo/support/http.h"
#include "test_support.h"

namespace talvo::standin {
namespace {

using namespace std::chrono_literals;
using talvo::testing::LoopbackServer;

// The body is null when the reply was not readable JSON, so a comparison with an expected value
// fails instead of the parse.
struct Reply {
    long status;
    Json body;
};

class StandinService : public ::testing::Test {
protected:
    // A destructor body runs before the members are destroyed, so held replies are let go while
    // the server and the service still exist.
    ~StandinService() override { service.release(); }

    // The body is taken by value because the app key is written into it, replacing one already
    // there. It must be a JSON object for that; a test of another kind of body calls the client
    // directly.
    Reply post(const std::string& path, Json body, const std::string& appkey = APP_KEY) {
        body["appkey"] = appkey;
        const auto r = client.post_json(loop.url() + path, body);
        return {r.status, http::parse_json(r.body).value_or(Json())};
    }
    std::string pair(const std::string& mode, const std::string& login, const std::string& password) {
        const Reply r = post("/api_pair.php", Json{{"mode", mode},
                                                   {"request_code", "c0ffee"},
                                                   {"login_id", login},
                                                   {"password", password},
                                                   {"label", "PC"}});
        // EXPECT, not ASSERT: ASSERT returns without a value and cannot be used in a function that
        // returns a string.
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body.value("token", "");
    }
    // since is the last revision the caller has seen; the reply brings web changes after it. Only
    // the shifts, the token, the revision and the full-replace flag vary between tests.
    Reply sync(const std::string& token, std::int64_t since, Json shifts, bool full = false) {
        return post("/api_sync.php", Json{{"persons", {{"users", {"UAAAAAAA"}}, {"helpers", {"HAAAAAAA"}}}},
                                          {"types", {"身1"}},
                                          {"roster_key", "k"},
                                          {"shifts", std::move(shifts)},
                                          {"plans", Json::array()},
                                          {"full_replace", full},
                                          {"token", token},
                                          {"since_rev", since}});
    }
    // Edits of one shift differ in edited_at, which decides between office and web, and in start,
    // which shows whose version was kept.
    static Json shift(const std::string& uid, const std::string& edited_at, const std::string& start = "09:00") {
        return Json{{"uid", uid},
                    {"deleted", false},
                    {"date", "2026-12-07"},
                    {"user_pid", "UAAAAAAA"},
                    {"helper_pid", "HAAAAAAA"},
                    {"start", start},
                    {"end", "10:00"},
                    {"service_type", "身1"},
                    {"note", ""},
                    {"edited_at", edited_at}};
    }
    // Every text the stand-in keeps, in its tables and its request log.
    std::string stored_text() {
        // Opens the service's database file a second time, so the search covers what was really
        // written and not what the service chooses to report.
        sqlite::Connection c(service.database_file());
        std::string all;
        for (const char* table : {"accounts", "tokens", "items", "request_log"})
            for (const auto& row : c.query(std::string("SELECT * FROM ") + table))
                for (const auto& v : row.values()) all += v.text() + "\n";
        return all;
    }

    talvo::testing::TempDir dir;
    Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    // Members are initialised in this order, so the comma expression attaches the service to the
    // server before the loopback server is built on it. Destruction runs the other way: client and
    // loop go first, the folder with the database last.
    bool attached = (service.attach(server), true);
    LoopbackServer loop{server};
    http::Client client;
};

TEST_F(StandinService, PairingMakesAccountsAndTokensAndKeepsNoSecretInTheClear) {
    const std::string first = pair("create", "office1", "pass-word-1");
    EXPECT_EQ(first.size(), 43u);

    // A taken login is refused even though this request has another password and no request code
    // or label.
    const Reply taken = post("/api_pair.php", Json{{"mode", "create"}, {"login_id", "office1"}, {"password", "x"}});
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.body,
              (Json{{"ok", false}, {"error", "このログインIDはすでに使われています。"}, {"code", "LOGIN_TAKEN"}}));
    const Reply wrong =
        post("/api_pair.php", Json{{"mode", "login"}, {"login_id", "office1"}, {"password", "pass-word-2"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body["code"], "BAD_LOGIN");
    // An unknown login gets the same code as a wrong password, so the code does not tell whether
    // an account exists.
    const Reply unknown = post("/api_pair.php", Json{{"mode", "login"}, {"login_id", "nobody"}, {"password", "p"}});
    EXPECT_EQ(unknown.body["code"], "BAD_LOGIN");
    // office2 is still free, so the refusal comes from the missing password and not from the
    // login.
    EXPECT_EQ(post("/api_pair.php", Json{{"mode", "create"}, {"login_id", "office2"}}).body["code"], "BAD_REQUEST");

    // Pairing again adds a token and leaves the earlier one valid.
    const std::string second = pair("login", "office1", "pass-word-1");
    EXPECT_NE(second, first);
    // Both tokens work.
    EXPECT_EQ(sync(first, 0, Json::array()).body["ok"], true);
    EXPECT_EQ(sync(second, 0, Json::array()).body["ok"], true);

    // Read after the syncs, so the request log has had the chance to record requests that carried
    // the password and both tokens.
    const std::string kept = stored_text();
    for (const std::string& secret : {std::string("pass-word-1"), first, second})
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
}

TEST_F(StandinService, RefusesAWrongAppKeyAnUnreadableBodyAndAnUnknownToken) {
    const Reply key = post("/api_pair.php", Json{{"mode", "create"}, {"login_id", "a"}, {"password", "b"}}, "other");
    EXPECT_EQ(key.status, 403);
    EXPECT_EQ(key.body["code"], "BAD_APPKEY");
    // A JSON string parses well but is no object, which must count as an unreadable request.
    const auto raw = client.post_json(loop.url() + "/api_sync.php", Json("not an object"));
    EXPECT_EQ(raw.status, 400);
    EXPECT_EQ(http::parse_json(raw.body)->at("code"), "BAD_REQUEST");
    const Reply token = sync("no-such-token", 0, Json::array());
    EXPECT_EQ(token.status, 401);
    EXPECT_EQ(token.body["code"], "BAD_TOKEN");
}

TEST_F(StandinService, ABodyNestedTooDeepIsAnUnreadableRequest) {
    httplib::Client raw("127.0.0.1", loop.port());
    for (const char* path : {"/api_sync.php", "/api_pair.php", "/web_login.php"}) {
        const auto r =
            raw.Post(path, R"({"appkey":"k","x":)" + talvo::testing::nested_arrays() + "}", "application/json");
        // Without a reply there is nothing to dereference on the next line, so the test has to
        // stop here.
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path;
    }
    EXPECT_FALSE(pair("create", "office1", "pass-word-1").empty()) << "the service still answers";
}

TEST_F(StandinService, SyncKeepsRevisionsPerAccountAndRejectsOfficeChangesOlderThanTheWebs) {
    const std::string a = pair("create", "a", "pw-a");
    const std::string b = pair("create", "b", "pw-b");

    Reply r = sync(a, 0, Json{shift("s1", "2026-12-01 10:00:00")});
    EXPECT_EQ(r.body["rev"], 1);
    EXPECT_EQ(r.body["shifts"], Json::array());  // the office's own change does not come back
    EXPECT_EQ(r.body["rejected"], Json::array());

    // The web moves the shift at 11:00, after the office's 10:00 edit, which takes account a to
    // revision 2. Account b must see none of it.
    Json phone = shift("s1", "2026-12-01 11:00:00", "13:00");
    EXPECT_EQ(service.web_edit("a", "shift", phone), 2);
    EXPECT_EQ(sync(b, 0, Json::array()).body["shifts"], Json::array());

    // The 10:30 edit is older than the web's 11:00 one: it is rejected by uid, the web's version
    // comes back because its revision 2 is above 1, and the revision does not rise.
    r = sync(a, 1, Json{shift("s1", "2026-12-01 10:30:00", "15:00")});
    EXPECT_EQ(r.body["rejected"], Json{"s1"});
    EXPECT_EQ(r.body["shifts"], Json{phone});
    EXPECT_EQ(r.body["rev"], 2);
    EXPECT_EQ(service.objects("a", "shift").at("s1")["start"], "13:00");

    // 12:00 beats 11:00, so s1 is taken as revision 3. The entry without a uid is reported under
    // problems, not rejected, and does not hold up the good one.
    r = sync(a, 2, Json{shift("s1", "2026-12-01 12:00:00", "16:00"), Json{{"deleted", false}}});
    EXPECT_EQ(r.body["rejected"], Json::array());
    EXPECT_EQ(r.body["rev"], 3);
    EXPECT_EQ(r.body["problems"].size(), 1u);
    // A deletion needs no more than these three fields and is stored as sent, in place of the full
    // shift.
    const Json gone{{"uid", "s1"}, {"deleted", true}, {"edited_at", "2026-12-01 13:00:00"}};
    r = sync(a, 3, Json{gone});
    EXPECT_EQ(service.objects("a", "shift").at("s1"), gone);
    EXPECT_EQ(service.revision("a"), 4);
    EXPECT_EQ(service.revision("b"), 0);
    // A pull with nothing new keeps the revision.
    EXPECT_EQ(sync(a, 4, Json::array()).body["rev"], 4);
}

TEST_F(StandinService, FullReplaceRebuildsFromWhatWasSent) {
    const std::string a = pair("create", "a", "pw-a");
    sync(a, 0, Json{shift("s1", "2026-12-01 10:00:00"), shift("s2", "2026-12-01 10:00:00")});
    // Dated 9 December, this web edit would win an ordinary sync against the office's 1 December
    // one. The full replace below overrides it, so s2 starts at 09:00 again.
    service.web_edit("a", "shift", shift("s2", "2026-12-09 10:00:00", "17:00"));
    const Reply r = sync(a, 0, Json{shift("s2", "2026-12-01 10:00:00"), shift("s3", "2026-12-01 10:00:00")}, true);
    EXPECT_EQ(r.body["rejected"], Json::array());
    EXPECT_EQ(r.body["shifts"], Json::array());
    const auto now = service.objects("a", "shift");
    // A shift left out of a full replace stays as a deleted entry instead of vanishing.
    EXPECT_EQ(now.at("s1")["deleted"], true);
    EXPECT_EQ(now.at("s2")["start"], "09:00");
    EXPECT_EQ(now.at("s3")["deleted"], false);
}

TEST_F(StandinService, InjectedFailuresReachTheClient) {
    // Failures queue per path and are used up one per request, in this order: an error page, a
    // reply held for 5 s, a dropped connection.
    service.fail_next("/api_sync.php", Failure{503, "<html>maintenance</html>", "text/html"});
    service.fail_next("/api_sync.php", Failure{200, "{}", "application/json", 5s});
    service.fail_next("/api_sync.php", Failure{200, "{}", "application/json", 0ms, true});
    const auto page = client.post_json(loop.url() + "/api_sync.php", Json::object());
    EXPECT_EQ(page.status, 503);
    EXPECT_EQ(page.body, "<html>maintenance</html>");
    http::Options quick;
    // Far below the 5 s delay, so the client gives up first.
    quick.timeout = 200ms;
    EXPECT_THROW(client.post_json(loop.url() + "/api_sync.php", Json::object(), quick), http::TransferError);
    service.release();
    try {
        client.post_json(loop.url() + "/api_sync.php", Json::object());
        ADD_FAILURE() << "a dropped connection gave a reply";
    } catch (const http::TransferError& e) {
        EXPECT_EQ(e.kind(), http::TransferError::Kind::network);
    }
    // After the injected replies the service answers again.
    EXPECT_EQ(post("/api_sync.php", Json::object()).body["code"], "BAD_TOKEN");
}

TEST_F(StandinService, ServesUpdateAndCatalogueRepliesAndFilesWithAndWithoutLength) {
    const Json update{{"ok", true}, {"version", "2.7.0"}, {"url", "https://example.jp/t.exe"}, {"sha256", "00"}};
    service.set_reply("/update.php", update);
    const auto r = client.get(loop.url() + "/update.php?arch=x86");
    EXPECT_EQ(http::parse_json(r.body), update);
    EXPECT_EQ(service.last_query("/update.php"), (std::map<std::string, std::string>{{"arch", "x86"}}));
    // No reply was set for this path, and the service answers with ok false.
    EXPECT_EQ(http::parse_json(client.get(loop.url() + "/plugin_list.php").body)->at("ok"), false);

    std::string big;
    // 7 is odd, so the low byte runs through all 256 values before repeating, zero included: i =
    // 37 gives 259, stored as 3. Text handling that stops at a zero byte or alters line ends would
    // show.
    for (int i = 0; i < 30000; ++i) big += static_cast<char>(i * 7);
    service.add_file("a.zip", big, true);
    // The last argument decides whether the length is announced; without it the client must still
    // get every byte and report no length.
    service.add_file("b.zip", big, false);
    const auto sized = client.get(loop.url() + "/files/a.zip");
    EXPECT_EQ(sized.body, big);
    EXPECT_EQ(sized.content_length, big.size());
    const auto chunked = client.get(loop.url() + "/files/b.zip");
    EXPECT_EQ(chunked.body, big);
    EXPECT_EQ(chunked.content_length, std::nullopt);
    EXPECT_EQ(client.get(loop.url() + "/files/none.zip").status, 404);
}

}  // namespace
}  // namespace talvo::standin
