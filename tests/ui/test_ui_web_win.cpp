// The web link window, the pairing window and the QR viewer, driven as a person would, with
// the stand-in web service on loopback.
#include <QClipboard>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <fstream>
#include <iterator>

#include "loopback_server.h"
#include "qr_reader.h"
#include "standin/standin.h"
#include "talvo/store/connection.h"
#include "talvo/support/build_info.h"
#include "talvo/support/text.h"
#include "talvo/ui/pair_win.h"
#include "talvo/ui/plan_win.h"
#include "talvo/ui/qr_view.h"
#include "talvo/ui/sync_part.h"
#include "talvo/ui/web_win.h"
#include "talvo/ui/widgets.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"
#include "talvo/web/roster.h"
#include "talvo/web/sync.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::PairWin;
using ui::QrView;
using ui::qs;
using ui::str;
using ui::WebWin;

// Compared whole with the status label, on a fresh database and again after unpairing, so a change
// of the window's wording must be made here as well.
const QString NOT_PAIRED_STATUS = QStringLiteral(
    "まだつないでいません。「スマホ連携を始める」を押すと、WEB版の管理者IDを作ってつなぎます（すでにWEB版のIDがある場合"
    "は、そのIDでつなぎます）。");
// The closing lines of the roster text, the same for each choice. What varies, such as whose phone
// is meant and how many names are inside, stands before it.
const QString INFO_TAIL = QStringLiteral(
    "WEB版の「このスマホの名簿」→「カメラでQRを読み取る」で読むと、ホーム画面のアイコンから使う場合も名簿が保存されます"
    "。\n"
    "担当が変わったら、新しいQRを読み込み直してもらってください。");

// Runs the event loop until `done` or five seconds have passed.
bool wait_until(const std::function<bool()>& done) {
    // The steady clock keeps the limit right even if the system time is changed meanwhile. `done`
    // is asked before the clock is, so a condition that already holds returns true without running
    // a single event. It is asked again on each turn, and several callers rely on that by polling
    // or firing timers inside it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Decodes the picture the label really shows, so a test compares what a phone's camera would read
// and not just the URLs the window has stored.
std::vector<std::string> codes_of(const QrView* view) { return read_qr_codes(view->image_label()->pixmap().toImage()); }

class WebWindows : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The address is stored before any window is made, so the address field, the codes and the
        // pairing all start from the loopback server.
        db->set_setting("web_url", loop.url());
        // The sample is chosen for the sorting test: 青木 is saved after 佐藤 but comes first by kana,
        // and 木村 has no kana at all. The captions count these four people, so another person here
        // changes the expected 4 and 44.
        db->save_person(PersonKind::Helper, 1, "H01", "佐藤　花子", "ｻﾄｳ ﾊﾅｺ");
        db->save_person(PersonKind::Helper, 2, "H02", "青木　一郎", "ｱｵｷ ｲﾁﾛｳ");
        db->save_person(PersonKind::User, 1, "U01", "山田　太郎", "ﾔﾏﾀﾞ ﾀﾛｳ");
        db->save_person(PersonKind::User, 2, "U02", "木村　和子", "");
        make_menu();
    }
    // A destructor's body runs before the members are destroyed, so the service is released while
    // the server and the loop still exist.
    ~WebWindows() override { service.release(); }

    // The cast gives null if the opener returns some other window; the tests use the result
    // without checking it.
    WebWin* open_web() { return dynamic_cast<WebWin*>(menu->openers.at("web")()); }
    // The list row of a text, selected as a click would.
    void choose(WebWin* w, const QString& text) {
        // Exactly one row must match, so two people shown with the same text would fail here. A
        // failed ASSERT leaves only this helper and the calling test goes on, which is why callers
        // check the viewer themselves.
        const auto found = w->roster_list->findItems(text, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << text.toStdString();
        w->roster_list->setCurrentItem(found[0]);
    }
    // A click on the list entry that is already selected.
    static void click_selected(WebWin* w) {
        // Selecting the current row again changes nothing and so sends no selection signal; only a
        // mouse press can express this click. The row's rectangle is in viewport coordinates, so
        // the event goes to the viewport and not to the list.
        const QPoint at = w->roster_list->visualItemRect(w->roster_list->currentItem()).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, w->roster_list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        send(w->roster_list->viewport(), press);
    }
    // Numbers and codes start at 100, clear of the people from SetUp: 40 users become U100 to
    // U139. That many names no longer fit in one QR code, which is what the paging tests need.
    void add_users(int n) {
        for (int i = 0; i < n; ++i) {
            std::string name = "追加　利用者";
            name += std::to_string(i);
            db->save_person(PersonKind::User, 100 + i, std::string("U") + std::to_string(100 + i), name, "");
        }
    }
    // Joins the IDs of users and helpers into one string, so a single comparison tells whether a
    // reissue changed anything.
    std::string web_ids() {
        std::string out;
        for (const auto& row : conn_of(*db).query("SELECT web_id FROM users UNION ALL SELECT web_id FROM helpers"))
            out += row.text("web_id") + ",";
        return out;
    }
    static std::string file_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The order of these four members matters, since members are initialised as declared: the
    // service and the server must exist before they are joined, and the loop takes the server
    // last. On destruction the loop goes first.
    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    // The comma expression runs attach for its effect and then yields true. It is a member only so
    // that the call happens between the server's construction and the loop's.
    bool attached = (service.attach(server), true);
    LoopbackServer loop{server};
};

