// The whole way to a phone: an office of 400 people, its roster URLs, the saved QR sheet
// read back with a QR decoder, and every code opened in a real browser (headless Chromium)
// against the stand-in web service, whose roster page decrypts with the browser's own crypto.
#include <QImage>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "qr_reader.h"
#include "standin/standin.h"
#include "talvo/support/build_info.h"
#include "talvo/ui/roster_qr.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"
#include "talvo/web/roster.h"
#include "talvo/web/sync.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using standin::Json;

// The browser, when this machine has one the test program can start (the Windows build's tests run
// under Wine, where the machine's Linux browser cannot be started through the shell).
std::string find_chromium() {
#ifndef _WIN32
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (std::filesystem::exists(candidate)) return candidate;
#endif
    return {};
}

std::string json_text(const std::vector<std::string>& v) { return Json(v).dump(); }

std::string unescape_html(std::string s) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\u00a0"}, {"&amp;", "&"}}) {
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    return s;
}

class PhonePage : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        browser = find_chromium();
        service.attach(server);
        // A test page on the same origin: it logs in as a phone would, then opens each roster URL
        // in turn as a page of its own and copies the names the last one lists.
        server.Get("/phone.html", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(harness(), "text/html; charset=utf-8");
        });
        loop = std::make_unique<LoopbackServer>(server);
        db->set_setting("web_url", loop->url());
    }
    void TearDown() override {
        service.release();
        loop.reset();
        UiTest::TearDown();
    }

    std::string harness() const {
        return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><ol id="result"></ol><script>
const urls = )" +
               json_text(urls_to_open) +
               R"(;
const wait = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  const out = document.getElementById("result");
  const login = await fetch("/web_login.php", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({login_id: "office01", password: "pass-word-1"})});
  if (!login.ok) { document.body.dataset.states = "login failed"; return; }
  const states = [];
  let frame;
  for (const url of urls) {
    frame = document.createElement("iframe");
    frame.src = url;
    document.body.append(frame);
    await new Promise(r => frame.onload = r);
    for (let i = 0; i < 400 && !frame.contentDocument.body.dataset.state; ++i) await wait(25);
    states.push(frame.contentDocument.body.dataset.state);
  }
  document.body.dataset.states = states.join(" ");
  for (const li of frame.contentDocument.querySelectorAll("#names li")) {
    const item = document.createElement("li");
    item.textContent = li.textContent;
    out.append(item);
  }
})();
</script></body></html>)";
    }

    // The page's DOM once the browser has run it to the end.
    std::string open_in_browser(const std::string& url) {
        const auto profile = dir / "chromium-profile";
        const std::string cmd = browser +
                                " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                                " --user-data-dir=" +
                                profile.string() + " --virtual-time-budget=120000 --dump-dom '" + url + "' 2>/dev/null";
        std::string out;
        if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }

    std::string browser;
    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    std::unique_ptr<LoopbackServer> loop;
    std::vector<std::string> urls_to_open;
};

TEST_F(PhonePage, EveryNameOfTheSavedSheetOpensInTheBrowser) {
    // 400 people: the seeded ones, then users and helpers up to 400, one with markup in the name.
    std::set<std::string> expected;
    for (const auto& table : {"users", "helpers"})
        for (const auto& p : db->people(person_kind(table))) expected.insert(p.name);
    for (int i = 0; expected.size() < 400; ++i) {
        const bool helper = i % 4 == 0;
        std::string name = helper ? "ヘルパー　" : "利用者　";
        name += std::to_string(i);
        if (i == 7) name = "<b>太字</b> & 山本";
        db->save_person(helper ? PersonKind::Helper : PersonKind::User, 1000 + i,
                        std::string("C") + std::to_string(1000 + i), name, "");
        expected.insert(name);
    }

    // The office pairs; its first sync run deposits the roster key with the service.
    pair(*db, "create", "office01", "pass-word-1");
    run_once(*db);

    const RosterUrls roster = roster_urls(*db);
    ASSERT_EQ(roster.count, 400u);
    ASSERT_GT(roster.urls.size(), 5u);
    const auto sheet_file = dir / "名簿QR.png";
    ui::save_png(sheet_file, ui::roster_qr_sheet(roster.urls));
    urls_to_open = read_qr_codes(QImage(QString::fromStdString(sheet_file.string())));
    ASSERT_EQ(urls_to_open, roster.urls);

    if (browser.empty()) GTEST_SKIP() << "the sheet reads back; no browser to open it (scripts/install-deps installs one)";
    const std::string dom = open_in_browser(loop->url() + "/phone.html");
    std::smatch states;
    ASSERT_TRUE(std::regex_search(dom, states, std::regex("data-states=\"([a-z ]*)\""))) << dom.substr(0, 2000);
    // Every part but the last waits for the others; the last completes the roster.
    std::string want;
    for (std::size_t i = 0; i + 1 < roster.urls.size(); ++i) want += "part ";
    EXPECT_EQ(states[1].str(), want + "complete");

    std::multiset<std::string> listed;
    const std::regex item("<li>([^<]*(?:<(?!/li>)[^<]*)*)</li>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), item), end; it != end; ++it)
        listed.insert(unescape_html((*it)[1].str()));
    EXPECT_EQ(listed, std::multiset<std::string>(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace talvo::testing
