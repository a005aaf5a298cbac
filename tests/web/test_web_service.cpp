#include <gtest/gtest.h>

#include "loopback_server.h"
#include "standin/standin.h"
#include "talvo/support/build_info.h"
#include "talvo/web/service.h"
#include "test_support.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using standin::Failure;
using standin::Json;

class WebPost : public testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The stored address ends in a slash and the posted paths begin with one, so these tests
        // also cover how the two are joined.
        d().set_setting("web_url", loop.url() + "/");
    }
    // A destructor's body runs before the members are destroyed, so release() still finds the
    // server and its loop alive.
    ~WebPost() override { service.release(); }

    // The message and code of the SyncError that posting raises.
    std::pair<std::string, std::string> failure(const std::string& path, const Json& payload,
                                                std::chrono::seconds timeout = 30s) {
        try {
            detail::_post(d(), path, payload, timeout);
        } catch (const SyncError& e) {
            return {e.what(), e.code()};
        }
        ADD_FAILURE() << "no SyncError";
        return {};
    }
    static Json create(const std::string& login) {
        return Json{
            {"mode", "create"}, {"request_code", "c"}, {"login_id", login}, {"password", "pw"}, {"label", "PC"}};
    }

    // Declaration order matters: the comma expression in `attached` adds the service to the server
    // before `loop` takes that server, and `loop`, being last, is destroyed first.
    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    bool attached = (service.attach(server), true);
    testing::LoopbackServer loop{server};
};

TEST_F(WebPost, ReturnsTheReplyOfTheServiceWithTheAppKeySent) {
    const Json reply = detail::_post(d(), "/api_pair.php", create("office"));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["token"].get<std::string>().size(), 43u);
}

TEST_F(WebPost, EveryFailureBecomesASyncErrorWithItsMessageAndCode) {
    detail::_post(d(), "/api_pair.php", create("office"));
    EXPECT_EQ(failure("/api_pair.php", create("office")),
              std::make_pair(std::string("このログインIDはすでに使われています。"), std::string("LOGIN_TAKEN")));

    struct Case {
        const char* name;
        Failure injected;
        std::pair<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"ok false without a message", {200, R"({"ok":false})"}, {MSG_SYNC_FAILED, ""}},
        {"ok missing, empty error", {200, R"({"error":"","code":"X1"})"}, {MSG_SYNC_FAILED, "X1"}},
        {"error status, page not JSON", {502, "<html>Bad Gateway</html>", "text/html"}, {MSG_UNREADABLE, ""}},
        {"JSON that is no object", {200, "[1,2]"}, {MSG_UNREADABLE, ""}},
        {"slower than the time-out", {200, R"({"ok":true})", "application/json", 3s}, {MSG_OFFLINE, "OFFLINE"}},
        {"dropped connection", {200, R"({"ok":true})", "application/json", 0ms, true}, {MSG_OFFLINE, "OFFLINE"}},
    };
    // The one-second limit is what the row with the three-second delay exceeds. A timed-out and a
    // dropped request end alike, as OFFLINE.
    for (const auto& c : cases) {
        service.fail_next("/api_sync.php", c.injected);
        EXPECT_EQ(failure("/api_sync.php", Json::object(), 1s), c.expected) << c.name;
    }
}

TEST_F(WebPost, AnAddressThatIsNotSafeOrMissingIsNeverCalled) {
    int dead_port = 0;
    {
        httplib::Server gone;
        // The temporary loopback server ends with this statement, which leaves a port number that
        // was valid a moment ago and on which this test no longer listens.
        dead_port = testing::LoopbackServer(gone).port();
    }
    d().set_setting("web_url", "http://127.0.0.1:" + std::to_string(dead_port));
    EXPECT_EQ(failure("/api_pair.php", create("a")), std::make_pair(std::string(MSG_OFFLINE), std::string("OFFLINE")));

    d().set_setting("web_url", "http://example.com");
    EXPECT_EQ(failure("/api_pair.php", create("a")).first, MSG_INSECURE_URL);
    // An empty setting means "not configured" just in builds without a default address, so the
    // case is tried in those alone.
    if (std::string(DEFAULT_WEB_URL).empty()) {
        d().set_setting("web_url", "");
        EXPECT_EQ(failure("/api_pair.php", create("a")),
                  std::make_pair(std::string(MSG_NOT_CONFIGURED), std::string("NOT_CONFIGURED")));
    }
}

}  // namespace
}  // namespace talvo