TEST_F(WebWindows, OpensFromTheButtonAndTheBannerWithTheRosterChoicesInOrder) {
    click(menu.get(), "WEB版（スマホ）との連携・名簿QR");
    // The button's window is found as a child of the main window, which shows that the click
    // opened exactly one.
    auto wins = menu->findChildren<WebWin*>();
    ASSERT_EQ(wins.size(), 1);
    WebWin* w = wins[0];
    EXPECT_EQ(w->windowTitle(), QStringLiteral("WEB版（スマホ）との連携・名簿QR"));
    QStringList entries;
    for (int i = 0; i < w->roster_list->count(); ++i) entries << w->roster_list->item(i)->text();
    // Kana order first, then those without kana.
    EXPECT_EQ(entries, (QStringList{"全員分（管理者・編集者用）", "ヘルパー：青木　一郎", "ヘルパー：佐藤　花子",
                                    "利用者：山田　太郎", "利用者：木村　和子"}));
    EXPECT_EQ(w->roster_info->text(), QStringLiteral("上の一覧から選ぶと、別の窓にQRコードが出ます。"));
    EXPECT_EQ(w->url_entry->text(), qs(loop.url()));
    EXPECT_EQ(w->status->text(), NOT_PAIRED_STATUS);
    EXPECT_TRUE(w->pair_button->isEnabled());
    // Synchronising and unpairing make sense only once paired, so before that only the pairing
    // button may be enabled.
    EXPECT_FALSE(w->sync_button->isEnabled());
    EXPECT_FALSE(w->unpair_button->isEnabled());
    w->destroy();

    // The banner is a label and not a button, so there is no click() to call; the release event is
    // sent to it directly.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    send(menu->sync_label, release);
    EXPECT_EQ(menu->findChildren<WebWin*>().size(), 2);  // the closed one goes with the event loop
}

TEST_F(WebWindows, EachChoiceShowsItsRosterInTheViewerWithItsTexts) {
    WebWin* w = open_web();
    // The caption appears in both the window title and the heading, while `who` and the number of
    // names appear in the text beside the list. Everyone is 2 helpers and 2 users, hence 4.
    struct Case {
        QString entry, caption, who;
        std::size_t names;
    } cases[] = {
        {"全員分（管理者・編集者用）", "全員分（管理者・編集者用）（4人分）", "管理者・編集者のスマホ", 4},
        {"ヘルパー：佐藤　花子", "佐藤　花子（1人分）", "佐藤　花子 さんのスマホ", 1},
        {"利用者：木村　和子", "木村　和子（1人分）", "木村　和子 さんのスマホ", 1},
    };
    for (const auto& c : cases) {
        choose(w, c.entry);
        ASSERT_TRUE(w->qr_view) << c.entry.toStdString();
        EXPECT_EQ(w->qr_view->windowTitle(), QStringLiteral("名簿QR　") + c.caption);
        EXPECT_EQ(w->qr_view->head()->text(), c.caption + QStringLiteral("　スマホのカメラで読み取ってください"));
        ASSERT_EQ(w->current_urls.size(), 1u);
        // With one URL the viewer must show one code, and decoding the picture must give back that
        // very URL.
        EXPECT_EQ(codes_of(w->qr_view), w->current_urls);
        EXPECT_EQ(w->roster_info->text(),
                  c.who + QStringLiteral("で読み取ってもらいます（%1人分の名前入り）。\n").arg(c.names) + INFO_TAIL);
        // One page: no paging buttons, and the arrow keys do nothing.
        EXPECT_EQ(w->qr_view->findChildren<QPushButton*>().size(), 1);
        // The viewer has a single page, so the key must neither move past it nor wrap round.
        press_key(w->qr_view, Qt::Key_Right);
        EXPECT_EQ(w->qr_view->page(), 0);
    }
    // Three choices made three viewers, and the two replaced ones are only marked for deletion.
    // They still count as children until flush_deletes runs, after which one is left.
    EXPECT_EQ(menu->findChildren<QrView*>(QString(), Qt::FindChildrenRecursively).size(), 3u)
        << "replaced viewers go with the event loop";
    flush_deletes();
    EXPECT_EQ(w->findChildren<QrView*>().size(), 1);

    // The same entry again: a new viewer with new codes for the same names.
    const auto first_urls = w->current_urls;
    // A QPointer turns null when its object is destroyed, so the check below proves that the old
    // viewer is really gone and not merely hidden.
    QPointer<QrView> first = w->qr_view;
    click_selected(w);
    flush_deletes();
    EXPECT_FALSE(first);
    ASSERT_TRUE(w->qr_view);
    // The URLs must differ although the names are the same, so codes made twice cannot be compared
    // as text. Only the decrypted names can.
    EXPECT_NE(w->current_urls, first_urls);
    // The roster is what follows "#r=": find gives the position of the '#', and adding 3 skips the
    // marker, so "…#r=abc" yields "abc". Only the "n" entry is compared.
    EXPECT_EQ(decrypt_roster(*db, w->current_urls[0].substr(w->current_urls[0].find("#r=") + 3))["n"],
              decrypt_roster(*db, first_urls[0].substr(first_urls[0].find("#r=") + 3))["n"]);
}

