// The windows, built on the test database without being shown and without the modal grab.
#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <iostream>

#include "talvo/platform/platform.h"
#include "talvo/selftest/selftest.h"
#include "talvo/selftest/steps.h"
#include "talvo/ui/main_menu.h"
#include "talvo/ui/update_win.h"
#include "talvo/update/updater.h"

namespace talvo::selftest {
namespace fs = std::filesystem;

namespace {

// Nobody sits at a self-test: a box is written to the standard error stream and answered "no".
class ReportingPrompter final : public ui::Prompter {
public:
    // The parent widget is ignored, since nothing is put on screen; title and text go to report()
    // and the caller carries on.
    void info(QWidget*, const QString& msg, const QString& title) override { report(title, msg); }
    void warn(QWidget*, const QString& msg, const QString& title) override { report(title, msg); }
    bool ask(QWidget*, const QString& msg, const QString& title) override {
        report(title, msg);
        return false;
    }
    // Forwards to ask(), so a destructive question is logged and declined like an ordinary one.
    bool ask_destructive(QWidget* parent, const QString& msg, const QString& title) override {
        return ask(parent, msg, title);
    }
    QString save_file(QWidget*, const ui::FileRequest& req) override {
        report(req.title, {});
        // The empty string names no file, so no path chosen here can be written to.
        return {};
    }
    QString open_file(QWidget*, const ui::FileRequest& req) override {
        report(req.title, {});
        return {};
    }

private:
    static void report(const QString& title, const QString& msg) {
        std::cerr << "Talvo 動作確認: " << title.toStdString() << ": " << msg.toStdString() << "\n";
    }
};

// The self-test asks no web service for a newer version.
class NoUpdates final : public ui::Updater {
public:
    UpdateInfo check_latest(std::stop_token) override { return {}; }
    fs::path download(const UpdateInfo&, const Progress&, std::stop_token) override { throw refusal_error(); }
    bool can_self_update() override { return false; }
    // The one wording of the refusal; refusal_error() puts the same text into what download() and
    // start_swap() throw.
    std::string self_update_refusal() override { return "動作確認の間は更新しません"; }
    void start_swap(const fs::path&, const fs::path&) override { throw refusal_error(); }

private:
    UpdateError refusal_error() { return UpdateError(self_update_refusal()); }
};

// ... nor syncs with one.
class NoSync final : public ui::BackgroundSync {
public:
    void sync_now() override {}
    void stop() override {}
};

// The windows in the order they are opened, by the main window's opener keys.
constexpr const char* WINDOWS[] = {"helpers", "users", "plan", "create", "edit", "calendar"};

}  // namespace

Detail windows_step(Context& ctx) {
    DB& db = ctx.database();
    // Qt ends the process when a widget is built without a QApplication, which would lose the
    // results of the other steps; throwing keeps it to one failed step.
    if (!QApplication::instance()) throw Error("画面の土台（QApplication）が作られていません");
    ui::MainMenuOptions options;
    options.prompter = std::make_shared<ReportingPrompter>();
    options.modal_children = false;
    options.show_children = false;
    options.updater = std::make_shared<NoUpdates>();
    // The folder and the report callback are ignored: the worker handed back is one whose calls do
    // nothing.
    options.start_worker = [](const fs::path&, std::function<void(const SyncReport&)>) {
        return std::make_unique<NoSync>();
    };
    auto menu = std::make_unique<ui::MainMenu>(db, std::move(options));
    menu->hide();
    QStringList titles;
    for (const char* key : WINDOWS) {
        // A QPointer turns null when its object is destroyed, so a window that deletes itself can
        // be noticed below instead of leaving a dangling pointer.
        QPointer<ui::Window> window = menu->openers.at(key)();
        expect(!window.isNull(), std::string("画面を開けない：") + key);
        window->hide();
        // Lets events queued while the window was being built run now, so that an error or an
        // early close they cause is charged to this key.
        QCoreApplication::processEvents();
        expect(!window.isNull(), std::string("画面が開いてすぐ閉じた：") + key);
        // The title is read before close(), which may destroy the window.
        titles.push_back(window->windowTitle());
        window->close();
    }
    menu->close();
    // The main window is destroyed while the database it was built on is still open; run() closes
    // that after the last step.
    menu.reset();
    QCoreApplication::processEvents();
    std::error_code ec;
    // With an error_code a failed lookup counts as "not there" instead of throwing. A missing icon
    // is reported in the detail and does not fail the step.
    const bool icon = fs::exists(platform::shipped_dir() / "talvo.ico", ec);
    return "開けた画面：" + titles.join(QStringLiteral("・")).toStdString() + "／アイコン同梱：" +
           (icon ? "True" : "False");
}

}  // namespace talvo::selftest
