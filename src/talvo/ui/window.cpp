/*
 * Gives the program's child windows their common behaviour: message boxes, file prompts, error
 * handling, keyboard order and closing. Button clicks, refreshes and closing by key or title bar
 * go through guarded(), which turns an exception into a warning box over the window. A window is
 * constructed, filled through its root layout and then shown with present(), which needs the
 * finished layout to set the tab order. destroy() is the common end of the closing paths; it hides
 * the window at once and leaves deletion to the event loop.
 */
#include "talvo/ui/window.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDebug>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "talvo/ui/file_dialogs.h"

namespace talvo::ui {

QFont ui_font(int point_size, bool bold) {
    QFont f;
    f.setFamilies({QStringLiteral("Yu Gothic UI"), QStringLiteral("Noto Sans CJK JP")});
    f.setPointSize(point_size);
    f.setBold(bold);
    return f;
}

QFont FONT() { return ui_font(11); }
QFont FONT_B() { return ui_font(11, true); }

const std::vector<std::string>& TIMES() {
    // The list is built on the first call and lives until the program ends, so callers may keep
    // the reference.
    static const std::vector<std::string> times = time_choices();
    return times;
}

// ---- Message boxes ------------------------------------------------------------------

QString break_at_phrases(const QString& msg, const QFontMetrics& fm, int width) {
    // Ends of clauses first; closing brackets and middle dots only where no clause ends.
    static const QString strong = QStringLiteral("、。，／！？ ");
    static const QString weak = QStringLiteral("）」』・");
    QStringList out;
    for (const QString& line : msg.split(QLatin1Char('\n'))) {
        qsizetype start = 0;
        while (fm.horizontalAdvance(line.mid(start)) > width) {
            // The last break that keeps the piece within the width.
            qsizetype strong_cut = -1, weak_cut = -1;
            // The last character is left out, because a cut after it would leave an empty piece. A
            // cut lies at least one character past start, so each pass makes progress.
            for (qsizetype i = start; i + 1 < line.size(); ++i) {
                const bool is_strong = strong.contains(line[i]);
                if (!is_strong && !weak.contains(line[i])) continue;
                // The piece is measured with its break mark included. Later breaks only make it
                // longer, so the search can end at the first one that is too wide.
                if (fm.horizontalAdvance(line.mid(start, i + 1 - start)) > width) break;
                (is_strong ? strong_cut : weak_cut) = i + 1;
            }
            // An earlier strong break beats a later weak one. Example with equal characters, room
            // for 20 and a line of 30: a strong mark as the 8th and a weak one as the 15th give
            // pieces of 8, 7 and 15.
            const qsizetype cut = strong_cut > 0 ? strong_cut : weak_cut;
            // No break fits, so the rest stays in one piece wider than the limit; the word wrap of
            // the label in make_message_box() has to deal with it.
            if (cut < 0) break;
            out << line.mid(start, cut - start);
            start = cut;
        }
        out << line.mid(start);
    }
    return out.join(QLatin1Char('\n'));
}

std::unique_ptr<QDialog> make_message_box(QWidget* parent, BoxKind kind, const QString& msg, const QString& title) {
    auto box = std::make_unique<QDialog>(parent);
    box->setWindowTitle(title);
    box->setModal(true);
    auto* lay = new QVBoxLayout(box.get());
    lay->setSizeConstraint(QLayout::SetFixedSize);
    lay->setContentsMargins(16, 16, 16, 12);
    lay->setSpacing(14);
    auto* top = new QHBoxLayout;
    top->setSpacing(14);
    lay->addLayout(top);

    QStyle* style = box->style();
    const auto pixmap = kind == BoxKind::information ? QStyle::SP_MessageBoxInformation
                        : kind == BoxKind::warning   ? QStyle::SP_MessageBoxWarning
                                                     : QStyle::SP_MessageBoxQuestion;
    const int icon_size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box.get());
    auto* icon = new QLabel;
    icon->setPixmap(style->standardIcon(pixmap, nullptr, box.get()).pixmap(icon_size, icon_size));
    top->addWidget(icon, 0, Qt::AlignTop);

