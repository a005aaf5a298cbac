/*
 * Shows a form for creating or logging in to an administrator account and pairs the database with
 * it. go() checks the input, then starts the request on a worker thread and a timer on the UI
 * thread. The timer takes the outcome when it arrives and passes it to finish(), which stores the
 * pairing and starts the sync, or shows the error and lets the user try again. A non-null poll_
 * marks the time between go() and finish().
 */
#include "talvo/ui/pair_win.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "talvo/store/db.h"
#include "talvo/support/text.h"
#include "talvo/ui/sync_part.h"
#include "talvo/ui/web_win.h"
#include "talvo/ui/widgets.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"

namespace talvo::ui {

namespace {

constexpr char HINT_CREATE[] =
    "ログインIDは半角英数字4文字以上（例：office01）、パスワードは8文字以上にしてください。個人の名前は使わないでくださ"
    "い。"
    "このIDで、スマホからWEB版に管理者としてログインします。ほかの職員のIDは、WEB版の「ログインIDの発行・停止」で作れま"
    "す。";
constexpr char HINT_LOGIN[] =
    "WEB版の管理者のログインIDとパスワードを入れてください。つなぐと、WEB版の予定・計画を、このPCの内容で作り直します"
    "。";
constexpr int POLL_MS = 50;

}  // namespace

PairWin::PairWin(App* owner, WebWin* parent_win)
    : Window(owner, QStringLiteral("スマホ連携を始める")), parent_win_(parent_win) {
    auto* lay = root_layout();
    lay->setSpacing(0);

    // Mode.
    create_choice = new QRadioButton(QStringLiteral("はじめてWEB版を使う（管理者のログインIDを、ここで作ります）"));
    login_choice = new QRadioButton(QStringLiteral("すでにWEB版の管理者IDがある（そのIDでつなぎます）"));
    create_choice->setChecked(true);
    lay->addWidget(create_choice);
    lay->addSpacing(2);
    lay->addWidget(login_choice);
    lay->addSpacing(8);
    // Connected after setChecked above, because toggle() uses widgets that are created further
    // down. The two radio buttons exclude each other, so watching one catches a switch in either
    // direction.
    connect(create_choice, &QRadioButton::toggled, this, [this] { toggle(); });

    // Form.
    auto* form = new QGridLayout;
    form->setHorizontalSpacing(6);
    form->setVerticalSpacing(6);
    login_id = new QLineEdit;
    password = new QLineEdit;
    confirm = new QLineEdit;
    int row = 0;
    for (auto* entry : {login_id, password, confirm}) {
        entry->setFixedWidth(char_width(entry, 24));
        if (entry != login_id) {
            entry->setEchoMode(QLineEdit::Password);
            entry->setStyleSheet(QStringLiteral("lineedit-password-character: 9679;"));  // ●
        }
        const char* text = entry == login_id ? "ログインID" : entry == password ? "パスワード" : "パスワード（確認）";
        auto* label = form_label(QString::fromUtf8(text), entry);
        // Kept so that toggle() can hide the label together with its field.
        if (entry == confirm) confirm_label_ = label;
        form->addWidget(label, row, 0);
        form->addWidget(entry, row, 1, Qt::AlignLeft);
        ++row;
    }
    lay->addLayout(form);
    lay->addSpacing(8);

    hint = new QLabel;
    hint->setWordWrap(true);
    hint->setFixedWidth(460);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(HINT_FG)));
    lay->addWidget(hint);
    lay->addSpacing(10);

    auto* buttons = new QHBoxLayout;
    go_button = new QPushButton(QStringLiteral("つなぐ"));
    auto* close = new QPushButton(QStringLiteral("閉じる"));
    buttons->addWidget(go_button);
    buttons->addStretch(1);
    buttons->addWidget(close);
    lay->addLayout(buttons);
    on_click(go_button, [this] { go(); });
    on_click(close, [this] { destroy(); });

    // The initial choice was made before the signal was connected, so the matching hint and row
    // are set up here.
    toggle();
    // The clerk types first: the ID, not the mode, takes the keys when the window opens.
    login_id->setFocus();
}

