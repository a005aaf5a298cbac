#include "talvo/ui/main_menu.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <utility>

#include "talvo/platform/platform.h"
#include "talvo/rules/times.h"
#include "talvo/store/counts.h"
#include "talvo/store/db.h"
#include "talvo/store/settings.h"
#include "talvo/support/build_info.h"
#include "talvo/support/clock.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"
#include "talvo/ui/masters.h"
#include "talvo/ui/month_openers.h"
#include "talvo/ui/plan_openers.h"
#include "talvo/ui/update_notice.h"
#include "talvo/ui/web_win.h"
#include "talvo/ui/widgets.h"
#include "talvo/web/pairing.h"

namespace talvo::ui {

const std::vector<GuideStep> GUIDE_STEPS = {
    {"① ヘルパーを登録", "helpers", "helpers", "人"},
    {"② 利用者を登録", "users", "users", "人"},
    {"③ 利用計画（週ごとの予定）を作る", "plans", "plan", "件"},
    {"④ 予定表を作る（月の予定）", "records", "create", "件（今月以降）"},
    {"⑤ カレンダー・派遣台帳を印刷", nullptr, "calendar", nullptr},
};

namespace {

constexpr char GUIDE_TITLE[] = "はじめての方へ：この順番で進めます";
constexpr char GUIDE_DONE_TITLE[] = "準備ができました。毎月の流れ：④→予定編集→⑤";
constexpr char MARK_NEXT_FG[] = "#B8860B";

// A label that reacts to a click, for the banner's sync and update notices.
class ClickLabel final : public QLabel {
public:
    explicit ClickLabel(std::function<void()> on_click) : on_click_(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && on_click_) run_guarded(this, on_click_);
        QLabel::mouseReleaseEvent(e);
    }

private:
    std::function<void()> on_click_;
};

// Step ④ counts the records from the first day of the current month on.
std::string guide_from_date() {
    const auto today = clock::today();
    return iso_date(today.year() / today.month() / 1);
}

QString step_button_style(const char* background) {
    return QStringLiteral(
               "QPushButton { text-align: left; border: none; padding: 4px 6px; background: %1; }"
               "QPushButton:hover { text-decoration: underline; }")
        .arg(QLatin1String(background));
}

// Labelled frames stay white inside, as the rest of the window.
QString group_style() {
    return QStringLiteral(
        "QGroupBox { background: white; border: 1px solid #C8CCD2; border-radius: 3px; margin-top: 0.9em; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0px 4px; }");
}

}  // namespace

MainMenu::MainMenu(DB& db_, MainMenuOptions options) : QWidget(nullptr), db(db_), options_(std::move(options)) {
    counts_ahead_ = std::make_unique<ProgressCountsAhead>(db, guide_from_date());
    prompter_ = options_.prompter ? options_.prompter : std::make_shared<QtPrompter>();
    if (!options_.later) options_.later = qt_later();
    update_notice = std::make_unique<UpdateNotice>(*this, options_.updater);

    // Title, icon, background and the look of every window.
    setWindowTitle(QStringLiteral("Talvo　介護シフト管理"));
    apply_look();
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Banner.
    root->addWidget(build_banner());
    sync = std::make_unique<SyncPart>(*this, sync_label, options_.start_worker);

    root->addWidget(build_body(), 1);

    // Guide and sync label reflect the database.
    refresh_guide();
    sync->refresh_sync_label();
    if (is_paired(db)) sync->start_after_first_paint(this);
    // The close request goes to closeEvent().

    if (!options_.start_notice.empty()) later(300, this, [this] { warn(qs(options_.start_notice)); });
    // The repair notice once the window is up.
    later(300, this, [this] { guarded([this] { show_dedupe_notice(); }); });
    later(1500, this, [this] { update_notice->check_update_in_background(); });
    order_tabs(this);
    adjustSize();
}

MainMenu::~MainMenu() = default;