    // Wide enough for the longest line up to a cap, so that no line breaks inside a word;
    // as high as the text up to a cap, beyond which it scrolls and the buttons stay on screen.
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("message"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Polishing applies the style's font, which has to be in place before the text is measured.
    label->ensurePolished();
    const QFontMetrics fm(label->font());
    // Example: a screen 800 pixels wide and an icon of 32 give 600 - 32 - 60 = 508. The lower
    // bound of 240 also keeps this above the 200 used for the final width, as std::clamp needs its
    // bounds in order.
    const int max_width = std::clamp(avail.width() * 3 / 4 - icon_size - 60, 240, 860);
    const QString text = break_at_phrases(msg, fm, max_width);
    label->setText(text);
    int longest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) longest = std::max(longest, fm.horizontalAdvance(line));
    // One average character of slack keeps the longest line from wrapping at its exact width.
    const int width = std::clamp(longest + fm.averageCharWidth(), 200, max_width);
    const int height = label->heightForWidth(width);
    // Example: 720 pixels of screen height and a line spacing of 20 give min(360, 400) = 360.
    const int max_height = std::min(avail.height() / 2, fm.lineSpacing() * 20);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("message_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(label);
    // setWidget() turns on the label's background filling, so this has to be switched off after it
    // for the dialog's own background to show.
    scroll->viewport()->setAutoFillBackground(false);
    label->setAutoFillBackground(false);
    // A text that fits needs no scrolling, so the area is also taken out of the tab order.
    if (height <= max_height) {
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setFixedSize(width, height);
    } else {
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        const int bar = style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
        // The scroll bar's width is added so that the text keeps the width its height was worked
        // out for.
        scroll->setFixedSize(width + bar + 2, max_height);
    }
    top->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox;
    QPushButton* default_button = nullptr;
    if (kind == BoxKind::question || kind == BoxKind::destructive_question) {
        auto* yes = buttons->addButton(QDialogButtonBox::Yes);
        auto* no = buttons->addButton(QDialogButtonBox::No);
        yes->setText(QStringLiteral("はい"));
        no->setText(QStringLiteral("いいえ"));
        // For a destructive question Enter must not confirm, so "No" becomes the default.
        default_button = kind == BoxKind::destructive_question ? no : yes;
    } else {
        default_button = buttons->addButton(QDialogButtonBox::Ok);
        default_button->setText(QStringLiteral("OK"));
    }
    // Yes and OK carry the accept role and No the reject role. Escape and the title bar's close
    // button also reject, so ask() and ask_destructive() return true only for a clear yes.
    QObject::connect(buttons, &QDialogButtonBox::accepted, box.get(), &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, box.get(), &QDialog::reject);
    lay->addWidget(buttons);
    // Only a button already in the dialog becomes its default; the focus starts there too,
    // so that Enter presses it.
    default_button->setDefault(true);
    default_button->setFocus(Qt::OtherFocusReason);
    return box;
}

QtPrompter::QtPrompter() : folders_(std::make_unique<DialogFolders>(documents_folder())) {}
QtPrompter::~QtPrompter() = default;

QString QtPrompter::run(QWidget* parent, const FileRequest& req, bool save) {
    const auto dlg = make_file_dialog(parent, req, save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen,
                                      folders_->start_dir(req.kind));
    // An empty result means that nothing was chosen. Returning here also leaves folders_ untouched
    // after a cancelled dialog.
    if (dlg->exec() != QDialog::Accepted || dlg->selectedFiles().isEmpty()) return {};
    QString chosen = dlg->selectedFiles().constFirst();
    folders_->remember(req.kind, chosen);
    return chosen;
}

void QtPrompter::info(QWidget* parent, const QString& msg, const QString& title) {
    // exec() returns once the box is closed, and the temporary pointer deletes the box at the end
    // of the statement.
    make_message_box(parent, BoxKind::information, msg, title)->exec();
}

void QtPrompter::warn(QWidget* parent, const QString& msg, const QString& title) {
    make_message_box(parent, BoxKind::warning, msg, title)->exec();
}

bool QtPrompter::ask(QWidget* parent, const QString& msg, const QString& title) {
    return make_message_box(parent, BoxKind::question, msg, title)->exec() == QDialog::Accepted;
}

bool QtPrompter::ask_destructive(QWidget* parent, const QString& msg, const QString& title) {
    return make_message_box(parent, BoxKind::destructive_question, msg, title)->exec() == QDialog::Accepted;
}

QString QtPrompter::save_file(QWidget* parent, const FileRequest& req) { return run(parent, req, true); }

QString QtPrompter::open_file(QWidget* parent, const FileRequest& req) { return run(parent, req, false); }

LaterFn qt_later() {
    // The context ties the call to an object: if that is deleted before the time is up, Qt drops
    // the call.
    return [](int ms, QObject* context, std::function<void()> fn) { QTimer::singleShot(ms, context, std::move(fn)); };
}

// ---- Guarded actions --------------------------------------------------------------

void run_guarded(Prompter& prompter, QWidget* parent, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        prompter.warn(parent, QString::fromStdString(message_of(e)), DEFAULT_TITLE);
    } catch (...) {
        prompter.warn(parent, QStringLiteral("思わぬエラーが起きました。"), DEFAULT_TITLE);
    }
}

