/*
 * Shows one service user's plan rows, registers many at once for the checked weeks and weekdays,
 * and changes or deletes selected ones. The constructor builds the four areas of the window and
 * later closes it again if required master data is missing. The button handlers read the widgets,
 * warn and return on incomplete input, then call the database functions and rebuild the list
 * through show_user(). shown_user_ says whose rows the list holds, which can differ from the user
 * in the selector.
 */
#include "talvo/ui/plan_win.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>

#include "talvo/rules/plans.h"
#include "talvo/rules/times.h"
#include "talvo/store/counts.h"
#include "talvo/store/db.h"
#include "talvo/support/text.h"
#include "talvo/ui/widgets.h"

namespace talvo::ui {

namespace {

constexpr int READY_CHECK_MS = 50;

QLabel* hint_label(const QString& text) {
    auto* l = new QLabel(text);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(HINT_FG)));
    return l;
}

// A drop-down that only picks from its list; it starts with nothing chosen.
QComboBox* read_only_combo(const QStringList& choices, int width) {
    auto* box = new QComboBox;
    box->addItems(choices);
    box->setMinimumContentsLength(width);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Must follow addItems, because Qt makes the first item current when an empty drop-down is
    // filled.
    box->setCurrentIndex(-1);
    return box;
}

QStringList q_list(const std::vector<std::string>& items) {
    QStringList out;
    for (const auto& s : items) out << qs(s);
    return out;
}

// Chooses `text` in a read-only drop-down, or nothing when it is not a choice.
void choose(QComboBox* box, const QString& text) { box->setCurrentIndex(box->findText(text)); }

// Chooses a stored value; one that is no longer offered joins the choices until the
// next row is loaded, so that a change keeps it unless the user picks another.
void choose_stored(QComboBox* box, const QStringList& offered, const QString& stored) {
    while (box->count() > offered.size()) box->removeItem(box->count() - 1);
    // With three offered types, a stored type that is not among them becomes the fourth item; the
    // next load trims the box back to three first. An empty value is not added.
    if (!stored.isEmpty() && box->findText(stored) < 0) box->addItem(stored);
    choose(box, stored);
}

}  // namespace

// ---- Window -----------------------------------------------------------------------

PlanWin::PlanWin(App* owner) : Window(owner, QStringLiteral("利用者計画一括作成")) {
    // Read before the frames are built, since both type drop-downs take their choices from it.
    // load_selected() uses the same list to tell offered types from added ones, so list and
    // drop-down must stay in step.
    type_names_ = db.type_names_for_mode();
    const auto helper_items = people_items(db, PersonKind::Helper);
    auto* lay = root_layout();
    lay->addLayout(build_user_row());
    lay->addWidget(build_bulk_frame(helper_items));
    lay->addWidget(build_list(), 1);
    lay->addWidget(build_edit_frame(helper_items));

    // Status line and closing.
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(status_bar(), 1);
    auto* close_btn = new QPushButton(QStringLiteral("閉じる"));
    bottom->addWidget(close_btn);
    lay->addLayout(bottom);
    on_click(close_btn, [this] { destroy(); });

    // Rows the sync or an import brought in show at once.
    refresh_on(Data::plans, [this] {
        // Until a user has been shown there is no list to bring up to date.
        if (shown_user_) show_user(*shown_user_);
    });

    // Once the window is up, so that the warning stands over it.
    app->later(READY_CHECK_MS, this, [this] { guarded([this] { check_ready(); }); });
}

// The service user whose plan is shown.
QLayout* PlanWin::build_user_row() {
    auto* top = new QHBoxLayout;
    user_ = new FilterCombo(this, people_items(db, PersonKind::User), 20);
    auto* show_btn = new QPushButton(QStringLiteral("表示"));
    top->addWidget(form_label(QStringLiteral("利用者（名前・カナを打つと絞り込めます）"), user_));
    top->addWidget(user_);
    top->addWidget(show_btn);
    top->addStretch(1);
    // Choosing a user shows the plan without the button; both ways go through show_plan().
    user_->on_change([this] { show_plan(); });
    on_click(show_btn, [this] { show_plan(); });
    return top;
}

