// Start-up: read the command line, then hand off or open the database and run the main window.
#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "talvo/app/cli.h"
#include "talvo/app/startup.h"
#include "talvo/platform/platform.h"
#include "talvo/plugin_host/load.h"
#include "talvo/selftest/selftest.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/ui/japanese.h"
#include "talvo/ui/main_menu.h"
#include "talvo/update/updater.h"

namespace {

// Set while the windowing system is being reached: Qt ends the process with a
// fatal message when there is no display, and the user should read why instead.
talvo::DB* db_during_gui_start = nullptr;
// Set while a start-up error looks for a display to show itself on.
bool error_box_start = false;
QtMessageHandler previous_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (type == QtFatalMsg && error_box_start) std::_Exit(1);  // no display: standard error said it all
    if (type == QtFatalMsg && db_during_gui_start) {
        std::fputs(
            "Talvo: 画面を表示できませんでした（ディスプレイに接続できません）。"
            "デスクトップの画面から起動してください。\n",
            stderr);
        std::fprintf(stderr, "(%s)\n", msg.section(QLatin1Char('\n'), 0, 0).toLocal8Bit().constData());
        db_during_gui_start->close();
        std::_Exit(1);
    }
    if (previous_handler) previous_handler(type, context, msg);
}

int run_main_window(talvo::DB& db, int argc, char** argv, std::string start_notice) {
    db_during_gui_start = &db;
    previous_handler = qInstallMessageHandler(on_qt_message);
    QApplication app(argc, argv);
    db_during_gui_start = nullptr;
    QApplication::setApplicationName(QStringLiteral("Talvo"));
    talvo::ui::use_japanese(app);
    talvo::ui::MainMenuOptions options;
    options.start_notice = std::move(start_notice);
    options.plugins = [](talvo::ui::MainMenu& m) { return talvo::host::load_plugins(m.db); };
    talvo::ui::MainMenu menu(db, std::move(options));
    menu.show();
    // Whoever started us (the update swapper) learns that the window is up once the loop runs.
    QTimer::singleShot(0, &menu, [] { talvo::platform::report_started(); });
    return QApplication::exec();
}

// A start-up error goes to standard error and, where there is a screen to show it
// on, into a message box as well.
int report_start_error(const std::string& message, int argc, char** argv) {
    std::cerr << message << "\n";
    if (!talvo::platform::has_display()) return 1;  // nobody would see a box
    error_box_start = true;
    previous_handler = qInstallMessageHandler(on_qt_message);
    QApplication app(argc, argv);
    error_box_start = false;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return 1;  // nobody sees it
    talvo::ui::use_japanese(app);
    talvo::ui::QtPrompter().warn(nullptr, QString::fromStdString(message), QStringLiteral("Talvo"));
    return 1;
}

int open_and_run(const talvo::cli::Options& opts, int argc, char** argv) {
    const auto fonts = talvo::platform::prepare_fonts();  // meanwhile the database opens
    std::unique_ptr<talvo::DB> db;
    std::vector<std::filesystem::path> open_to_others;
    try {
        std::optional<std::filesystem::path> path;
        if (opts.db) path = talvo::files::utf8_path(*opts.db);
        db = talvo::open_office_db(path, &open_to_others);
    } catch (const talvo::StartupError& e) {
        return report_start_error("Talvo: " + e.message(), argc, argv);
    } catch (const std::exception& e) {
        return report_start_error("Talvo: 起動できませんでした: " + talvo::message_of(e), argc, argv);
    }
    try {
        run_main_window(*db, argc, argv, talvo::open_to_others_notice(open_to_others));
    } catch (const std::exception& e) {
        std::cerr << "Talvo: " << talvo::message_of(e) << "\n";
        db->close();
        return 1;
    }
    db->close();
    return 0;
}

// The self-test builds its windows hidden; without a display it still needs a platform to build them on.
int run_selftest(const std::string& result_file, int argc, char** argv) {
    if (!talvo::platform::has_display()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Talvo"));
    talvo::ui::use_japanese(app);
    try {
        return talvo::selftest::run(talvo::files::utf8_path(result_file)) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "Talvo: 動作確認を終えられませんでした: " << talvo::message_of(e) << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    talvo::platform::take_start_report();
    talvo::platform::prepare_desktop();
    talvo::platform::tune_memory();
    const std::vector<std::string> args = talvo::platform::arguments(argc, argv);
    const auto parsed = talvo::cli::parse(args);
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    if (!parsed.options) return parsed.exit_code;
    const auto& opts = *parsed.options;
    // The update swapper: no database, no window.
    if (opts.finish_update) {
        talvo::finish_update(talvo::files::utf8_path(*opts.finish_update));
        return 0;
    }
    if (talvo::platform::install_kind() == talvo::platform::InstallKind::self_updating)
        talvo::remove_update_leftovers(talvo::platform::executable_path());
    // The self-test works on a database of its own: --db is left alone.
    if (opts.selftest) return run_selftest(*opts.selftest, argc, argv);
    return open_and_run(opts, argc, argv);
}