TEST_F(WebWindows, ARosterOfSeveralCodesPagesThroughThem) {
    add_users(40);
    WebWin* w = open_web();
    choose(w, "全員分（管理者・編集者用）");
    const std::size_t pages = w->current_urls.size();
    // At least three pages are needed because the test later steps back two from the last one, to
    // index pages - 3, which must not be negative.
    ASSERT_GE(pages, 3u);
    EXPECT_TRUE(w->roster_info->text().contains(
        QStringLiteral("QRは%1枚に分かれています。全部続けて読み取ってください。\n").arg(pages)));
    QrView* v = w->qr_view;
    auto* prev = button(v, "◀ 前へ");
    auto* next = button(v, "次へ ▶");
    EXPECT_EQ(v->head()->text(),
              QStringLiteral("全員分（管理者・編集者用）（44人分）　1／%1枚目\n"
                             "スマホで1枚読み取ったら「次へ」を押して、全部の枚数を続けて読み取ってください")
                  .arg(pages));
    EXPECT_FALSE(prev->isEnabled());
    // Page one is read before the loop, which therefore starts at 1. Collecting the codes in page
    // order and comparing the whole list finds a missing page, a repeated one and a wrong order
    // alike.
    std::vector<std::string> seen = codes_of(v);
    for (std::size_t i = 1; i < pages; ++i) {
        press_key(v, Qt::Key_Right);
        const auto codes = codes_of(v);
        seen.insert(seen.end(), codes.begin(), codes.end());
    }
    EXPECT_EQ(seen, w->current_urls);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(v->head()->text().contains(QStringLiteral("%1／%1枚目").arg(pages)));
    // The button is disabled on the last page and click() on a disabled button does nothing, so
    // the page index must stay at pages - 1.
    next->click();
    EXPECT_EQ(v->page(), static_cast<int>(pages) - 1);  // kept on the last page
    prev->click();
    press_key(v, Qt::Key_Left);
    EXPECT_EQ(v->page(), static_cast<int>(pages) - 3);
    // Escape closes the viewer, and the window's pointer to it becomes null once the deferred
    // deletion has run.
    press_key(v, Qt::Key_Escape);
    flush_deletes();
    EXPECT_FALSE(w->qr_view);
}

// The keys go to the focused child first; a push button would take the arrows to move the focus.
TEST_F(WebWindows, TheArrowKeysTurnPagesWhereverTheFocusIsInTheViewer) {
    add_users(40);
    WebWin* w = open_web();
    choose(w, "全員分（管理者・編集者用）");
    QrView* v = w->qr_view;
    ASSERT_GE(w->current_urls.size(), 3u);
    // The focus is looked up again for each key, because a button that is disabled on reaching an
    // end page can lose it. The viewer's own focusWidget is used, so the window need not be the
    // active one.
    const auto press_on_focus = [&](int key) {
        QWidget* focused = v->focusWidget();
        ASSERT_TRUE(focused && focused != v);
        press_key(focused, key);
    };
    for (const char* name : {"次へ ▶", "閉じる", "◀ 前へ"}) {
        SCOPED_TRACE(name);
        // go takes a step and not a page number, so 1 - page() lands on index 1 from any page.
        // Each round then runs 1, right to 2, left twice to 0.
        v->go(1 - v->page());  // the second page: both directions are open
        button(v, QString::fromUtf8(name))->setFocus();
        press_on_focus(Qt::Key_Right);
        EXPECT_EQ(v->page(), 2);
        press_on_focus(Qt::Key_Left);
        press_on_focus(Qt::Key_Left);
        EXPECT_EQ(v->page(), 0);
        // The picture is checked besides the index, so a page number that moved without its code
        // would be noticed.
        EXPECT_EQ(codes_of(v), std::vector<std::string>{w->current_urls[0]});
    }
}