// Bulk registration: checked weeks × checked weekdays.
QWidget* PlanWin::build_bulk_frame(const std::vector<FilterItem>& helper_items) {
    auto* bulk = new QGroupBox(QStringLiteral("一括登録（チェックした週×曜日に、同じ内容の計画を作る）"));
    auto* bulk_lay = new QVBoxLayout(bulk);
    auto* checks = new QHBoxLayout;
    checks->addWidget(new QLabel(QStringLiteral("週目")));
    for (int w = 0; w < 5; ++w) {
        weeks_[w] = new QCheckBox(QStringLiteral("第%1").arg(w + 1));
        // All weeks start checked and all weekdays unchecked, so a plan repeats weekly by default,
        // but the user has to pick the days.
        weeks_[w]->setChecked(true);
        checks->addWidget(weeks_[w]);
    }
    checks->addWidget(new QLabel(QStringLiteral("　曜日")));
    // The box at index d stands for PLAN_DAYS[d]; register_plans() relies on the same order when
    // it reads the boxes back.
    for (std::size_t d = 0; d < PLAN_DAYS.size(); ++d) {
        days_[d] = new QCheckBox(qs(PLAN_DAYS[d]));
        checks->addWidget(days_[d]);
    }
    checks->addStretch(1);
    bulk_lay->addLayout(checks);
    bulk_lay->addWidget(hint_label(QStringLiteral(
        "「第1」＝その月の1回目の曜日（例：第1月曜）。毎週なら第1〜第5を全部チェックしたままにします。")));
    auto* form = new QHBoxLayout;
    type_ = read_only_combo(q_list(type_names_), 8);
    start_ = new TimeCombo(bulk);
    end_ = new TimeCombo(bulk);
    helper_ = new FilterCombo(bulk, helper_items, 16);
    auto* register_btn = new QPushButton(QStringLiteral("計画に登録"));
    form->addWidget(form_label(QStringLiteral("種別"), type_));
    form->addWidget(type_);
    form->addWidget(form_label(QStringLiteral("開始"), start_));
    form->addWidget(start_);
    form->addWidget(form_label(QStringLiteral("終了"), end_));
    form->addWidget(end_);
    form->addWidget(form_label(QStringLiteral("ヘルパー"), helper_));
    form->addWidget(helper_);
    form->addWidget(register_btn);
    form->addStretch(1);
    bulk_lay->addLayout(form);
    bulk_lay->addWidget(
        hint_label(QStringLiteral("時刻は一覧から選ぶほか、「930」「9:30」のように打っても入ります。")));
    on_click(register_btn, [this] { register_plans(); });
    return bulk;
}

// The shown user's plan rows.
QWidget* PlanWin::build_list() {
    // The column order is fixed in two other places: show_user() fills the cells in this order,
    // and delete_plans() reads them by index for its question.
    auto [frame, tree] =
        make_tree(this,
                  {QStringLiteral("連番"), QStringLiteral("週目"), QStringLiteral("曜日"), QStringLiteral("種別"),
                   QStringLiteral("開始"), QStringLiteral("終了"), QStringLiteral("ヘルパー")},
                  {50, 50, 50, 70, 70, 70, 200}, 12, SelectMode::Extended);
    tree_ = tree;
    // This also fires when the selection becomes empty or covers several rows; load_selected()
    // leaves the change row alone then.
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { guarded([this] { load_selected(); }); });
    return frame;
}