void run_guarded(QWidget* w, const std::function<void()>& fn) {
    // The walk goes from the widget up through its parents, so the nearest window shows the error
    // and the box opens over it. The main window is reached only when no Window lies between. A
    // null widget skips the loop and has its errors logged.
    for (QWidget* p = w; p; p = p->parentWidget()) {
        if (auto* win = qobject_cast<Window*>(p)) return win->guarded(fn);
        if (auto* app = dynamic_cast<App*>(p)) return run_guarded(app->prompter(), p, fn);
    }
    // A widget outside any window of ours: nothing to show the error on, but it
    // still must not reach the event loop.
    try {
        fn();
    } catch (const std::exception& e) {
        qWarning() << "Talvo:" << QString::fromStdString(message_of(e));
    } catch (...) {
        qWarning("Talvo: unknown error");
    }
}

// ---- Keyboard order -----------------------------------------------------------------

namespace {

void collect_in_layout_order(QLayout* layout, std::vector<QWidget*>& out);

void collect_widget(QWidget* w, std::vector<QWidget*>& out) {
    // A nested window has a tab order of its own and stays out of this one.
    if (w->isWindow()) return;
    if (w->focusPolicy() & Qt::TabFocus) {
        out.push_back(w);
        return;  // a focusable widget's inner parts (an editable drop-down's entry) follow it
    }
    if (w->layout()) collect_in_layout_order(w->layout(), out);
}

void collect_in_layout_order(QLayout* layout, std::vector<QWidget*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget())
            collect_widget(w, out);
        else if (QLayout* inner = item->layout())
            collect_in_layout_order(inner, out);
    }
}

}  // namespace

void order_tabs(QWidget* root) {
    if (!root->layout()) return;
    std::vector<QWidget*> widgets;
    collect_in_layout_order(root->layout(), widgets);
    // Linking neighbours in sequence builds the chain: for a, b and c the calls are (a, b) and (b,
    // c). Widgets added to the layout later are not part of it.
    for (std::size_t i = 1; i < widgets.size(); ++i) QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

// ---- Application --------------------------------------------------------------------

QString App::ask_save_path(QWidget* parent, const FileRequest& req) {
    return choose_file(prompter(), database().path, parent, req, true);
}

QString App::ask_open_path(QWidget* parent, const FileRequest& req) {
    return choose_file(prompter(), database().path, parent, req, false);
}

// ---- Window -----------------------------------------------------------------------

Window::Window(App* app_, const QString& title)
    : QWidget(app_->main_widget(), Qt::Window), app(app_), db(app_->database()) {
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose, false);  // destroy() deletes, so that overrides run first
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(12, 12, 12, 12);
    // Parent and Qt::Window make it transient for the main window.
    if (app->modal_children()) setWindowModality(Qt::ApplicationModal);
}

