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
    // Called when entries arrive after the main window was built (a plugin installed in the background).
    std::function<void()> menus_added;
};

inline constexpr char PLUGIN_MENU_TITLE[] = "帳票・集計（追加機能）";

// One button per plugin menu entry, then "閉じる".
class PluginMenuWin final : public Window {
    Q_OBJECT
public:
    PluginMenuWin(App* app, MainMenu& menu);
};

}  // namespace talvo::ui