TEST_F(WebWindows, LinksAndTheSheetNeedAChoiceThenCarryTheUrlsOnScreen) {
    add_users(40);
    WebWin* w = open_web();
    // Nothing is chosen yet, so both buttons must give the same warning; the expected list is that
    // one text twice.
    click(w, "リンクをコピー（貼り付け用）");
    click(w, "QRを画像で保存（印刷用）");
    EXPECT_EQ(prompter->texts("warn"), (std::vector<std::string>(2, "先に左の一覧から選んでください")));

    choose(w, "全員分（管理者・編集者用）");
    click(w, "リンクをコピー（貼り付け用）");
    // The clipboard holds one URL per line, in the order of the codes on the screen.
    EXPECT_EQ(str(QApplication::clipboard()->text()), text::join(w->current_urls, "\n"));
    EXPECT_EQ(
        prompter->texts("info").back(),
        "リンクをコピーしました。WEB版にログインし、「このスマホの名簿」の「リンクを貼り付け」欄に貼り付けて読み込ん"
        "でください。\n（リンクには名前が暗号化して入っています。メールなどで送らないでください）");

    const auto file = dir / "sheet.png";
    // The path queued here is the answer to the next file dialog, so it must be pushed before the
    // click that opens the dialog.
    prompter->files.push_back(qs(file.string()));
    click(w, "QRを画像で保存（印刷用）");
    const auto& req = prompter->file_requests.back();
    EXPECT_EQ(req.suggested_name, QStringLiteral("名簿QR.png"));
    EXPECT_EQ(req.default_suffix, QStringLiteral("png"));
    EXPECT_EQ(req.filters, (std::vector<std::pair<QString, QString>>{{"PNG画像", "*.png"}}));
    // The sheet holds all the codes in one picture, and the reader must find them in the same
    // order as the URLs.
    EXPECT_EQ(read_qr_codes(QImage(qs(file.string()))), w->current_urls);
    EXPECT_EQ(
        prompter->texts("info").back(),
        "保存しました（何枚かに分かれたQRを、1枚の画像に番号付きで並べています）。印刷して渡す場合は、読み込んだあとに"
        "紙を処分してください。");

    // A file the system refuses: the user is asked to close it.
    const auto refused = refused_path(dir.path(), "sheet.png");
    // Whether a path can be refused depends on the system and the user's rights. Skipping only
    // here means the checks above have already run.
    if (refused.empty()) GTEST_SKIP() << "no path here is refused";
    prompter->files.push_back(qs(refused.string()));
    click(w, "QRを画像で保存（印刷用）");
    EXPECT_EQ(prompter->texts("warn").back(),
              "画像を保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。");
}

TEST_F(WebWindows, AnErrorOfTheWebLinkIsShownInJapaneseAndOpensNoViewer) {
    // The stored key is spoiled before the choice is made, so building the roster fails while
    // there is not yet a viewer or a URL.
    db->set_setting("roster_key", "damaged");
    WebWin* w = open_web();
    choose(w, "全員分（管理者・編集者用）");
    EXPECT_EQ(prompter->texts("warn"),
              std::vector<std::string>{"保存されている名簿のカギが壊れています。名簿とIDを発行し直してください。"});
    EXPECT_FALSE(w->qr_view);
    // An empty list matters as much as the absent viewer, since the copy and save buttons work
    // from the URLs.
    EXPECT_TRUE(w->current_urls.empty());
}

// Without an address the codes would open nowhere: the warning sends the clerk to the field that sets it.
TEST_F(WebWindows, WithoutAnAddressNoCodeIsMadeAndTheWarningNamesTheField) {
    db->delete_setting("web_url");
    // Deleting the setting is not enough where the build supplies an address of its own: web_url
    // then still returns one and the situation tested here cannot arise.
    if (!web_url(*db).empty()) GTEST_SKIP() << "this build has a default web address";
    WebWin* w = open_web();
    EXPECT_TRUE(w->url_entry->text().isEmpty());
    choose(w, "全員分（管理者・編集者用）");
    ASSERT_EQ(prompter->texts("warn").size(), 1u);
    const QString shown = prompter->shown.back().text;
    EXPECT_TRUE(shown.startsWith(QStringLiteral("WEB版のアドレスが設定されていないため、名簿QRを作れません")))
        << str(shown);
    EXPECT_FALSE(w->qr_view);
    EXPECT_TRUE(w->current_urls.empty());

    // The frame and the label the warning names are those of this window.
    QGroupBox* settings = nullptr;
    for (auto* box : w->findChildren<QGroupBox*>())
        if (shown.contains(QStringLiteral("「") + box->title() + QStringLiteral("」"))) settings = box;
    ASSERT_TRUE(settings) << str(shown);
    EXPECT_EQ(field<QLineEdit>(settings, QStringLiteral("WEB版のアドレス")), w->url_entry);
    EXPECT_TRUE(shown.contains(QStringLiteral("「WEB版のアドレス」")));
    EXPECT_TRUE(shown.contains(QStringLiteral("「保存」")) && button(settings, QStringLiteral("保存")));

    // Once saved there, the same choice shows the codes.
    retype(w->url_entry, QStringLiteral("https://talvo.example.jp"));
    click(w, "保存");
    choose(w, "ヘルパー：佐藤　花子");
    ASSERT_TRUE(w->qr_view);
    // rfind with start position 0 can match only at the beginning, so this asks whether the URL
    // starts with the newly saved address.
    EXPECT_EQ(w->current_urls[0].rfind("https://talvo.example.jp/roster.php#r=", 0), 0u);
}

TEST_F(WebWindows, TheAddressMustBeHttpsAndIsStoredWithoutTrailingSlashes) {
    WebWin* w = open_web();
    struct Case {
        const char* typed;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"http://talvo.example.jp", nullptr},
        {"talvo.example.jp/", nullptr},
        {"  https://talvo.example.jp/web//  ", "https://talvo.example.jp/web"},
    };
    for (const auto& c : cases) {
        // Messages pile up in the prompter; clearing them lets each case compare the complete
        // list.
        prompter->shown.clear();
        retype(w->url_entry, QString::fromUtf8(c.typed));
        click(w, "保存");
        if (!c.stored) {
            EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"アドレスは https:// から始めてください"});
            EXPECT_EQ(db->get_setting("web_url"), loop.url()) << c.typed;
        } else {
            EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"保存しました"});
            EXPECT_EQ(db->get_setting("web_url"), c.stored);
        }
    }
}