// Body: the guide column at the left, the menu column taking the rest.
QWidget* MainMenu::build_body() {
    auto* body = new QWidget(this);
    auto* body_lay = new QHBoxLayout(body);
    body_lay->setContentsMargins(20, 14, 20, 14);
    body_lay->setSpacing(16);
    auto* guide_col = new QVBoxLayout;
    auto* menu_col = new QVBoxLayout;
    body_lay->addLayout(guide_col);
    body_lay->addLayout(menu_col, 1);

    // Openers and the guide.
    make_openers();
    guide_col->addWidget(build_guide());
    guide_col->addStretch(1);

    // The plugins come first so that their button's presence is known.
    load_plugins();
    for (const auto& [title, buttons] : menu_groups()) {
        menu_col->addWidget(build_group(title, buttons));
        if (title == QStringLiteral("出力・印刷"))
            output_group_ = static_cast<QGroupBox*>(menu_col->itemAt(menu_col->count() - 1)->widget());
    }
    menu_col->addStretch(1);
    return body;
}

// The button groups, top to bottom.
std::vector<std::pair<QString, std::vector<MainMenu::MenuButton>>> MainMenu::menu_groups() {
    return {
        {QStringLiteral("マスタ"),
         {{QStringLiteral("利用者マスタ"), opener_action("users")},
          {QStringLiteral("ヘルパーマスタ"), opener_action("helpers")},
          {QStringLiteral("種別マスタ"), [this] { open<TypeMaster>(); }},
          {QStringLiteral("CSVで一括登録"), opener_action("csv_import")}}},
        {QStringLiteral("計画・予定"),
         {{QStringLiteral("利用計画"), opener_action("plan")},
          {QStringLiteral("予定表作成"), opener_action("create")},
          {QStringLiteral("予定編集（追加・変更・削除）"), opener_action("edit")}}},
        {QStringLiteral("出力・印刷"), output_buttons()},
        {QStringLiteral("データ"),
         {{QStringLiteral("バックアップ（CSV書き出し）"), [this] { backup_out(); }},
          {QStringLiteral("バックアップから戻す（CSV取込）"), [this] { backup_in(); }},
          {QStringLiteral("WEB版（スマホ）との連携・名簿QR"), opener_action("web")}}},
        {QStringLiteral("その他"),
         {{QStringLiteral("設定"), [this] { open<SettingsWin>(); }},
          {QStringLiteral("ソフトの更新（いまの版 %1）").arg(QLatin1String(APP_VERSION)),
           [this] { update_notice->open_window(); }}}},
    };
}

void MainMenu::apply_look() {
    if (QStyleFactory::keys().contains(QStringLiteral("windowsvista"), Qt::CaseInsensitive))
        QApplication::setStyle(QStringLiteral("windowsvista"));
    QApplication::setFont(FONT());
    // Reading the icon file loads an image plugin and decodes every size: it waits for the first paint.
    new FirstPaint(this, [this] {
        later(0, this, [] {
            const auto icon = platform::shipped_dir() / "talvo.ico";
            std::error_code ec;
            if (std::filesystem::exists(icon, ec))
                QApplication::setWindowIcon(QIcon(QString::fromStdString(files::utf8_text(icon))));
        });
    });
}

QWidget* MainMenu::build_banner() {
    auto* banner = new QWidget(this);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setFixedHeight(90);
    banner->setAttribute(Qt::WA_StyledBackground, true);
    banner->setStyleSheet(QStringLiteral("#banner { background: %1; }").arg(QLatin1String(NAVY)));
    auto* lay = new QHBoxLayout(banner);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("Talvo"), banner);
    title->setFont(ui_font(28, true));
    title->setStyleSheet(QStringLiteral("color: %1; padding: 12px 20px;").arg(QLatin1String(YELLOW)));
    auto* sub = new QLabel(QStringLiteral("介護シフト管理"), banner);
    sub->setFont(ui_font(14));
    sub->setStyleSheet(QStringLiteral("color: white;"));
    lay->addWidget(title);
    lay->addWidget(sub);
    lay->addStretch(1);

    // The update window and the web link window attach to these clicks.
    update_label = new ClickLabel([this] { update_notice->open_window(); });
    update_label->setFont(FONT_B());
    update_label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(YELLOW)));
    lay->addWidget(update_label);
    lay->addSpacing(10);
    sync_label = new ClickLabel([this] { openers.at("web")(); });
    sync_label->setFont(FONT());
    sync_label->setStyleSheet(QStringLiteral("color: white; padding: 0px 20px;"));
    lay->addWidget(sync_label);
    return banner;
}

