// The plugin menu window and the main window's plugin button, on a host that the test fills.
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "talvo/ui/plugin_menu.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// Opens the plugin menu from the main window and checks what it lists, using a fake host whose
// entries and refusals come from the tests. make_menu_with gives the main menu a factory for that
// host and keeps a borrowed pointer to it, so a test can add to the host later and announce it
// with menus_added. Entry callbacks lead back to pressed, which notes the label and whether the
// menu window was still visible. The reading helpers go through the current menu, so
// make_menu_with has to come first.
class FakeHost final : public ui::PluginHost {
public:
    std::vector<std::string> month_warnings(int, int) override { return {}; }
};

class GuiPluginMenu : public UiTest {
protected:
    ui::MainMenu& make_menu_with(std::vector<std::string> labels, std::vector<std::string> problems = {}) {
        ui::MainMenuOptions o;
        o.prompter = prompter;
        o.later = timers.later();
        // The labels and problems are captured by copy, so the factory does not depend on this
        // function's parameters still existing when the menu runs it.
        o.plugins = [this, labels, problems](ui::MainMenu&) -> std::unique_ptr<ui::PluginHost> {
            auto h = std::make_unique<FakeHost>();
            // Ownership leaves with the return below. This borrowed pointer is valid only while
            // the menu keeps the host, and a second make_menu_with replaces it.
            host = h.get();
            for (const auto& l : labels) h->menus.push_back({l, [this, l](ui::MainMenu& m) { pressed(m, l); }});
            h->problems = problems;
            return h;
        };
        menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
        return *menu;
    }
    // What a plugin's callback sees when it runs.
    void pressed(ui::MainMenu& m, const std::string& label) {
        calls.push_back(label);
        // A deleted window and a hidden one both count as closed, hence the null test before
        // isVisible.
        menu_window_open_then = m.findChild<ui::PluginMenuWin*>() && m.findChild<ui::PluginMenuWin*>()->isVisible();
    }
    // Reads row 0 of the group's grid from left to right and skips empty cells, so the result
    // shows both which buttons exist and their order.
    std::vector<QString> output_group() {
        std::vector<QString> out;
        for (auto* g : menu->findChildren<QGroupBox*>())
            if (g->title() == QStringLiteral("出力・印刷")) {
                auto* grid = qobject_cast<QGridLayout*>(g->layout());
                for (int c = 0; c < grid->columnCount(); ++c)
                    if (auto* item = grid->itemAtPosition(0, c))
                        out.push_back(qobject_cast<QPushButton*>(item->widget())->text());
            }
        return out;
    }
    std::vector<QString> buttons_of(QWidget* w) {
        std::vector<QString> out;
        // The order is that of the child objects, not of their places on screen; tests that care
        // about the layout compare geometry.
        for (auto* b : w->findChildren<QPushButton*>()) out.push_back(b->text());
        return out;
    }

    ui::PluginMenuWin* open_plugin_menu() {
        click(menu.get(), BUTTON);
        return menu->findChild<ui::PluginMenuWin*>();
    }
    // The list of packages that were not loaded, empty when the window shows none.
    static QString refused_list(QWidget* win) {
        auto* l = win->findChild<QLabel*>(QStringLiteral("plugin_problems"));
        // An absent label and a hidden one both give the empty string, so callers need not tell
        // them apart.
        return l && l->isVisible() ? l->text() : QString();
    }

    FakeHost* host = nullptr;
    std::vector<std::string> calls;
    // Starts as true, so a callback that did not run cannot pass for a window that closed in time.
    bool menu_window_open_then = true;
    const QString BUTTON = QStringLiteral("帳票・集計（追加機能）");
    const QString CALENDAR = QStringLiteral("カレンダー（利用者・ヘルパー）");
    const QString DAICHO = QStringLiteral("派遣台帳");
};

TEST_F(GuiPluginMenu, ThePluginButtonComesWithMenuEntriesOnly) {
    make_menu_with({});
    EXPECT_EQ(output_group(), (std::vector<QString>{CALENDAR, DAICHO}));
    make_menu_with({"a"});
    EXPECT_EQ(output_group(), (std::vector<QString>{CALENDAR, DAICHO, BUTTON}));
}