TEST_F(WebWindows, ReissueOnYesOnlyAndClosesTheViewer) {
    WebWin* w = open_web();
    choose(w, "全員分（管理者・編集者用）");
    const std::string before = web_ids();
    // The first answer is no: neither the IDs nor the open viewer may change.
    prompter->answers = {false};
    click(w, "IDと名簿のカギを作り直す");
    EXPECT_EQ(web_ids(), before);
    EXPECT_TRUE(w->qr_view);

    prompter->answers = {true};
    click(w, "IDと名簿のカギを作り直す");
    EXPECT_NE(web_ids(), before);
    // The URLs are dropped at once, while the viewer goes only with the deferred deletion; hence
    // the flush before the next check.
    EXPECT_TRUE(w->current_urls.empty());
    flush_deletes();
    EXPECT_FALSE(w->qr_view);
    EXPECT_EQ(prompter->texts("info").back(), "作り直しました。続けて「WEBへ書き出し」を行ってください。");
    EXPECT_TRUE(prompter->every_question_destructive());
    // After a reissue the earlier choice no longer counts. The button warns as if nothing had been
    // chosen, so links made with the old key cannot be copied.
    click(w, "リンクをコピー（貼り付け用）");
    EXPECT_EQ(prompter->texts("warn").back(), "先に左の一覧から選んでください");
}

TEST_F(WebWindows, WebExportWritesTheFileOrListsWhatIsMissing) {
    WebWin* w = open_web();
    const auto file = dir / "out.json";
    prompter->files.push_back(qs(file.string()));
    click(w, "WEBへ書き出し");
    const auto& req = prompter->file_requests.back();
    EXPECT_EQ(req.suggested_name, QStringLiteral("talvo_web_export.json"));
    EXPECT_EQ(req.default_suffix, QStringLiteral("json"));
    EXPECT_EQ(req.filters, (std::vector<std::pair<QString, QString>>{{"JSONファイル", "*.json"}}));
    // parse throws on text that is not valid JSON, so a half-written file fails here before its
    // type is looked at.
    const auto exported = nlohmann::json::parse(file_text(file));
    EXPECT_EQ(exported["type"], "talvo_pc_export");
    EXPECT_EQ(prompter->texts("info").back(),
              "WEBへ書き出しました（利用者2人・ヘルパー2人・計画0件・予定0件）。\n"
              "WEB版の「PC（Talvo）とのデータ連携」で、このファイルを取り込んでください。");

    // Seventeen records of a helper nobody knows: fifteen lines, then the rest counted.
    for (int i = 0; i < 17; ++i)
        add_record_row(*db, "2026-12-" + std::to_string(10 + i), "09:00", "10:00", "U01", "H99", "", "身体介護", "1");
    const auto second = dir / "second.json";
    prompter->files.push_back(qs(second.string()));
    click(w, "WEBへ書き出し");
    // An incomplete export must leave no file at all, so that nobody carries a partial one to the
    // web side.
    EXPECT_FALSE(std::filesystem::exists(second));
    const auto lines = text::split(prompter->texts("warn").back(), "\n");
    // Two heading lines, fifteen records and the closing count make 18 lines; 17 records less the
    // 15 listed leave the 2 in "…ほか2件".
    ASSERT_EQ(lines.size(), 2u + 15u + 1u);
    EXPECT_EQ(lines[2], "予定：2026-12-10 09:00 山田　太郎（ヘルパー ）");
    EXPECT_EQ(lines.back(), "…ほか2件");

    const auto refused = refused_path(dir.path(), "out.json");
    if (refused.empty()) GTEST_SKIP() << "no path here is refused";
    // The records of the unknown helper must go first, or their warning would come again in place
    // of the one about the file.
    conn_of(*db).execute("DELETE FROM records");
    prompter->files.push_back(qs(refused.string()));
    click(w, "WEBへ書き出し");
    EXPECT_EQ(prompter->texts("warn").back(),
              "ファイルを保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。");
}