void MainMenu::make_openers() {
    openers["users"] = [this]() -> Window* {
        return open<PeopleMaster>(PersonKind::User, QStringLiteral("利用者マスタ"));
    };
    openers["helpers"] = [this]() -> Window* {
        return open<PeopleMaster>(PersonKind::Helper, QStringLiteral("ヘルパーマスタ"));
    };
    add_plan_openers(*this);
    add_month_openers(*this);
    openers["web"] = [this]() -> Window* { return open<WebWin>(); };
}

Window* MainMenu::haken_daicho() { return openers.at("daicho")(); }

std::function<void()> MainMenu::opener_action(const std::string& key) {
    if (!openers.contains(key)) return {};
    return [this, key] { openers.at(key)(); };
}

QWidget* MainMenu::build_guide() {
    auto* box = new QGroupBox(QString::fromUtf8(GUIDE_TITLE), this);
    guide = box;
    box->setFont(FONT_B());
    box->setStyleSheet(group_style());
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(8, 6, 8, 6);
    grid->setColumnStretch(1, 1);
    const QFontMetrics bold_metrics(FONT_B());
    for (std::size_t i = 0; i < GUIDE_STEPS.size(); ++i) {
        const auto& step = GUIDE_STEPS[i];
        const int r = static_cast<int>(i);
        auto* mark = new QLabel(box);
        mark->setFont(FONT_B());
        mark->setFixedWidth(bold_metrics.horizontalAdvance(QLatin1Char('0')) * 3 + 4);
        mark->setAlignment(Qt::AlignCenter);
        auto* button = new QPushButton(QString::fromUtf8(step.label), box);
        button->setFont(FONT());
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(step_button_style("white"));
        button->ensurePolished();
        mark->setFixedHeight(button->sizeHint().height());  // level with the step, not with its count
        if (auto action = opener_action(step.opener))
            connect(button, &QPushButton::clicked, this, [this, action] { guarded(action); });
        else
            button->setEnabled(false);
        // The count goes under its step rather than beside it, so that the window fits a
        // laptop's screen; the guide has height to spare beside the menu.
        auto* note = new QLabel(box);
        note->setFont(FONT());
        note->setStyleSheet(QStringLiteral("color: %1; padding: 0px 8px;").arg(QLatin1String(HINT_FG)));
        note->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        note->hide();
        auto* cell = new QVBoxLayout;
        cell->setSpacing(0);
        cell->addWidget(button);
        cell->addWidget(note);
        grid->addWidget(mark, r, 0, Qt::AlignTop);
        grid->addLayout(cell, r, 1);
        guide_rows.push_back({mark, button, note});
    }
    // The title it ends with fits from the start, so that reaching it never widens the window. The
    // size hint leaves out where the style sheet puts the title, so the style is asked for its place.
    box->setTitle(QString::fromUtf8(GUIDE_DONE_TITLE));
    box->ensurePolished();
    QStyleOptionGroupBox title;
    title.initFrom(box);
    title.text = box->title();
    title.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &title, QStyle::SC_GroupBoxLabel, box);
    box->setMinimumWidth(std::max(box->minimumSizeHint().width(), label.right() + 1 + label.left()));
    box->setTitle(QString::fromUtf8(GUIDE_TITLE));
    return box;
}

