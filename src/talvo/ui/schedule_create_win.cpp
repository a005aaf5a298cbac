/*
 * Makes the records of a picked month from the weekly plans, for everyone or for the users
 * selected in a list. The constructor builds the window and fills the list once; create() then
 * works in a fixed order: read the choice, generate, count what is already there, ask if something
 * would be replaced, replace, report, warn, close. The same filter goes to generation, count and
 * replacement, so that all three speak of the same users. A return before the replacement leaves
 * the window open for another try.
 */
#include "talvo/ui/schedule_create_win.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <optional>
#include <unordered_set>

#include "talvo/rules/month.h"
#include "talvo/rules/month_checks.h"
#include "talvo/store/counts.h"
#include "talvo/store/db.h"
#include "talvo/support/text.h"

namespace talvo::ui {

ScheduleCreateWin::ScheduleCreateWin(App* owner) : Window(owner, QStringLiteral("予定表作成")) {
    auto* lay = root_layout();

    // The month, at today's.
    auto* month_row = new QHBoxLayout;
    month_ = year_month_pickers(month_row);
    month_row->addStretch(1);
    lay->addLayout(month_row);

    lay->addWidget(new QLabel(QStringLiteral("計画（週ごとの決まった予定）から、この月の予定を作ります。")));

    // Everyone, or only the chosen service users.
    auto* target = new QGroupBox(QStringLiteral("作る対象"));
    auto* target_lay = new QVBoxLayout(target);
    all_ = new QRadioButton(QStringLiteral("全員（この月の予定を、計画から作り直す）"));
    chosen_ = new QRadioButton(QStringLiteral("選んだ利用者だけ（月の途中で増えた人など。ほかの人の予定はそのまま）"));
    all_->setChecked(true);
    list_ = new QListWidget;
    list_->setFont(FONT());
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Only service users with plan rows can get records.
    const auto planned = planned_user_codes(db);
    for (const auto& p : db.people_sorted(PersonKind::User)) {
        if (!planned.contains(p.code)) continue;
        list_->addItem(qs(p.name));
        // Pushed together with the list row, and only then: create() turns row i into a user
        // through codes_[i], so sorting or inserting in one of the two alone would pick the wrong
        // person.
        codes_.push_back(p.code);
    }
    // Ten rows high at least; the list grows with the window.
    const int row = list_->count() > 0 ? list_->sizeHintForRow(0) : QFontMetrics(list_->font()).height() + 2;
    list_->setMinimumHeight(row * 10 + 2 * list_->frameWidth());
    list_->setEnabled(false);
    target_lay->addWidget(all_);
    target_lay->addWidget(chosen_);
    target_lay->addWidget(list_, 1);
    lay->addWidget(target, 1);
    // A disabled list keeps its selection; it is ignored while everyone is chosen.
    connect(chosen_, &QRadioButton::toggled, list_, &QWidget::setEnabled);

    // Buttons.
    auto* buttons = new QHBoxLayout;
    auto* create_btn = new QPushButton(QStringLiteral("予定作成"));
    auto* close_btn = new QPushButton(QStringLiteral("閉じる"));
    buttons->addWidget(create_btn);
    buttons->addStretch(1);
    buttons->addWidget(close_btn);
    lay->addLayout(buttons);
    on_click(create_btn, [this] { create(); });
    on_click(close_btn, [this] { destroy(); });
}

void ScheduleCreateWin::create() {
    const int year = month_.year_text().toInt();
    const int month = month_.month_text().toInt();

    // Left as constructed while everyone is chosen; who then stays empty and drops out of the
    // messages.
    UserFilter filter;
    QString who;
    if (chosen_->isChecked()) {
        std::vector<std::string> codes;
        for (int i = 0; i < list_->count(); ++i)
            if (list_->item(i)->isSelected()) codes.push_back(codes_[static_cast<std::size_t>(i)]);
        if (codes.empty()) return warn(QStringLiteral("予定を作る利用者を、一覧から選んでください（複数選択可）"));
        // The size is taken before the move below, which gives the codes away.
        who = QStringLiteral("選んだ%1人の").arg(static_cast<qulonglong>(codes.size()));
        filter = std::move(codes);
    }

    // Plan problems raise here. Generation writes nothing and leaves no transaction open, so
    // the question below holds no lock that another connection would wait on.
    auto rows = generate_month_records(db, year, month, filter);
    const std::int64_t existing = count_month_records(db, year, month, filter);
    if (existing > 0) {
        const QString lost = QStringLiteral("計画から作り直すと、%1この月に手で変更した内容は失われます。").arg(who);
        // With 4 existing records of 2 chosen users in May 2025 this reads
        // 2025年5月には、すでに選んだ2人の予定が4件あります。
        const QString question = QStringLiteral("%1年%2月には、すでに%3予定が%4件あります。\n")
                                     .arg(year)
                                     .arg(month)
                                     .arg(who)
                                     .arg(static_cast<long long>(existing)) +
                                 lost + QStringLiteral("\n\n続行しますか？");
        if (!ask_destructive(question)) return;
    }
    // Reached only when there was nothing to replace or the question was answered with yes. The
    // generated rows are handed over here and must not be used afterwards.
    const auto [deleted, inserted] = replace_month_records(db, year, month, std::move(rows), filter);
    info(QStringLiteral("%1年%2月の%3予定を作成しました（%4件）")
             .arg(year)
             .arg(month)
             .arg(who)
             .arg(static_cast<long long>(inserted)));
    // The records are saved: whatever the add-ons do, the window has done its work.
    guarded([&] { show_month_warnings(year, month); });
    destroy();
}

// Runs after the save, so it only informs. Without month checks, or without a warning from them,
// it shows nothing.
void ScheduleCreateWin::show_month_warnings(int year, int month) {
    auto* checks = app->month_checks();
    if (!checks) return;
    const auto lines = checks->month_warnings(year, month);
    if (lines.empty()) return;
    std::string msg = std::to_string(year) + "年" + std::to_string(month) +
                      "月は、登録した月の上限を超えています。\n予定は作成しました。予定編集で直せます。\n\n";
    msg += text::first_lines(lines);
    warn(qs(msg), QStringLiteral("サービス時間のオーバー"));
}

}  // namespace talvo::ui
