#pragma once
// Window tests: an offscreen application, a prompter that answers and records, a
// timer that fires on demand, and helpers that drive widgets as a person would.
#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#endif

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTreeWidget>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talvo/support/clock.h"
#include "talvo/ui/main_menu.h"
#include "test_support.h"

// Readable failure output for Qt text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace talvo::testing {

// A path as Qt writes it: '/' between the parts on every system, never the narrow code page.
inline QString qpath(const std::filesystem::path& p) { return QString::fromStdU16String(p.generic_u16string()); }

// One offscreen application for the whole test program, made before the first
// test and gone before the exit handlers run (Qt's own globals go there).
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }

    std::unique_ptr<QApplication> app;

private:
    int argc = 1;
    char name[16] = "talvo-test";
    char* argv[2] = {name, nullptr};
};
// gtest owns the environment.
inline QtEnvironment* const qt_environment =
    static_cast<QtEnvironment*>(::testing::AddGlobalTestEnvironment(new QtEnvironment));

inline QApplication& app() { return *qt_environment->app; }

// Records every box and dialog; answers questions and file dialogs from queues.
class FakePrompter final : public ui::Prompter {
public:
    struct Shown {
        std::string kind;  // info, warn, ask, save, open
        QString title;
        QString text;
        bool destructive = false;  // a question whose Enter answers no
    };
    std::vector<Shown> shown;
    std::deque<bool> answers;
    std::deque<QString> files;
    std::vector<ui::FileRequest> file_requests;
    // Runs while a question is open, before it is answered.
    std::function<void(const QString& question)> while_asking;

    void info(QWidget*, const QString& msg, const QString& title) override { shown.push_back({"info", title, msg}); }
    void warn(QWidget*, const QString& msg, const QString& title) override { shown.push_back({"warn", title, msg}); }
    bool ask(QWidget*, const QString& msg, const QString& title) override { return answer(msg, title, false); }
    bool ask_destructive(QWidget*, const QString& msg, const QString& title) override {
        return answer(msg, title, true);
    }
    QString save_file(QWidget*, const ui::FileRequest& req) override { return file("save", req); }
    QString open_file(QWidget*, const ui::FileRequest& req) override { return file("open", req); }

    // The texts of boxes of one kind, in order.
    std::vector<std::string> texts(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& s : shown)
            if (s.kind == kind) out.push_back(s.text.toStdString());
        return out;
    }
    // True when at least one question was asked and every one defaulted to no.
    bool every_question_destructive() const {
        bool any = false;
        for (const auto& s : shown) {
            if (s.kind != "ask") continue;
            if (!s.destructive) return false;
            any = true;
        }
        return any;
    }

private:
    bool answer(const QString& msg, const QString& title, bool destructive) {
        shown.push_back({"ask", title, msg, destructive});
        if (while_asking) while_asking(msg);
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << msg.toStdString();
            return false;
        }
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    QString file(const char* kind, const ui::FileRequest& req) {
        shown.push_back({kind, req.title, {}});
        file_requests.push_back(req);
        if (files.empty()) return {};
        QString f = files.front();
        files.pop_front();
        return f;
    }
};

// Timers that fire only when the test says so.
class FakeTimers {
public:
    struct Pending {
        int ms;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    std::vector<Pending> pending;

