#pragma once
// The main window: banner, start-up guide and the button groups that open every
// other window. It owns the dialogs' interface and the timers of its children.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvo/rules/month_checks.h"
#include "talvo/store/counts.h"
#include "talvo/ui/plugin_menu.h"
#include "talvo/ui/sync_part.h"
#include "talvo/ui/window.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace talvo {
class DB;
}

namespace talvo::ui {

class Updater;
class UpdateNotice;

// How the main window shows its children and dialogs. Tests pass a fake prompter
// and timer; the self-test opens children hidden and without the modal grab.
struct MainMenuOptions {
    std::shared_ptr<Prompter> prompter;  // none: Qt message boxes and file dialogs
    LaterFn later;                       // none: Qt timers
    bool modal_children = true;
    bool show_children = true;
    std::shared_ptr<Updater> updater;  // none: the update core over the network
    // Makes the loaded plugin manager (the host's); none: no plugins.
    std::function<std::unique_ptr<PluginHost>(MainMenu&)> plugins;
    StartWorker start_worker;  // none: the program's sync worker
    std::string start_notice;  // what the start could not do, shown once when the window is up
};

// One step of the start-up guide.
struct GuideStep {
    const char* label;
    const char* table;  // counted table, or nullptr
    const char* opener;
    const char* unit;
};
extern const std::vector<GuideStep> GUIDE_STEPS;

class MainMenu final : public QWidget, public App {
    Q_OBJECT
public:
    explicit MainMenu(DB& db, MainMenuOptions options = {});
    ~MainMenu() override;

    DB& db;
    // Key to the action that opens a window and returns it.
    std::map<std::string, std::function<Window*()>> openers;

    QPointer<QGroupBox> guide;
    struct GuideRow {
        QLabel* mark;
        QPushButton* button;
        QLabel* note;
    };
    std::vector<GuideRow> guide_rows;

    QLabel* sync_label = nullptr;
    QLabel* update_label = nullptr;
    // The background update check and its notice in update_label.
    std::unique_ptr<UpdateNotice> update_notice;
    // The background sync with the sync label.
    std::unique_ptr<SyncPart> sync;
    // The plugins' menu entries and month checks; none without plugins.
    std::unique_ptr<PluginHost> plugin_mgr;

    void refresh_guide() override;
    void show_dedupe_notice();
    // The dispatch ledger dialog.
    Window* haken_daicho();
    void backup_out();
    void backup_in();

    // Shared with the child windows.
    QWidget* main_widget() override { return this; }
    DB& database() override { return db; }
    Prompter& prompter() override { return *prompter_; }
    void later(int ms, QObject* context, std::function<void()> fn) override;
    bool modal_children() const override { return options_.modal_children; }
    bool show_children() const override { return options_.show_children; }
    MonthWarnings* month_checks() override { return plugin_mgr.get(); }
    SyncPart* sync_part() override { return sync.get(); }

    void info(const QString& msg, const QString& title = DEFAULT_TITLE);
    void warn(const QString& msg, const QString& title = DEFAULT_TITLE);
    bool ask(const QString& msg, const QString& title = DEFAULT_TITLE);
    bool ask_destructive(const QString& msg, const QString& title = DEFAULT_TITLE);
    void guarded(const std::function<void()>& fn);

    // Creates a child window and shows it (unless children are kept hidden).
    template <class T, class... Args>
    T* open(Args&&... args) {
        return open_child<T>(*this, std::forward<Args>(args)...);
    }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct MenuButton {
        QString label;
        std::function<void()> action;  // none: the window comes with a later version
    };
    void apply_look();
    QWidget* build_banner();
    QWidget* build_guide();
    QWidget* build_group(const QString& title, const std::vector<MenuButton>& buttons);
    QWidget* build_body();
    std::vector<std::pair<QString, std::vector<MenuButton>>> menu_groups();
    void make_openers();
    std::function<void()> opener_action(const std::string& key);
    std::size_t plugin_menu_count() const;
    // The plugin part (plugin_menu.cpp).
    std::vector<MenuButton> output_buttons();
    void load_plugins();
    void refresh_output_group();
    QPointer<QGroupBox> output_group_;

    MainMenuOptions options_;
    std::shared_ptr<Prompter> prompter_;
    bool guide_final_ = false;
    // The guide's first counts, read while the window is being built.
    std::unique_ptr<ProgressCountsAhead> counts_ahead_;
};

}  // namespace talvo::ui
