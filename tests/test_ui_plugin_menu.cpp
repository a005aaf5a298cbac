// The plugin menu window and the main window's plugin button, on a host that the test fills.
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>

#include "talvo/ui/plugin_menu.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// Has no warnings for any month; its entries live in the inherited menus list, which the tests
// fill.
class FakeHost final : public ui::PluginHost {
public:
    std::vector<std::string> month_warnings(int, int) override { return {}; }
};

class GuiPluginMenu : public UiTest {
protected:
    ui::MainMenu& make_menu_with(std::vector<std::string> labels) {
        ui::MainMenuOptions o;
        o.prompter = prompter;
        o.later = timers.later();
        // The labels are captured by copy because the factory is moved into the menu's options and
        // may outlive this call's argument.
        o.plugins = [this, labels](ui::MainMenu&) -> std::unique_ptr<ui::PluginHost> {
            auto h = std::make_unique<FakeHost>();
            // A borrowed pointer: the returned unique_ptr owns the host, and the next
            // make_menu_with points this at a new one.
            host = h.get();
            // Each callback holds its own copy of the label, since l refers to the loop's current
            // element only.
            for (const auto& l : labels) h->menus.push_back({l, [this, l](ui::MainMenu& m) { pressed(m, l); }});
            return h;
        };
        menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
        return *menu;
    }
    // What a plugin's callback sees when it runs.
    void pressed(ui::MainMenu& m, const std::string& label) {
        calls.push_back(label);
        // Looked up at the moment of the call, so it tells whether the window was still on screen
        // while the callback ran. A window already gone counts as not open.
        menu_window_open_then = m.findChild<ui::PluginMenuWin*>() && m.findChild<ui::PluginMenuWin*>()->isVisible();
    }
    std::vector<QString> output_group() {
        std::vector<QString> out;
        for (auto* g : menu->findChildren<QGroupBox*>())
            if (g->title() == QStringLiteral("出力・印刷")) {
                auto* grid = qobject_cast<QGridLayout*>(g->layout());
                // Reads row 0 from left to right and skips empty cells, so the result gives the
                // buttons in the order shown, not in the order they were created.
                for (int c = 0; c < grid->columnCount(); ++c)
                    if (auto* item = grid->itemAtPosition(0, c))
                        out.push_back(qobject_cast<QPushButton*>(item->widget())->text());
            }
        return out;
    }
    std::vector<QString> buttons_of(QWidget* w) {
        std::vector<QString> out;
        for (auto* b : w->findChildren<QPushButton*>()) out.push_back(b->text());
        return out;
    }

    FakeHost* host = nullptr;
    std::vector<std::string> calls;
    // Starts as true, so the check for false passes only if a callback ran and found the window
    // closed.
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
    // Presses the middle of three entries, so a mix-up of callbacks would show in calls.
    click(win, QStringLiteral("月の集計"));
    EXPECT_EQ(calls, std::vector<std::string>{"月の集計"});
    EXPECT_FALSE(menu_window_open_then);
}

TEST_F(GuiPluginMenu, EntriesArrivingLaterBringTheButtonIn) {
    make_menu_with({});
    // host is null until the factory has run, so this relies on the main window calling it during
    // construction.
    host->menus.push_back({"後から", [this](ui::MainMenu& m) { pressed(m, "後から"); }});
    // The entry is added before the announcement, so that the list is already filled when the main
    // window is told of it.
    host->menus_added();
    EXPECT_EQ(output_group(), (std::vector<QString>{CALENDAR, DAICHO, BUTTON}));
    click(menu.get(), BUTTON);
    click(menu->findChild<ui::PluginMenuWin*>(), QStringLiteral("後から"));
    EXPECT_EQ(calls, std::vector<std::string>{"後から"});
}

}  // namespace
}  // namespace talvo::testing