Prompter& Window::prompter() { return app->prompter(); }
QString Window::ask_save_path(const FileRequest& req) { return app->ask_save_path(this, req); }
QString Window::ask_open_path(const FileRequest& req) { return app->ask_open_path(this, req); }

void Window::info(const QString& msg, const QString& title) { prompter().info(this, msg, title); }
void Window::warn(const QString& msg, const QString& title) { prompter().warn(this, msg, title); }
bool Window::ask(const QString& msg, const QString& title) { return prompter().ask(this, msg, title); }
bool Window::ask_destructive(const QString& msg, const QString& title) {
    return prompter().ask_destructive(this, msg, title);
}

QLabel* Window::status_bar(QWidget* parent) {
    // A window has one status label, so a parent given on a later call has no effect. The caller
    // places the label in a layout.
    if (status_) return status_;
    status_ = new QLabel(parent ? parent : this);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_->setFont(FONT());
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(OK_FG));
    return status_;
}

void Window::flash(const QString& msg) {
    if (!status_) return;
    status_->setText(msg);
    // The label may be gone when the timer fires, hence the QPointer. Example: A is shown at 0
    // seconds and B at 4; at 6 the first timer finds B and leaves it, and B is cleared at 10.
    QPointer<QLabel> label = status_;
    // Only this message is cleared: a newer one keeps its own six seconds.
    app->later(FLASH_MS, status_, [label, msg] {
        if (label && label->text() == msg) label->clear();
    });
}

void Window::destroy() {
    // The flag is set before anything else so that a second call, or a close event after this one,
    // does nothing. The object must outlive this call, since it may be running inside a click
    // handler of the window's own button; that is why it uses deleteLater().
    if (destroyed_) return;
    destroyed_ = true;
    hide();  // ends the modal grab now; the object goes once the event loop is free
    deleteLater();
    try {
        if (app) app->refresh_guide();
    } catch (...) {
        // The main window may be going down; the child closes in any case.
    }
}

// Escape reaches the window from whichever child had it and did not use it.
void Window::keyPressEvent(QKeyEvent* event) {
    // Escape with a modifier held is not a close request and goes to the base class.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        guarded([this] { destroy(); });
        return;
    }
    QWidget::keyPressEvent(event);
}

void Window::closeEvent(QCloseEvent* event) {
    event->accept();
    // After destroy() has run, a late close event is accepted without closing a second time.
    if (!destroyed_) guarded([this] { destroy(); });
}

// The row goes to the end of the root layout, so this is called after the other contents are
// added. The stretch pushes the button to the right.
QPushButton* Window::add_close_row() {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("閉じる"));
    row->addWidget(close);
    root_->addLayout(row);
    on_click(close, [this] { destroy(); });
    return close;
}

void Window::on_click(QAbstractButton* button, std::function<void()> fn) {
    // With the window as context, the connection ends when the window is deleted, so fn cannot run
    // on a dead object.
    connect(button, &QAbstractButton::clicked, this, [this, fn = std::move(fn)] { guarded(fn); });
}

void Window::guarded(const std::function<void()>& fn) { run_guarded(prompter(), this, fn); }

void Window::refresh_on(DataKinds kinds, std::function<void()> refresh) {
    // One shared flag is enough: a window registered for two kinds refreshes when either changes.
    // Nothing runs at registration, so the window must fill itself the first time, and each
    // further call adds another refresh.
    connect(&app->data_notice(), &DataNotice::changed, this,
            [this, kinds, refresh = std::move(refresh)](DataKinds what) {
                // A closed window waits only for the event loop to delete it.
                if (what.testAnyFlags(kinds) && !destroyed_) guarded(refresh);
            });
}

void Window::present() {
    // The contents must be complete by now, because the tab order follows the layout as it stands.
    // The order is set even when child windows are not to be shown. A size hint of 900 by 1200 on
    // a screen with 1040 pixels of usable height opens at 900 by 1040.
    order_tabs(this);
    if (!app->show_children()) return;
    // The natural size of the contents; on its own Qt stops at two thirds of the screen.
    if (const QScreen* s = screen()) resize(sizeHint().boundedTo(s->availableGeometry().size()));
    show();
}

}  // namespace talvo::ui