// The real worker against the stand-in: a plan row a phone adds reaches the plan window that is open.
TEST_F(WebWindows, AnOpenPlanWindowShowsThePlanRowsASyncBrings) {
    pair(*db, "create", "office01", "secret-1");
    auto* plan = static_cast<ui::PlanWin*>(menu->openers.at("plan")());
    auto* user = field<ui::FilterCombo>(plan, QStringLiteral("利用者（名前・カナを打つと絞り込めます）"));
    retype(user, QStringLiteral("山田"));
    // Typing only filters the list; leaving the field settles the choice, and 山田 matches just the
    // user U01.
    leave_field(user);
    ASSERT_EQ(plan->shown_user(), std::optional<std::string>("U01"));
    ASSERT_EQ(list(plan)->topLevelItemCount(), 0);

    // Runs the worker once and hands its result to the main window as its poll would.
    const auto sync_once = [&] {
        // The old result is cleared before the run is asked for, so that the wait cannot end on
        // the outcome of an earlier run. The poll is called by hand in the wait, which takes the
        // place of the window's timer.
        menu->sync->sync_state.reset();
        menu->sync->sync_now();
        return wait_until([&] {
            menu->sync->poll_sync_box();
            return menu->sync->sync_state.has_value();
        });
    };
    menu->sync->start_sync();
    ASSERT_TRUE(sync_once());  // the first run rebuilds the web side from this office
    ASSERT_TRUE(menu->sync->sync_state->ok) << menu->sync->sync_state->error;

    // The edit is made after the first run, because that run rebuilds the web side and an earlier
    // row would not outlast it. People are named by their web_id and not by their office code.
    service.web_edit(
        "office01", "plan",
        standin::Json{{"uid", "phone-plan"},
                      {"deleted", false},
                      {"user_pid", conn_of(*db).scalar("SELECT web_id FROM users WHERE code = 'U01'").text()},
                      {"week_no", 2},
                      {"day_name", "火"},
                      {"service_type", "身体"},
                      {"start", "09:00"},
                      {"end", "10:00"},
                      {"helper_pid", conn_of(*db).scalar("SELECT web_id FROM helpers WHERE code = 'H01'").text()},
                      {"edited_at", "2099-01-01 00:00:00"}});
    ASSERT_TRUE(sync_once());
    ASSERT_TRUE(menu->sync->sync_state->ok) << menu->sync->sync_state->error;
    // Exactly one change must arrive, and the open plan window must show it without being reopened
    // or told to reload.
    ASSERT_EQ(menu->sync->sync_state->result.received, 1);
    ASSERT_EQ(rows(plan).size(), 1u);
    EXPECT_EQ(rows(plan)[0], (QStringList{"1", "2", "火", "身体", "09:00", "10:00", "佐藤　花子"}));
}

// ---- Pairing -------------------------------------------------------------------------

class Pairing : public WebWindows {
protected:
    // The newest pairing window is the last child found. The result is null when the click opened
    // none, and some tests use it unchecked.
    PairWin* open_pairing(WebWin* w) {
        click(w, "スマホ連携を始める");
        auto found = menu->findChildren<PairWin*>();
        return found.empty() ? nullptr : found.back();
    }
    // All three fields are overwritten, so nothing from an earlier attempt remains; a login passes
    // an empty confirmation because that field is hidden.
    static void fill(PairWin* p, const char* id, const char* pw, const char* confirm) {
        retype(p->login_id, QString::fromUtf8(id));
        retype(p->password, QString::fromUtf8(pw));
        retype(p->confirm, QString::fromUtf8(confirm));
    }
};

TEST_F(Pairing, TheFormChecksOnlyWhatItMustAndHidesTheConfirmationForLogin) {
    PairWin* p = open_pairing(open_web());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->focusWidget(), p->login_id) << "typing starts in the login ID";
    // Only a window that is on the screen can receive the application's focus, and activation
    // comes through the event loop, so it is waited for.
    if (p->isVisible()) {
        p->activateWindow();
        EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == p->login_id; }));
    }
    EXPECT_TRUE(p->create_choice->isChecked());
    EXPECT_FALSE(p->confirm->isHidden());
    EXPECT_TRUE(p->hint->text().startsWith(QStringLiteral("ログインIDは半角英数字4文字以上")));
    EXPECT_EQ(p->password->echoMode(), QLineEdit::Password);

    // An ID of spaces alone counts as empty. The second attempt has an ID but two different
    // passwords, so each click reaches a different check.
    fill(p, "   ", "secret-1", "secret-1");
    click(p, "つなぐ");
    fill(p, "office01", "secret-1", "secret-2");
    click(p, "つなぐ");
    EXPECT_EQ(prompter->texts("warn"), (std::vector<std::string>{"ログインIDとパスワードを入れてください",
                                                                 "パスワードと、確認のパスワードが違います"}));
    // Both attempts must stop in the form, before any request to the service is begun.
    EXPECT_FALSE(p->connecting());

    p->login_choice->click();
    EXPECT_TRUE(p->confirm->isHidden());
    EXPECT_EQ(p->hint->text(),
              QStringLiteral("WEB版の管理者のログインIDとパスワードを入れてください。つなぐと、WEB版の予定・"
                             "計画を、このPCの内容で作り直します。"));
}