// Change or delete the selected row(s).
QWidget* PlanWin::build_edit_frame(const std::vector<FilterItem>& helper_items) {
    auto* edit = new QGroupBox(QStringLiteral("選択した行の変更・削除（削除は複数選択可：Ctrl／Shift＋クリック）"));
    auto* edit_lay = new QHBoxLayout(edit);
    // These texts are read back as numbers in change_plan(), so they have to stay plain digits.
    edit_week_ = read_only_combo({"1", "2", "3", "4", "5"}, 3);
    QStringList day_names;
    for (const auto& d : PLAN_DAYS) day_names << qs(d);
    edit_day_ = read_only_combo(day_names, 3);
    edit_type_ = read_only_combo(q_list(type_names_), 7);
    edit_start_ = new TimeCombo(edit, 6);
    edit_end_ = new TimeCombo(edit, 6);
    edit_helper_ = new FilterCombo(edit, helper_items, 14);
    auto* change_btn = new QPushButton(QStringLiteral("変更"));
    auto* delete_btn = new QPushButton(QStringLiteral("削除"));
    edit_lay->addWidget(form_label(QStringLiteral("週目"), edit_week_));
    edit_lay->addWidget(edit_week_);
    edit_lay->addWidget(form_label(QStringLiteral("曜日"), edit_day_));
    edit_lay->addWidget(edit_day_);
    edit_lay->addWidget(form_label(QStringLiteral("種別"), edit_type_));
    edit_lay->addWidget(edit_type_);
    edit_lay->addWidget(form_label(QStringLiteral("開始"), edit_start_));
    edit_lay->addWidget(edit_start_);
    edit_lay->addWidget(form_label(QStringLiteral("終了"), edit_end_));
    edit_lay->addWidget(edit_end_);
    edit_lay->addWidget(form_label(QStringLiteral("ヘルパー"), edit_helper_));
    edit_lay->addWidget(edit_helper_);
    edit_lay->addWidget(change_btn);
    edit_lay->addWidget(delete_btn);
    edit_lay->addStretch(1);
    on_click(change_btn, [this] { change_plan(); });
    on_click(delete_btn, [this] { delete_plans(); });
    return edit;
}

void PlanWin::check_ready() {
    // The separator closes one bracket and opens the next, and the message adds the outer pair:
    // names A and B come out as 「A」「B」.
    const std::string missing = text::join(missing_masters(db), "」「");
    if (missing.empty()) return;
    warn(
        qs("先に「" + missing +
           "」で登録してください。\n計画は「どの利用者に・どのヘルパーが行くか」を決めるため、両方の登録が必要です。"));
    // Comes after the warning, which needs the window to stand over.
    destroy();
}

void PlanWin::show_plan() {
    const auto code = user_->get_value();
    if (!code) return warn(QStringLiteral("利用者を選択してください"));
    show_user(*code);
}

void PlanWin::show_user(const std::string& code) {
    // After a refresh, code refers to the string inside shown_user_ itself. Assigning it to itself
    // leaves it intact, so it is still good for the query below.
    shown_user_ = code;
    tree_->clear();
    for (const auto& p : plans_for_user(db, code)) {
        // A row without a sequence number gets a blank cell. The plan's id goes along as the row's
        // key, from which selected_ids() finds the plan again.
        tree_->add_row({p.seq ? QString::number(*p.seq) : QString(), QString::number(p.week_no), qs(p.day_name),
                        qs(p.service_type), qs(p.start), qs(p.end), qs(p.helper_name)},
                       p.id);
    }
}

void PlanWin::register_plans() {
    // The user comes from the selector, not from the list; after registering, the list switches to
    // that user.
    const auto user = user_->get_value();
    if (!user) return warn(QStringLiteral("利用者を選択してください"));
    const auto helper = helper_->get_value();
    if (type_->currentIndex() < 0 || !helper) return warn(QStringLiteral("種別とヘルパーを選択してください"));
    std::vector<int> weeks;
    // Boxes count from 0 and weeks from 1: with the first and third checked, weeks is {1, 3}.
    // Together with two weekdays that makes four week and day pairs to register.
    for (int w = 0; w < 5; ++w)
        if (weeks_[w]->isChecked()) weeks.push_back(w + 1);
    std::vector<std::string> days;
    for (std::size_t d = 0; d < PLAN_DAYS.size(); ++d)
        if (days_[d]->isChecked()) days.push_back(PLAN_DAYS[d]);
    if (weeks.empty() || days.empty()) return warn(QStringLiteral("週・曜日を少なくとも1つずつ選択してください"));

    // A refusal (times, helper) raises before anything is written and is shown as it is.
    const auto [added, updated] =
        bulk_register_plans(db, *user, text::strip(str(user_->text())), weeks, days, start_->get_time(),
                            end_->get_time(), str(type_->currentText()), *helper);
    // Reached only when registration raised no error, so a refused one leaves the list and the
    // entries untouched.
    show_user(*user);
    flash(QStringLiteral("計画に反映しました（新規 %1 件／上書き %2 件）").arg(added).arg(updated));
}

