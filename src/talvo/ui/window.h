#pragma once
// The window base every child window derives from, the one interface through which
// windows show message boxes and file dialogs, and the look shared by all windows.
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QAbstractButton;
class QVBoxLayout;

namespace talvo {
class DB;
}

namespace talvo::ui {

class MainMenu;

// Colours and the filter selector's "no filter" choice, shared by all windows.
inline constexpr char NAVY[] = "#1F2937";
inline constexpr char YELLOW[] = "#F2DA34";
inline constexpr char SELECT_BG[] = "#FFF59D";
inline constexpr char OVERLAP_BG[] = "#FFC782";
inline constexpr char OK_FG[] = "#1B5E20";
inline constexpr char HINT_FG[] = "#555";
inline constexpr char ALL[] = "（すべて）";
inline constexpr char DEFAULT_TITLE[] = "Talvo";

// Fonts are built on call: a QFont resolves against the running application.
// "Noto Sans CJK JP" stands in where Yu Gothic UI is missing, so that Japanese
// glyphs stay Japanese under any locale.
QFont FONT();
QFont FONT_B();
QFont ui_font(int point_size, bool bold = false);

// The times every time selector offers (00:00 … 23:55 in 5-minute steps).
const std::vector<std::string>& TIMES();

// UTF-8 core text to Qt text and back.
inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string str(const QString& s) { return s.toStdString(); }

// What a file dialog asks for. Filters are (description, pattern) pairs.
struct FileRequest {
    QString title;
    QString suggested_name;
    QString default_suffix;  // without the dot
    std::vector<std::pair<QString, QString>> filters;
};

// Every message box and file dialog of the program goes through this; the program
// uses the Qt one, tests a fake that answers and records.
class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void info(QWidget* parent, const QString& msg, const QString& title) = 0;
    virtual void warn(QWidget* parent, const QString& msg, const QString& title) = 0;
    virtual bool ask(QWidget* parent, const QString& msg, const QString& title) = 0;
    // The chosen path, or empty text when cancelled.
    virtual QString save_file(QWidget* parent, const FileRequest& req) = 0;
    virtual QString open_file(QWidget* parent, const FileRequest& req) = 0;
};

// Standard Qt message boxes (with Japanese button texts) and file dialogs.
class QtPrompter final : public Prompter {
public:
    void info(QWidget* parent, const QString& msg, const QString& title) override;
    void warn(QWidget* parent, const QString& msg, const QString& title) override;
    bool ask(QWidget* parent, const QString& msg, const QString& title) override;
    QString save_file(QWidget* parent, const FileRequest& req) override;
    QString open_file(QWidget* parent, const FileRequest& req) override;
};

// Runs `fn` once after `ms` milliseconds, unless `context` is gone by then. Tests
// replace it so that nothing waits on a real timer.
using LaterFn = std::function<void(int ms, QObject* context, std::function<void()> fn)>;
LaterFn qt_later();

// Runs an action of a window; any error is shown as a warning over `parent`
// instead of escaping into the event loop (which would end the program).
void run_guarded(Prompter& prompter, QWidget* parent, const std::function<void()>& fn);
// The same for widgets that do not know their window: finds the window that holds `w`.
void run_guarded(QWidget* w, const std::function<void()>& fn);

// A child window of the main window: modal, closed by Escape through destroy(),
// and its closing refreshes the main window's start-up guide.
class Window : public QWidget {
    Q_OBJECT
public:
    Window(MainMenu* app, const QString& title);

    MainMenu* app;
    DB& db;

    void info(const QString& msg, const QString& title = DEFAULT_TITLE);
    void warn(const QString& msg, const QString& title = DEFAULT_TITLE);
    bool ask(const QString& msg, const QString& title = DEFAULT_TITLE);
    Prompter& prompter();

    // Creates the (single) status line, unplaced; the caller puts it into a layout.
    QLabel* status_bar(QWidget* parent = nullptr);
    // Shows a short confirmation in the status line for 6 seconds.
    void flash(const QString& msg);

    // Closes the window; subclasses may override (and call the base).
    virtual void destroy();

    // Connects a button so that its action runs guarded.
    void on_click(QAbstractButton* button, std::function<void()> fn);
    void guarded(const std::function<void()>& fn);

    // Shows the window unless the main window keeps child windows hidden (self-test).
    void present();

    // The window's top-to-bottom layout, with the 12-pixel inner margin.
    QVBoxLayout* root_layout() const { return root_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QVBoxLayout* root_;
    QPointer<QLabel> status_;
    bool destroyed_ = false;
};

inline constexpr int FLASH_MS = 6000;

}  // namespace talvo::ui
