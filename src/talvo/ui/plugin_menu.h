#pragma once
// The plugins as the windows see them (their menu entries and month checks), and the
// window that lists the plugins' buttons. The plugin host implements PluginHost.
#include <functional>
#include <string>
#include <vector>

#include "talvo/rules/month_checks.h"
#include "talvo/ui/window.h"

namespace talvo::ui {

class MainMenu;

struct PluginMenuEntry {
    std::string label;
    // Called with the main window; errors are the host's to catch.
    std::function<void(MainMenu&)> callback;
};

class PluginHost : public MonthWarnings {
public:
    // In the order the plugins added them.
    std::vector<PluginMenuEntry> menus;
    // One line per package that was not loaded or download that failed: "{file}：{why}".
    std::vector<std::string> problems;
    // Called when entries or problems arrive after the main window was built (the background catalogue).
    std::function<void()> menus_added;
};

inline constexpr char PLUGIN_MENU_TITLE[] = "帳票・集計（追加機能）";
// What a title bar takes besides its text: the icon and the window's buttons.
inline constexpr int TITLE_BAR_ROOM = 160;

// One button per plugin menu entry, the packages that were not loaded and why, then "閉じる".
class PluginMenuWin final : public Window {
    Q_OBJECT
public:
    PluginMenuWin(App* app, MainMenu& menu);
};

}  // namespace talvo::ui
