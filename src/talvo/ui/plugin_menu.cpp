#include "talvo/ui/plugin_menu.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "talvo/support/text.h"
#include "talvo/ui/main_menu.h"

namespace talvo::ui {

PluginMenuWin::PluginMenuWin(App* app_, MainMenu& menu) : Window(app_, QString::fromUtf8(PLUGIN_MENU_TITLE)) {
    auto* lay = root_layout();
    lay->setSpacing(0);
    if (menu.plugin_mgr) {
        for (const auto& entry : menu.plugin_mgr->menus) {
            auto* b = new QPushButton(qs(entry.label), this);
            b->setFont(ui_font(12));
            b->setStyleSheet(QStringLiteral("QPushButton { padding: 8px; }"));
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            lay->addSpacing(3);
            lay->addWidget(b);
            lay->addSpacing(3);
            // The window goes first, so that the plugin's own window opens over the main window.
            on_click(b, [this, &menu, callback = entry.callback] {
                destroy();
                if (callback) callback(menu);
            });
        }
    }
    // The clerk who copied a package learns here why it has no button.
    if (menu.plugin_mgr && !menu.plugin_mgr->problems.empty()) {
        std::vector<std::string> lines;
        for (const auto& p : menu.plugin_mgr->problems) lines.push_back("・" + p);
        auto* head = new QLabel(QStringLiteral("次の追加機能は読み込みませんでした："), this);
        head->setFont(FONT_B());
        auto* list = new QLabel(qs(text::first_lines(lines)), this);
        list->setObjectName(QStringLiteral("plugin_problems"));
        list->setFont(FONT());
        list->setWordWrap(true);
        list->setTextInteractionFlags(Qt::TextSelectableByMouse);
        list->setStyleSheet(QStringLiteral("color: #B00020;"));
        lay->addSpacing(menu.plugin_mgr->menus.empty() ? 0 : 8);
        lay->addWidget(head);
        lay->addSpacing(3);
        lay->addWidget(list);
    }
    lay->addSpacing(8);
    add_close_row();
    // Never narrower than its title, with room for the title bar's icon and buttons.
    setMinimumWidth(QFontMetrics(FONT_B()).horizontalAdvance(windowTitle()) + TITLE_BAR_ROOM);
    order_tabs(this);
}

std::vector<MainMenu::MenuButton> MainMenu::output_buttons() {
    std::vector<MenuButton> output = {
        {QStringLiteral("カレンダー（利用者・ヘルパー）"), opener_action("calendar")},
        {QStringLiteral("派遣台帳"), [this] { haken_daicho(); }},
    };
    // Also when nothing loaded but something was refused, so that the clerk can see why.
    if (plugin_menu_count() > 0 || (plugin_mgr && !plugin_mgr->problems.empty()))
        output.push_back({QString::fromUtf8(PLUGIN_MENU_TITLE), [this] { open<PluginMenuWin>(*this); }});
    return output;
}

std::size_t MainMenu::plugin_menu_count() const { return plugin_mgr ? plugin_mgr->menus.size() : 0; }

void MainMenu::load_plugins() {
    if (!options_.plugins) return;
    plugin_mgr = options_.plugins(*this);
    if (plugin_mgr) plugin_mgr->menus_added = [this] { refresh_output_group(); };
}

// Entries that arrive later bring the button in: the group is built anew in its place.
void MainMenu::refresh_output_group() {
    if (!output_group_) return;
    auto* fresh = static_cast<QGroupBox*>(build_group(output_group_->title(), output_buttons()));
    auto* holder = output_group_->parentWidget();
    if (auto* outer = holder ? holder->layout() : nullptr; outer && outer->replaceWidget(output_group_, fresh)) {
        delete output_group_.data();
        output_group_ = fresh;
    } else {
        delete fresh;
    }
}

}  // namespace talvo::ui
