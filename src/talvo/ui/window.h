#pragma once
// The window base every child window derives from, the one interface through which
// windows show message boxes and file dialogs, and the look shared by all windows.
#include <QFlags>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QDialog;
class QFontMetrics;
class QLabel;
class QAbstractButton;
class QPushButton;
class QVBoxLayout;

namespace talvo {
class DB;
class MonthWarnings;
}  // namespace talvo

namespace talvo::ui {

class Window;
class SyncPart;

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
// A path from a file dialog, exact for any characters in it.
inline std::filesystem::path to_path(const QString& s) { return std::filesystem::path(s.toStdU16String()); }

// The kinds of file the dialogs ask for; each kind remembers its own last folder.
enum class FileKind { Csv, Workbook, Backup, Web };

// What a file dialog asks for. Filters are (description, pattern) pairs.
struct FileRequest {
    QString title;
    QString suggested_name;
    QString default_suffix;  // without the dot
    std::vector<std::pair<QString, QString>> filters;
    FileKind kind = FileKind::Csv;
};

// Every message box and file dialog of the program goes through this; the program
// uses the Qt one, tests a fake that answers and records.
class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void info(QWidget* parent, const QString& msg, const QString& title) = 0;
    virtual void warn(QWidget* parent, const QString& msg, const QString& title) = 0;
    virtual bool ask(QWidget* parent, const QString& msg, const QString& title) = 0;
    // A question whose yes deletes or replaces data: Enter answers no.
    virtual bool ask_destructive(QWidget* parent, const QString& msg, const QString& title) = 0;
    // The chosen path, or empty text when cancelled.
    virtual QString save_file(QWidget* parent, const FileRequest& req) = 0;
    virtual QString open_file(QWidget* parent, const FileRequest& req) = 0;
};

class DialogFolders;

// Standard Qt message boxes (with Japanese button texts) and file dialogs.
class QtPrompter final : public Prompter {
public:
    QtPrompter();
    ~QtPrompter() override;
    void info(QWidget* parent, const QString& msg, const QString& title) override;
    void warn(QWidget* parent, const QString& msg, const QString& title) override;
    bool ask(QWidget* parent, const QString& msg, const QString& title) override;
    bool ask_destructive(QWidget* parent, const QString& msg, const QString& title) override;
    QString save_file(QWidget* parent, const FileRequest& req) override;
    QString open_file(QWidget* parent, const FileRequest& req) override;

private:
    QString run(QWidget* parent, const FileRequest& req, bool save);
    std::unique_ptr<DialogFolders> folders_;
};

// The message boxes QtPrompter runs: the text sized to its longest line up to a cap, so that
// Japanese lines are not broken inside a word, and a long text scrolls inside the box.
// A question box is accepted for はい.
enum class BoxKind { information, warning, question, destructive_question };
std::unique_ptr<QDialog> make_message_box(QWidget* parent, BoxKind kind, const QString& msg, const QString& title);
// Lines of `msg` wider than `width` pixels broken after a phrase end (、。／ and the like)
// where one fits; a line without one is left for the label to wrap.
QString break_at_phrases(const QString& msg, const QFontMetrics& fm, int width);

// Runs `fn` once after `ms` milliseconds, unless `context` is gone by then. Tests
// replace it so that nothing waits on a real timer.
using LaterFn = std::function<void(int ms, QObject* context, std::function<void()> fn)>;
LaterFn qt_later();

// Runs an action of a window; any error is shown as a warning over `parent`
// instead of escaping into the event loop (which would end the program).
void run_guarded(Prompter& prompter, QWidget* parent, const std::function<void()>& fn);
// The same for widgets that do not know their window: finds the window that holds `w`.
void run_guarded(QWidget* w, const std::function<void()>& fn);

// The kinds of data a change notice names, so that each window refreshes only for what it shows.
enum class Data : unsigned {
    records = 1u << 0,
    plans = 1u << 1,
    people = 1u << 2,
    service_types = 1u << 3,
    sync_state = 1u << 4,  // the pairing and the last sync's outcome
};
Q_DECLARE_FLAGS(DataKinds, Data)
Q_DECLARE_OPERATORS_FOR_FLAGS(DataKinds)

// The one change notice: whoever changed data outside a window says so, and every open window
// that shows that data hears it.
class DataNotice final : public QObject {
    Q_OBJECT
signals:
    void changed(talvo::ui::DataKinds what);
};

// What a child window needs from the application's main window. The main window
// implements it; a child window knows nothing else of it.
class App {
public:
    virtual ~App() = default;
    // The widget that owns every child window.
    virtual QWidget* main_widget() = 0;
    virtual DB& database() = 0;
    virtual Prompter& prompter() = 0;
    // Runs `fn` once after `ms` milliseconds, unless `context` is gone by then.
    virtual void later(int ms, QObject* context, std::function<void()> fn) = 0;
    virtual bool modal_children() const = 0;
    virtual bool show_children() const = 0;
    virtual void refresh_guide() = 0;
    // The add-ons' month checks; none when no add-on checks months.
    virtual MonthWarnings* month_checks() = 0;
    // The background sync and the banner's sync label; none where the sync does not run.
    virtual SyncPart* sync_part() { return nullptr; }

    // File dialogs that refuse the open database and its companion files.
    QString ask_save_path(QWidget* parent, const FileRequest& req);
    QString ask_open_path(QWidget* parent, const FileRequest& req);

    // Tells every open window that shows data of `what` to read it again.
    void data_changed(DataKinds what) { emit notice_.changed(what); }
    // The notice, for windows to listen to (Window::refresh_on).
    DataNotice& data_notice() { return notice_; }

private:
    DataNotice notice_;
};

// Creates a child window of `app` and shows it (unless children are kept hidden).
template <class T, class... Args>
T* open_child(App& app, Args&&... args) {
    auto* w = new T(&app, std::forward<Args>(args)...);  // owned by the main widget
    w->present();
    return w;
}

// Sets the Tab key's order to the order of the window's layouts, which is reading
// order: top to bottom, left to right, as every window is built.
void order_tabs(QWidget* root);

// A child window of the main window: modal, closed by Escape through destroy(),
// and its closing refreshes the main window's start-up guide.
class Window : public QWidget {
    Q_OBJECT
public:
    Window(App* app, const QString& title);

    App* app;
    DB& db;

    void info(const QString& msg, const QString& title = DEFAULT_TITLE);
    void warn(const QString& msg, const QString& title = DEFAULT_TITLE);
    bool ask(const QString& msg, const QString& title = DEFAULT_TITLE);
    bool ask_destructive(const QString& msg, const QString& title = DEFAULT_TITLE);
    Prompter& prompter();
    // File dialogs over this window (the database itself is refused).
    QString ask_save_path(const FileRequest& req);
    QString ask_open_path(const FileRequest& req);

    // Creates the (single) status line, unplaced; the caller puts it into a layout.
    QLabel* status_bar(QWidget* parent = nullptr);
    // Shows a short confirmation in the status line for 6 seconds.
    void flash(const QString& msg);

    // Closes the window; subclasses may override (and call the base).
    virtual void destroy();

    // Appends a row with "閉じる" at its right end, which closes the window.
    QPushButton* add_close_row();

    // Runs `refresh` (guarded) at every change notice that names one of `kinds`, while the window is open.
    void refresh_on(DataKinds kinds, std::function<void()> refresh);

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