TEST_F(GuiPluginMenu, ListsTheEntriesInOrderAndClosesBeforeTheCallbackRuns) {
    make_menu_with({"利用者のサービス時間", "月の集計", "請求の下書き"});
    click(menu.get(), BUTTON);
    auto* win = menu->findChild<ui::PluginMenuWin*>();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->windowTitle(), BUTTON);
    EXPECT_EQ(buttons_of(win), (std::vector<QString>{QStringLiteral("利用者のサービス時間"), QStringLiteral("月の集計"),
                                                     QStringLiteral("請求の下書き"), QStringLiteral("閉じる")}));
    click(win, QStringLiteral("月の集計"));
    EXPECT_EQ(calls, std::vector<std::string>{"月の集計"});
    EXPECT_FALSE(menu_window_open_then);
}

TEST_F(GuiPluginMenu, EntriesArrivingLaterBringTheButtonIn) {
    make_menu_with({});
    host->menus.push_back({"後から", [this](ui::MainMenu& m) { pressed(m, "後から"); }});
    // The push above changes just the host's list. This notice is what the menu that already
    // exists reacts to.
    host->menus_added();
    EXPECT_EQ(output_group(), (std::vector<QString>{CALENDAR, DAICHO, BUTTON}));
    click(menu.get(), BUTTON);
    click(menu->findChild<ui::PluginMenuWin*>(), QStringLiteral("後から"));
    EXPECT_EQ(calls, std::vector<std::string>{"後から"});
}

TEST_F(GuiPluginMenu, RefusedPackagesAreListedUnderTheEntriesWithTheirReasons) {
    make_menu_with({"利用者のサービス時間"},
                   {"b-1.0.talvoplugin：署名が合いません", "c-1.0.talvoplugin：Talvo 9.0 以降が必要です"});
    auto* win = open_plugin_menu();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(refused_list(win), QStringLiteral("・b-1.0.talvoplugin：署名が合いません\n"
                                                "・c-1.0.talvoplugin：Talvo 9.0 以降が必要です"));
    EXPECT_EQ(buttons_of(win),
              (std::vector<QString>{QStringLiteral("利用者のサービス時間"), QStringLiteral("閉じる")}));
    // The list sits between the entries and "閉じる".
    auto* list = win->findChild<QLabel*>(QStringLiteral("plugin_problems"));
    ASSERT_NE(list, nullptr);
    // QRect::bottom is top plus height minus one, so the strict comparison still accepts touching
    // widgets: a button at 10 with height 30 ends at 39, and a label at 40 passes while one at 39
    // fails.
    EXPECT_GT(list->geometry().top(), button(win, QStringLiteral("利用者のサービス時間"))->geometry().bottom());
    EXPECT_LT(list->geometry().bottom(), button(win, QStringLiteral("閉じる"))->geometry().top());
}

// A clerk whose only package was refused still finds the button, and behind it the reason.
TEST_F(GuiPluginMenu, WithNothingLoadedButSomethingRefusedTheButtonLeadsToTheReason) {
    make_menu_with({});
    EXPECT_EQ(output_group(), (std::vector<QString>{CALENDAR, DAICHO}));
    host->problems.push_back("追加機能のダウンロード：a：ダウンロードしたファイルが壊れています");
    host->menus_added();
    EXPECT_EQ(output_group(), (std::vector<QString>{CALENDAR, DAICHO, BUTTON}));
    auto* win = open_plugin_menu();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(refused_list(win), QStringLiteral("・追加機能のダウンロード：a：ダウンロードしたファイルが壊れています"));
    EXPECT_EQ(buttons_of(win), std::vector<QString>{QStringLiteral("閉じる")});

    // A new menu with a loaded entry and no refusals, to show that the list is absent when there
    // is nothing to report.
    make_menu_with({"a"});
    EXPECT_EQ(refused_list(open_plugin_menu()), QString());
}

TEST_F(GuiPluginMenu, TheWindowIsWideEnoughForItsTitle) {
    // The refusal text can widen the window by itself, so the bound is checked without it as well.
    for (const auto& problems :
         {std::vector<std::string>{}, std::vector<std::string>{"x-1.0.talvoplugin：署名が合いません"}}) {
        make_menu_with({"a"}, problems);
        auto* win = open_plugin_menu();
        ASSERT_NE(win, nullptr);
        // The title in the bold window font, and at least a hundred pixels for the title bar's icon and buttons.
        const int title = QFontMetrics(ui::FONT_B()).horizontalAdvance(win->windowTitle());
        EXPECT_GE(win->width(), title + 100) << win->width() << " for a title of " << title;
    }
}

}  // namespace
}  // namespace talvo::testing
