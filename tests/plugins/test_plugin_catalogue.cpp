// The plugin catalogue against the stand-in web service, and installing its packages.
#include <gtest/gtest.h>

#include "deep_json.h"
#include "loopback_server.h"
#include "plugin_test_support.h"
#include "standin/standin.h"
#include "talvo/plugins/catalogue.h"
#include "talvo/support/build_info.h"
#include "test_support.h"

namespace talvo {
namespace {

using Json = nlohmann::ordered_json;
using testing::maker_key;

const std::string CODE = "def register(api):\n    pass\n";

// Members are built in the order they stand in, so the routes are attached to the server before
// the loopback server is built on it, and the temporary folder exists before anything that lies in
// it. Each test gets its own set.
class PluginCatalogue : public ::testing::Test {
protected:
    // Runs while the members still exist, so the service is released before the loopback server
    // and the server behind it are torn down.
    ~PluginCatalogue() override { service.release(); }

    // Serves a package under its file name and returns its catalogue entry.
    Json offer(const std::string& id, const std::string& version, const std::string& bytes, bool with_length = true) {
        const std::string name = package_file_name(id, version);
        service.add_file(name, bytes, with_length);
        return Json{{"id", id},
                    {"version", version},
                    {"url", loop.url() + "/files/" + name},
                    {"sha256", crypto::hex(crypto::sha256(bytes))}};
    }
    Json offer(const std::string& id, const std::string& version) {
        return offer(id, version, testing::package(id, version, CODE));
    }
    std::vector<std::string> install(const Json& entries) {
        return install_from_list(entries, folder, counting_opener(), maker_key().public_pem);
    }
    Opener counting_opener() {
        return [this](const std::string& url) {
            // Noted before the request goes out, so a failed download counts as well. From
            // ".../files/hours-1.10.0.talvoplugin" only "hours-1.10.0.talvoplugin" is kept.
            fetched.push_back(url.substr(url.rfind('/') + 1));
            return default_opener(url);
        };
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        // A missing folder makes the iterator throw. The sort below is needed because the order of
        // a directory is unspecified.
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Only a PluginError is turned into its text. Another exception passes through and fails the
    // test, so a case that expects a message cannot be met by a network or parsing error.
    std::string install_error(const Json& entries) {
        try {
            install(entries);
        } catch (const PluginError& e) {
            return e.message();
        }
        return "installed";
    }

    testing::TempDir dir;
    std::filesystem::path folder = dir / "plugins";
    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    bool attached = (service.attach(server), true);
    testing::LoopbackServer loop{server};
    std::vector<std::string> fetched;
};

TEST_F(PluginCatalogue, FetchListAsksWithKeyCodeAndVersionAndGivesNoneOnAnyFailure) {
    service.set_reply("/plugin_list.php", Json{{"plugins", Json::array()}});
    EXPECT_EQ(fetch_list("machine 1", loop.url()), (Json{{"plugins", Json::array()}}));
    EXPECT_EQ(service.last_query("/plugin_list.php"),
              (std::map<std::string, std::string>{{"appkey", APP_KEY}, {"code", "machine 1"}, {"v", APP_VERSION}}));

    // The body here is sound JSON, so the status alone has to make the answer none. The next case
    // turns this round, with status 200 and a body that is not JSON.
    service.fail_next("/plugin_list.php", {500, R"({"ok":false})"});
    EXPECT_EQ(fetch_list("m", loop.url()), std::nullopt);
    service.fail_next("/plugin_list.php", {200, "<html>", "text/html"});
    EXPECT_EQ(fetch_list("m", loop.url()), std::nullopt);
    EXPECT_EQ(fetch_list("m", "http://127.0.0.1:1"), std::nullopt);
    EXPECT_EQ(fetch_list("m", "http://example.invalid"), std::nullopt);  // refused before any request
    EXPECT_EQ(fetch_list("m", ""), std::nullopt);
}

TEST_F(PluginCatalogue, AListNestedTooDeepIsNone) {
    for (const std::string& body :
         {R"({"plugins":[{"id":"a","version":"1.0","extra":)" + testing::nested_arrays() + "}]}",
          testing::nested_arrays(testing::HOSTILE_DEPTH, true)}) {
        service.fail_next("/plugin_list.php", {200, body});
        EXPECT_EQ(fetch_list("m", loop.url()), std::nullopt);
    }
}

TEST_F(PluginCatalogue, InstallsMissingAndNewerPackagesAndLeavesEqualAndOtherIdsAlone) {
    std::filesystem::create_directories(folder);
    // These contents are no packages at all: what is installed is judged by the file names, which
    // is why "same" at 2.0 is left alone below.
    testing::write_bytes(folder / "hours-1.0.0.talvoplugin", "old");
    testing::write_bytes(folder / "hours-0.9.talvoplugin", "older");
    testing::write_bytes(folder / "hours-extra-1.0.0.talvoplugin", "prefix-sharing id");
    testing::write_bytes(folder / "same-2.0.talvoplugin", "kept");

    // The hours package is served without a length, so its download has to work when the size is
    // not announced.
    const Json entries = {offer("same", "2.0"),
                          offer("hours", "1.10.0", testing::package("hours", "1.10.0", CODE), false),
                          offer("fresh", "0.1")};
    EXPECT_EQ(install(entries), (std::vector<std::string>{"hours", "fresh"}));
    EXPECT_EQ(fetched, (std::vector<std::string>{"hours-1.10.0.talvoplugin", "fresh-0.1.talvoplugin"}));
    // Both older hours files are gone, not just the higher one, while hours-extra stays although
    // its name begins with "hours-".
    EXPECT_EQ(files(), (std::vector<std::string>{"fresh-0.1.talvoplugin", "hours-1.10.0.talvoplugin",
                                                 "hours-extra-1.0.0.talvoplugin", "same-2.0.talvoplugin"}));
    EXPECT_NO_THROW(read_package(testing::read_file(folder / "hours-1.10.0.talvoplugin"), maker_key().public_pem));

    fetched.clear();
    EXPECT_TRUE(install(entries).empty());  // all up to date now
    EXPECT_TRUE(fetched.empty());
}

TEST_F(PluginCatalogue, RefusalsEndTheInstallationAndKeepWhatCameBefore) {
    auto upper = offer("bad", "1.0");
    // Only the case of the digest changes, so this refusal shows that digests are compared as
    // lowercase text.
    for (auto& c : upper["sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
    // The digest fits the served bytes and the maker's signature is right, so only the comparison
    // of the manifest with the list entry can stop this package and the next one.
    auto other_id = offer("spoof", "1.0", testing::package("hours", "1.0", CODE));
    auto other_version = offer("respun", "1.0", testing::package("respun", "1.1", CODE));
    auto stranger = offer("strange", "1.0", testing::package("strange", "1.0", CODE, testing::other_key()));
    auto broken = offer("torn", "1.0");
    broken["url"] = loop.url() + "/files/missing.talvoplugin";

    const struct {
        const char* name;
        Json entry;
        const char* message;  // nullptr: an ordinary error
    } cases[] = {
        {"digest in capitals", upper, "bad：ダウンロードしたファイルが壊れています"},
        {"traversal id", Json{{"id", "../evil"}, {"version", "1.0"}, {"url", loop.url() + "/files/x"}, {"sha256", ""}},
         "../evil：追加機能の名前か版の書き方が正しくありません"},
        {"slash in the version",
         Json{{"id", "a"}, {"version", "1/2"}, {"url", loop.url() + "/files/x"}, {"sha256", ""}},
         "a：追加機能の名前か版の書き方が正しくありません"},
        {"backslash id", Json{{"id", "a\\b"}, {"version", "1"}, {"url", loop.url() + "/files/x"}, {"sha256", ""}},
         "a\\b：追加機能の名前か版の書き方が正しくありません"},
        {"plain http elsewhere", Json{{"id", "a"}, {"version", "1"}, {"url", "http://example.com/a"}, {"sha256", ""}},
         "a：ダウンロード先のアドレスが正しくありません"},
        {"manifest names another id", other_id, "spoof：ダウンロードしたファイルの中身が一覧と合いません"},
        {"manifest names another version", other_version, "respun：ダウンロードしたファイルの中身が一覧と合いません"},
        {"signed by a stranger", stranger, "署名が合いません"},
        {"download fails", broken, nullptr},
    };
    // Each case starts without the folder, so "first" has to be downloaded anew and its file
    // proves that earlier entries are kept.
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        fetched.clear();
        const Json entries = {offer("first", "1.0"), c.entry, offer("last", "1.0")};
        if (c.message)
            EXPECT_EQ(install_error(entries), c.message) << c.name;
        else
            EXPECT_ANY_THROW(install(entries)) << c.name;
        // Exactly one file: no part of the refused package is left behind, and "last" is never
        // reached.
        EXPECT_EQ(files(), std::vector<std::string>{"first-1.0.talvoplugin"}) << c.name;
        // The three entries with a bad id or version point at /files/x, which the opener would
        // have noted as "x".
        EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "x"), 0) << c.name;  // refused names are never fetched
    }
}

}  // namespace
}  // namespace talvo