TEST_F(Pairing, CreateThenLoginFromASecondDatabase) {
    WebWin* w = open_web();
    PairWin* p = open_pairing(w);
    // The spaces round the ID are typed on purpose: the stored login ID must come out as
    // "office01".
    fill(p, " office01 ", "secret-1", "secret-1");
    click(p, "つなぐ");
    ASSERT_TRUE(wait_until([&] { return !prompter->texts("info").empty(); }));
    EXPECT_EQ(prompter->texts("info")[0],
              "つなぎました。このあと、PCの予定・計画をWEB版に送ります（数十秒かかることがあります）。\n\n次に、スマホ"
              "でWEB版（" +
                  loop.url() + "）にこのIDでログインし、下の「名簿QR」の「全員分」を読み込むと、名前が表示されます。");
    EXPECT_TRUE(is_paired(*db));
    EXPECT_EQ(db->get_setting("sync_login_id"), "office01");
    // The pairing window closes itself but is deleted later, so the flush has to come before its
    // absence is checked.
    flush_deletes();
    EXPECT_TRUE(menu->findChildren<PairWin*>().empty());
    EXPECT_EQ(w->status->text(), QStringLiteral("スマホと同期の準備中…"));
    EXPECT_FALSE(w->pair_button->isEnabled());
    EXPECT_TRUE(w->unpair_button->isEnabled());
    // The worker has started and been asked to run at once.
    EXPECT_TRUE(menu->sync->worker);
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホと同期中…"));

    // Another office PC logs in to the same account.
    w->destroy();
    // The main window works on the database by reference, so it must be gone, along with its
    // deferred deletions, before the database is replaced.
    menu.reset();
    flush_deletes();
    // SetUp prepared only the first database. This one needs its own defaults and address before a
    // new menu is made on it.
    db = std::make_unique<DB>(dir / "second.db");
    db->seed_defaults();
    db->set_setting("web_url", loop.url());
    make_menu();
    prompter->shown.clear();
    PairWin* second = open_pairing(open_web());
    second->login_choice->click();
    fill(second, "office01", "secret-1", "");
    click(second, "つなぐ");
    // The wait is for a message of any kind, so a refusal fails at the check of the kind below
    // instead of using up the five seconds.
    ASSERT_TRUE(wait_until([&] { return !prompter->shown.empty(); }));
    EXPECT_EQ(prompter->shown[0].kind, "info");
    EXPECT_TRUE(is_paired(*db));
}

TEST_F(Pairing, AFirstPairingStartsTheWorkerWhoseRunReachesTheBanner) {
    PairWin* p = open_pairing(open_web());
    fill(p, "office01", "secret-1", "secret-1");
    click(p, "つなぐ");
    ASSERT_TRUE(wait_until([&] { return menu->sync->worker != nullptr; }));
    // Index of the first timer not yet looked at, kept across turns so that no timer fires twice.
    // With three pending, the first turn handles 0 to 2, and a poll set by them waits at index 3
    // for the next turn.
    std::size_t fired = 0;
    const bool synced = wait_until([&] {
        // Each poll sets the next one: fire those set so far, once.
        for (const std::size_t set = timers.pending.size(); fired < set; ++fired)
            if (timers.pending[fired].ms == ui::SYNC_POLL_MS) timers.fire(fired);
        return menu->sync->sync_state.has_value();
    });
    ASSERT_TRUE(synced);
    EXPECT_TRUE(menu->sync->sync_state->ok) << menu->sync->sync_state->error;
    EXPECT_TRUE(menu->sync_label->text().startsWith(QStringLiteral("スマホと同期済み（")))
        << str(menu->sync_label->text());
    // Reads the service's own database, which shows that the key was really deposited there and
    // equals the office's key.
    EXPECT_EQ(sqlite::Connection(service.database_file())
                  .scalar("SELECT roster_key FROM accounts WHERE login_id = 'office01'")
                  .text(),
              roster_key(*db));
    EXPECT_EQ(db->get_setting("sync_needs_full"), std::nullopt) << "the first run was the full one";
}

// A web change the office refuses fails the run: the banner and the web link window say so, with the
// change named, until the web corrects it.
TEST_F(Pairing, ARefusedWebChangeShowsInTheBannerAndTheWindowUntilCorrected) {
    pair(*db, "create", "office01", "secret-1");
    // The full first run is finished before the phone's change is made, so the runs that follow
    // only have to fetch that change.
    run_once(*db);
    ensure_web_ids(*db);
    // The table name is joined into the SQL because a name cannot be bound as a parameter; the
    // code is bound.
    const auto web_id = [&](const char* table, const char* code) {
        return conn_of(*db).scalar(std::string("SELECT web_id FROM ") + table + " WHERE code = ?", {code}).text();
    };
    // Only the start is wrong: "7:05" lacks the leading zero. The refusal can therefore name the
    // day, the user and the helper, and sending the same uid with "07:05" corrects it.
    standin::Json change{{"uid", "phone-made"},
                         {"deleted", false},
                         {"date", "2026-12-20"},
                         {"user_pid", web_id("users", "U01")},
                         {"helper_pid", web_id("helpers", "H01")},
                         {"start", "7:05"},
                         {"end", "08:00"},
                         {"service_type", "身体介護"},
                         {"note", ""},
                         {"edited_at", "2026-12-15 09:00:00"}};
    service.web_edit("office01", "shift", change);

    WebWin* w = open_web();
    menu->sync->start_sync();
    click(w, "今すぐ同期");
    // Declared outside the lambda so that the second wait goes on where the first stopped and does
    // not fire old timers again.
    std::size_t fired = 0;
    const auto next_result = [&] {
        menu->sync->sync_state.reset();
        return wait_until([&] {
            for (const std::size_t set = timers.pending.size(); fired < set; ++fired)
                if (timers.pending[fired].ms == ui::SYNC_POLL_MS) timers.fire(fired);
            return menu->sync->sync_state.has_value();
        });
    };
    ASSERT_TRUE(next_result());
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホと同期できていません（クリックで詳細）"));
    EXPECT_TRUE(menu->sync_label->styleSheet().contains("#FFB4A8"));
    EXPECT_EQ(
        w->status->text(),
        QStringLiteral("スマホと同期できていません：スマホから届いた予定（2026-12-20 7:05〜08:00　利用者：山田　太郎"
                       "　ヘルパー：佐藤　花子）の開始時刻が正しくありません。WEB版でこの予定を直すと、次の同期で"
                       "取り込みます。"));
    // A refused change must not leave a row behind, not even a partial one.
    EXPECT_FALSE(conn_of(*db).query_one("SELECT 1 FROM records WHERE uid = 'phone-made'"));

    change["start"] = "07:05";
    service.web_edit("office01", "shift", change);
    click(w, "今すぐ同期");
    ASSERT_TRUE(next_result());
    EXPECT_TRUE(menu->sync->sync_state->ok) << menu->sync->sync_state->error;
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホと同期済み（10:00）"));
    EXPECT_EQ(w->status->text(), QStringLiteral("スマホと同期済み（10:00）"));
    EXPECT_EQ(conn_of(*db).scalar("SELECT start FROM records WHERE uid = 'phone-made'").text(), "07:05");
}