QWidget* MainMenu::build_group(const QString& title, const std::vector<MenuButton>& buttons) {
    auto* box = new QGroupBox(title, this);
    box->setFont(FONT_B());
    box->setStyleSheet(group_style());
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(8, 6, 8, 6);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    const int columns = buttons.size() == 3 ? 3 : 2;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto* b = new QPushButton(buttons[i].label, box);
        b->setFont(ui_font(12));
        b->setStyleSheet(QStringLiteral("QPushButton { padding: 8px; }"));
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        if (buttons[i].action)
            connect(b, &QPushButton::clicked, this, [this, fn = buttons[i].action] { guarded(fn); });
        else
            b->setEnabled(false);
        grid->addWidget(b, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }
    // The columns share the width equally once each button has its own: at the narrowest
    // window a short label gives way to a long one.
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
    return box;
}

void MainMenu::refresh_guide() {
    if (!guide) return;
    const std::string from = guide_from_date();
    std::optional<std::map<std::string, long long>> ahead;
    if (counts_ahead_) ahead = std::exchange(counts_ahead_, nullptr)->take(from);
    const auto progress = ahead ? std::move(*ahead) : progress_counts(db, from);
    std::vector<std::optional<long long>> counts;
    for (const auto& step : GUIDE_STEPS)
        counts.push_back(step.table ? std::optional(progress.at(step.table)) : std::nullopt);
    bool next_marked = false;
    int done_count = 0;
    for (std::size_t i = 0; i < GUIDE_STEPS.size(); ++i) {
        const auto& step = GUIDE_STEPS[i];
        auto& row = guide_rows[i];
        const bool done = counts[i] && *counts[i] != 0;
        if (done) {
            ++done_count;
            row.mark->setText(QStringLiteral("✓"));
            row.mark->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(OK_FG)));
            row.button->setStyleSheet(step_button_style("white"));
        } else if (!next_marked) {
            next_marked = true;
            row.mark->setText(QStringLiteral("▶"));
            row.mark->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(MARK_NEXT_FG)));
            row.button->setStyleSheet(step_button_style(SELECT_BG));
        } else {
            row.mark->setText({});
            row.mark->setStyleSheet(QStringLiteral("color: black;"));
            row.button->setStyleSheet(step_button_style("white"));
        }
        row.note->setText(done ? QString::number(*counts[i]) + QString::fromUtf8(step.unit) : QString());
        row.note->setVisible(!row.note->text().isEmpty());
    }
    if (done_count == 4 && !guide_final_) {
        guide_final_ = true;
        guide->setTitle(QString::fromUtf8(GUIDE_DONE_TITLE));
    }
}

void MainMenu::show_dedupe_notice() {
    const auto notice = settings::dedupe_notice(db);
    if (!notice) return;
    info(
        QStringLiteral(
            "同じコードが2人に付いていたため、次のように直しました。予定・計画もその人の分だけ付け替えています。\n\n") +
            qs(*notice) +
            QStringLiteral("\n\n請求ソフトなど、ほかでコードを使っている場合は、そちらも合わせてください。"),
        QStringLiteral("コードを直しました"));
    settings::clear_dedupe_notice(db);
}

void MainMenu::closeEvent(QCloseEvent* event) {
    // Stopped now, so that its request ends while the loop winds down; every background job is
    // waited for when this window and its children go.
    sync->stop();
    event->accept();
    QCoreApplication::quit();
}

// Timed work (the sync and update polls, the start after the first paint) runs from the event
// loop, where an error would end the program: it is shown like a button's.
void MainMenu::later(int ms, QObject* context, std::function<void()> fn) {
    // The prompter is shared, so a call that fires after this window has gone still has it.
    options_.later(ms, context, [prompter = prompter_, fn = std::move(fn)] { run_guarded(*prompter, nullptr, fn); });
}

void MainMenu::info(const QString& msg, const QString& title) { prompter_->info(this, msg, title); }
void MainMenu::warn(const QString& msg, const QString& title) { prompter_->warn(this, msg, title); }
bool MainMenu::ask(const QString& msg, const QString& title) { return prompter_->ask(this, msg, title); }
bool MainMenu::ask_destructive(const QString& msg, const QString& title) {
    return prompter_->ask_destructive(this, msg, title);
}
void MainMenu::guarded(const std::function<void()>& fn) { run_guarded(*prompter_, this, fn); }

}  // namespace talvo::ui