    ui::LaterFn later() {
        return [this](int ms, QObject* ctx, std::function<void()> fn) { pending.push_back({ms, ctx, std::move(fn)}); };
    }
    // Fires the i-th timer set so far (as the event loop would, skipping a gone context).
    void fire(std::size_t i) {
        auto p = pending.at(i);
        if (p.context) p.fn();
    }
};

// ---- Driving widgets ----------------------------------------------------------------

inline void send(QWidget* w, QEvent& e) { QApplication::sendEvent(w, &e); }

// Japanese text arrives through the input method, as a committed string.
inline void commit_text(QWidget* w, const QString& text) {
    QInputMethodEvent e;
    e.setCommitString(text);
    send(w, e);
}

// Replaces the text of an entry (or an editable drop-down) by typing over it.
inline void retype(QWidget* w, const QString& text) {
    if (auto* le = qobject_cast<QLineEdit*>(w)) le->selectAll();
    if (auto* cb = qobject_cast<QComboBox*>(w)) cb->lineEdit()->selectAll();
    if (text.isEmpty()) {
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        send(w, del);
    } else {
        commit_text(w, text);
    }
}

inline void press_key(QWidget* w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    send(w, press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    send(w, release);
}

inline void leave_field(QWidget* w) {
    QFocusEvent e(QEvent::FocusOut, Qt::TabFocusReason);
    send(w, e);
}

inline QAbstractButton* button(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->text() == text) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

inline void click(QWidget* root, const QString& text) {
    if (auto* b = button(root, text)) b->click();
}

// The widget a label names (its buddy).
template <class T>
T* field(QWidget* root, const QString& label) {
    for (auto* l : root->findChildren<QLabel*>())
        if (l->text() == label && l->buddy())
            if (auto* t = qobject_cast<T*>(l->buddy())) return t;
    ADD_FAILURE() << "no field " << label.toStdString();
    return nullptr;
}

// Lets windows closed by deleteLater() go.
inline void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A fresh database, today fixed at 2026-12-15, and a main window on fake dialogs and timers.
class UiTest : public DbTest {
protected:
    void SetUp() override {
        app();
        DbTest::SetUp();
        using namespace std::chrono;
        clock::set_now_for_tests(sys_days{year{2026} / 12 / 15} + hours{10});
    }
    void TearDown() override {
        menu.reset();
        flush_deletes();
        clock::set_now_for_tests(std::nullopt);
    }
    ui::MainMenu& make_menu(bool modal = true) {
        ui::MainMenuOptions o;
        o.prompter = prompter;
        o.later = timers.later();
        o.modal_children = modal;
        menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
        return *menu;
    }

    std::shared_ptr<FakePrompter> prompter = std::make_shared<FakePrompter>();
    FakeTimers timers;
    std::unique_ptr<ui::MainMenu> menu;
};

// The rows of a window's (first) list, each as its column texts.
inline QTreeWidget* list(QWidget* w) { return w->findChild<QTreeWidget*>(); }
inline std::vector<QStringList> rows(QWidget* w) {
    std::vector<QStringList> out;
    auto* t = list(w);
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
        QStringList r;
        for (int c = 0; c < t->columnCount(); ++c) r << t->topLevelItem(i)->text(c);
        out.push_back(r);
    }
    return out;
}

// A path the system refuses to write, also to root; empty when this machine has none. On Windows
// the file is held open as a spreadsheet program holds it (others may read it, not write or
// replace it) for as long as the value lives.
class RefusedPath : public std::filesystem::path {
public:
    RefusedPath() = default;
    explicit RefusedPath(std::filesystem::path p) : std::filesystem::path(std::move(p)) {}
#ifdef _WIN32
    // The open file, closed when the last copy of the value goes.
    struct Held {
        explicit Held(int f) : fd(f) {}
        ~Held() { _close(fd); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        int fd;
    };
    std::shared_ptr<Held> held;
#endif
};

inline RefusedPath refused_path(const std::filesystem::path& dir, const std::string& name) {
#ifdef _WIN32
    RefusedPath refused(dir / files::utf8_path(name));
    int fd = -1;
    if (_wsopen_s(&fd, refused.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE) != 0)
        return {};
    refused.held = std::make_shared<RefusedPath::Held>(fd);
    return refused;
#else
    const auto locked = dir / "locked";
    std::filesystem::create_directories(locked);
    ::chmod(locked.string().c_str(), 0500);
    for (const auto& p : {locked / name, std::filesystem::path("/sys") / ("talvo-test-" + name)}) {
        errno = 0;
        if (std::FILE* f = std::fopen(p.string().c_str(), "wb")) {
            std::fclose(f);
            std::filesystem::remove(p);
            continue;
        }
        if (errno == EACCES || errno == EROFS || errno == EPERM) return RefusedPath(p);
    }
    return {};
#endif
}

// Wall-clock and UI-thread CPU milliseconds of one run, for the speed suites: the CPU figure
// stays meaningful while other work shares the machine.
struct Timing {
    double wall, cpu;
};
template <class Fn>
Timing timed(Fn&& fn) {
    QElapsedTimer t;
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    t.start();
    fn();
    const double wall = static_cast<double>(t.nsecsElapsed()) / 1e6;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    return {wall,
            static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6};
}

}  // namespace talvo::testing