TEST_F(Pairing, TheServicesRefusalIsShownAndTheFormStays) {
    sqlite::Connection(service.database_file()).execute("SELECT 1");  // the service is up
    PairWin* p = open_pairing(open_web());
    p->login_choice->click();
    fill(p, "nobody", "wrong-pass", "");
    click(p, "つなぐ");
    ASSERT_TRUE(wait_until([&] { return !prompter->shown.empty(); }));
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"ログインIDかパスワードが違います。"});
    // The form must be ready for another try: the button works again and what was typed is kept.
    EXPECT_TRUE(p->go_button->isEnabled());
    EXPECT_EQ(p->login_id->text(), QStringLiteral("nobody"));
    EXPECT_EQ(p->password->text(), QStringLiteral("wrong-pass"));
    EXPECT_FALSE(is_paired(*db));
    EXPECT_TRUE(p->isVisible());
}

TEST_F(Pairing, ASlowServiceLeavesTheWindowRepaintingAndMovable) {
    // The next pairing request gets this canned success only after 1.5 seconds, long enough to
    // watch the window while it waits.
    service.fail_next("/api_pair.php", {200, R"({"ok":true,"token":"slow-token"})", "application/json",
                                        std::chrono::milliseconds(1500)});
    PairWin* p = open_pairing(open_web());
    fill(p, "office01", "secret-1", "secret-1");

    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    p->installEventFilter(&counter);
    const auto started = std::chrono::steady_clock::now();
    click(p, "つなぐ");
    // The limit of 500 ms lies well below the reply's 1500 ms, so a click that waited for the
    // service could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << "the click returned late";
    EXPECT_TRUE(p->connecting());
    EXPECT_FALSE(p->go_button->isEnabled());
    EXPECT_EQ(p->cursor().shape(), Qt::WaitCursor);

    // The window closes itself once paired.
    QPointer<PairWin> open = p;
    const QPoint moved_to = p->pos() + QPoint(40, 30);
    p->move(moved_to);
    int paints_while_waiting = 0;
    QPoint pos_while_waiting;
    while (open && open->connecting() && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        open->update();
        // Position and paint count are copied before the events run, because afterwards the window
        // may be gone. What remains are the last values seen while it was still connecting.
        pos_while_waiting = open->pos();
        paints_while_waiting = counter.paints;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // update() only asks for a repaint, and the paint event comes through the event loop. Five
    // paints therefore show that the loop kept running during the wait.
    EXPECT_GE(paints_while_waiting, 5);
    EXPECT_EQ(pos_while_waiting, moved_to);
    ASSERT_TRUE(wait_until([&] { return !prompter->texts("info").empty(); }));
    EXPECT_TRUE(is_paired(*db));
}

TEST_F(Pairing, UnpairAsksThenForgetsAndTheLabelsFollow) {
    pair(*db, "create", "office01", "secret-1");
    // The pairing was made directly on the database and not through the window, so the banner has
    // to be told to read the state again.
    menu->sync->refresh_sync_label();
    WebWin* w = open_web();
    EXPECT_EQ(w->status->text(), QStringLiteral("スマホと同期の準備中…"));
    EXPECT_TRUE(w->sync_button->isEnabled());

    // The answers are used up in order: the first click is declined and changes nothing, the
    // second is confirmed and unpairs.
    prompter->answers = {false, true};
    click(w, "連携を解除");
    EXPECT_TRUE(is_paired(*db));
    click(w, "連携を解除");
    EXPECT_FALSE(is_paired(*db));
    EXPECT_TRUE(prompter->every_question_destructive());
    EXPECT_EQ(w->status->text(), NOT_PAIRED_STATUS);
    EXPECT_TRUE(w->pair_button->isEnabled());
    EXPECT_FALSE(w->unpair_button->isEnabled());
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホ：未連携"));
}

}  // namespace
}  // namespace talvo::testing