std::vector<std::int64_t> PlanWin::selected_ids() const {
    std::vector<std::int64_t> ids;
    // In list order, whatever order the rows were clicked in.
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        const auto* item = tree_->topLevelItem(i);
        if (item->isSelected()) ids.push_back(TreeList::key(item));
    }
    return ids;
}

void PlanWin::load_selected() {
    const auto ids = selected_ids();
    // With no row or several selected there is no single plan to load, and the change row keeps
    // its contents.
    if (ids.size() != 1) return;
    // Read from the database instead of the list cells, which show the helper's name but not the
    // code needed below.
    const auto found = plan_by_id(db, ids.front());
    if (!found) return;  // gone meanwhile (the sync); the change row keeps what it had
    const PlanRow& p = *found;
    choose(edit_week_, QString::number(p.week_no));
    choose(edit_day_, qs(p.day_name));
    // Only the type can bring in a value outside its choices; week and day go blank in that case,
    // and change_plan() then asks for them.
    choose_stored(edit_type_, q_list(type_names_), qs(p.service_type));
    edit_start_->set_text(qs(p.start));
    edit_end_->set_text(qs(p.end));
    edit_helper_->set_value(p.helper_code);
}

void PlanWin::change_plan() {
    const auto ids = selected_ids();
    // The row to change is the one selected now, so the check is repeated here: the change row may
    // still show a plan that is no longer selected.
    if (ids.size() != 1) return warn(QStringLiteral("変更したい行を1つ選択してください"));
    const auto helper = edit_helper_->get_value();
    if (edit_week_->currentIndex() < 0 || edit_day_->currentIndex() < 0 || edit_type_->currentIndex() < 0 || !helper)
        return warn(QStringLiteral("週目・曜日・種別・ヘルパーをすべて選択してください"));
    // The plan keeps its id and takes all its values from the change row. If this raises, neither
    // the reload nor the message below is reached.
    update_plan(db, ids.front(), edit_week_->currentText().toLongLong(), str(edit_day_->currentText()),
                str(edit_type_->currentText()), edit_start_->get_time(), edit_end_->get_time(), *helper);
    // The list follows the user whose row was changed, whatever the selector holds now.
    if (shown_user_) show_user(*shown_user_);
    flash(QStringLiteral("変更しました"));
}

void PlanWin::delete_plans() {
    // Collected before the question is asked, so the deletion covers these rows even if the
    // selection changes while the question is open.
    const auto ids = selected_ids();
    if (ids.empty()) return warn(QStringLiteral("削除したい行を選択してください（複数選択可）"));
    QString question;
    if (ids.size() == 1) {
        const auto* row = tree_->selectedItems().constFirst();
        // Passing all texts in one arg() call fills the placeholders in a single pass; in a chain
        // of calls, a "%2" inside a cell's text would be replaced too. Columns: 1 week, 2 day, 3
        // type, 4 start, 5 end, 6 helper.
        question = QStringLiteral("以下の計画を削除しますか？\n\n第%1週　%2曜日　%3〜%4\n種別：%5　ヘルパー：%6")
                       .arg(row->text(1), row->text(2), row->text(4), row->text(5), row->text(3), row->text(6));
    } else {
        question = QStringLiteral("%1件の計画を削除しますか？").arg(static_cast<qulonglong>(ids.size()));
    }
    // Anything but a confirmation leaves the rows and the selection as they are.
    if (!ask_destructive(question, QStringLiteral("計画の削除"))) return;
    delete_plan_rows(db, ids);
    // Rebuilds the list for the user whose rows were deleted, even if the selector has moved on to
    // someone else.
    if (shown_user_) show_user(*shown_user_);
}

}  // namespace talvo::ui