// A request on its way is aborted, and its thread ends before the window goes.
PairWin::~PairWin() = default;

std::string PairWin::mode() const { return create_choice->isChecked() ? "create" : "login"; }

bool PairWin::connecting() const { return poll_ != nullptr; }

void PairWin::toggle() {
    const bool create = mode() == "create";
    // Hidden, the row keeps its place in the grid for when it comes back.
    confirm->setVisible(create);
    confirm_label_->setVisible(create);
    hint->setText(QString::fromUtf8(create ? HINT_CREATE : HINT_LOGIN));
    // The width must match the label's fixed width set in the constructor, or the wrapped text
    // gets the wrong height.
    hint->setMinimumHeight(hint->heightForWidth(460));
}

void PairWin::go() {
    if (connecting()) return;
    // Blanks around the ID are dropped, but the password is taken exactly as typed.
    const std::string id = text::strip(str(login_id->text()));
    const std::string pw = str(password->text());
    if (id.empty() || pw.empty()) return warn(QStringLiteral("ログインIDとパスワードを入れてください"));
    if (mode() == "create" && password->text() != confirm->text())
        return warn(QStringLiteral("パスワードと、確認のパスワードが違います"));

    go_button->setEnabled(false);
    setCursor(Qt::WaitCursor);
    // Remembers the ID that was sent, so that editing the field during the request cannot change
    // what finish() stores.
    login_id_ = id;
    // Only the request runs there; the windows' connection stores its outcome on this thread.
    request_.start(
        [base = web_url(db), m = mode(), id, pw](std::stop_token stop, const BackgroundTask<Reply>::Post& post) {
            http::Client client;
            // Declared after the client and so destroyed before it: a stop request cannot reach a
            // client that no longer exists.
            const std::stop_callback abort(stop, [&client] { client.abort(); });
            try {
                post({pair_request(base, m, id, pw, {}, &client), nullptr});
            } catch (...) {
                // An exception cannot cross threads by itself; it travels as a pointer and is
                // thrown again in finish() on the UI thread.
                post({std::nullopt, std::current_exception()});
            }
        });
    poll_ = new QTimer(this);
    connect(poll_, &QTimer::timeout, this, [this] {
        // take() gives nothing until the worker has posted, and the timer simply tries again at
        // the next tick.
        if (auto outcome = request_.take()) finish(*outcome);
    });
    poll_->start(POLL_MS);
}

void PairWin::finish(const Reply& outcome) {
    // This runs inside the timer's own timeout signal, so the timer is deleted later, not at once.
    // Clearing poll_ right away makes connecting() false.
    poll_->deleteLater();
    poll_ = nullptr;
    unsetCursor();
    // A failure to store the pairing takes the same path as a failed request. The reply is
    // dereferenced only without an error, the case in which the worker posted one.
    std::exception_ptr error = outcome.error;
    if (!error) {
        try {
            store_pairing(db, *outcome.reply, login_id_);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        // The window stays open with its fields as they were, ready for another attempt.
        go_button->setEnabled(true);
        return guarded([&] { std::rethrow_exception(error); });
    }
    info(QStringLiteral("つなぎました。このあと、PCの予定・計画をWEB版に送ります（数十秒かかることがあります）。\n\n"
                        "次に、スマホでWEB版（") +
         qs(web_url(db)) +
         QStringLiteral("）にこのIDでログインし、下の「名簿QR」の「全員分」を読み込むと、名前が表示されます。"));
    if (SyncPart* sync = app->sync_part()) {
        sync->refresh_sync_label();
        sync->start_sync();
        sync->sync_now();
    }
    // Copied before destroy(), so that the last step does not read a member of this window. The
    // pointer is null if the web window has been closed.
    QPointer<WebWin> parent = parent_win_;
    destroy();
    if (parent) parent->update_sync_status();
}

}  // namespace talvo::ui
