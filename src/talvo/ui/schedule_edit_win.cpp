/*
 * Shows a month's records and lets the user change, delete, add and check them, with an undo. The
 * list has two modes: fill_list() shows the selected day or the whole month through the filters,
 * while run_check() shows the records with problems; check_mode_ tells refresh() which of them to
 * repeat. Selecting a single row loads it into the form, and apply_change() writes the form back.
 * Each change puts the earlier state of its records on the undo stack, then the list and the
 * calendar's counts are read again from the database. The month worked on is the one in the
 * pickers, while selected_ keeps its own year and month and may lag behind them.
 */
#include "talvo/ui/schedule_edit_win.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>
#include <tuple>
#include <unordered_map>

#include "talvo/rules/month.h"
#include "talvo/rules/month_checks.h"
#include "talvo/rules/month_queries.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/ui/add_record_win.h"
#include "talvo/ui/schedule_calendar.h"
#include "talvo/ui/schedule_list_model.h"

namespace talvo::ui {

namespace {

constexpr char BANNER_FG[] = "#7A1F00";
constexpr char NO_DAY[] = "選択日: -（日付を押すと、その日の予定が出ます）";
// These labels name the step on the undo button and in the message after the undo.
constexpr char LABEL_CHANGE[] = "予定の変更";
constexpr char LABEL_DELETE[] = "予定の削除";

// A read-only drop-down showing `text`, also when it is not one of its choices
// (a record may carry a service type that has since left the list).
void show_choice(QComboBox* box, const QString& text) {
    // A text that is not among the choices leaves the box at index -1 and appears as its
    // placeholder, where chosen_text() finds it again.
    const int i = text.isEmpty() ? -1 : box->findText(text);
    box->setCurrentIndex(i);
    box->setPlaceholderText(i < 0 ? text : QString());
}

// The counterpart of show_choice(): a real choice wins, else the placeholder counts as the value.
// A record whose type has left the list thus keeps that type when only its time is changed.
QString chosen_text(const QComboBox* box) {
    return box->currentIndex() >= 0 ? box->currentText() : box->placeholderText();
}

// Control must be the only modifier apart from the keypad flag, so Ctrl+Shift+Z is not taken for
// an undo.
bool is_undo_key(const QKeyEvent* e) {
    return e->key() == Qt::Key_Z && (e->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

std::string iso(int y, int m, int d) { return iso_date(date_of(y, m, d)); }

// The height `label` takes for `text` wrapped at `width`.
int label_height_at(QLabel* label, const QString& text, int width) {
    // heightForWidth() measures the label's current text, so the text to measure is put in for a
    // moment and the old one restored.
    const QString kept = label->text();
    label->setText(text);
    const int h = label->heightForWidth(width);
    label->setText(kept);
    return h;
}

}  // namespace

// The order matters. Both columns must exist before build_calendar(), which fills the calendar,
// the form's day box and the list. The event filters go in after the columns because
// findChildren() finds only widgets that already exist; a field added to the window later needs
// its own installEventFilter() for Ctrl+Z to reach undo().
ScheduleEditWin::ScheduleEditWin(App* owner) : Window(owner, QStringLiteral("予定編集")) {
    auto* columns = new QHBoxLayout;
    columns->setSpacing(12);
    columns->addWidget(build_left(), 0, Qt::AlignTop);
    columns->addWidget(build_centre(), 1);
    root_layout()->addLayout(columns, 1);

    // Ctrl+Z undoes from every field, also those with an undo of their own.
    installEventFilter(this);
    for (auto* w : findChildren<QWidget*>()) w->installEventFilter(this);

    build_calendar();
    refresh_on(Data::records, [this] { refresh(); });
}

QWidget* ScheduleEditWin::build_left() {
    auto* left = new QWidget(this);
    auto* lay = new QVBoxLayout(left);
    lay->setContentsMargins(0, 0, 0, 0);

    // Month and "表示".
    auto* month_row = new QHBoxLayout;
    // Opens at the month latest_record_month() gives; with no such month the pickers get 0 and 0.
    int y = 0, m = 0;
    if (const auto latest = latest_record_month(db)) std::tie(y, m) = *latest;
    pickers_ = year_month_pickers(month_row, y, m);
    auto* show = new QPushButton(QStringLiteral("表示"));
    month_row->addWidget(show);
    month_row->addStretch(1);
    lay->addLayout(month_row);
    on_click(show, [this] { build_calendar(); });

    // The calendar.
    calendar_ = new ScheduleCalendar(left);
    // Its buttons have a fixed size: so has the calendar, whatever the labels below it hold.
    calendar_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A press on a day goes through select_day(), the only place that sets selected_ to a day.
    calendar_->on_day = [this](int d) { select_day(d); };
    lay->addWidget(calendar_);

    // The check and its hint.
    auto* check = new QPushButton(QStringLiteral("チェック（重なり・時刻の逆転）"));
    lay->addWidget(check);
    on_click(check, [this] { run_check(true); });
    auto* hint = new QLabel(
        QStringLiteral("同じヘルパー・同じ利用者で時間が重なる予定と、\n終了が開始より前の予定を探します。"));
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(HINT_FG)));
    lay->addWidget(hint);

    // Which day is shown.
    day_label_ = new QLabel(QStringLiteral("選択日: -"));
    day_label_->setWordWrap(true);
    day_label_->setMaximumWidth(320);
    // Room for its longest text: a label that wraps is not asked for its height at this
    // width, and the calendar above would give up the difference when the text shortens.
    day_label_->setMinimumHeight(label_height_at(day_label_, QString::fromUtf8(NO_DAY), 320));
    lay->addWidget(day_label_);
    lay->addStretch(1);
    return left;
}

QWidget* ScheduleEditWin::build_centre() {
    auto* centre = new QWidget(this);
    auto* lay = new QVBoxLayout(centre);
    lay->setContentsMargins(0, 0, 0, 0);

    // The plugins' warnings, shown only while there are any.
    banner_ = new QLabel(centre);
    banner_->setFont(FONT_B());
    banner_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    banner_->setStyleSheet(QStringLiteral("background: %1; color: %2; padding: 4px 8px;")
                               .arg(QLatin1String(OVERLAP_BG), QLatin1String(BANNER_FG)));
    banner_->hide();
    lay->addWidget(banner_);

    // Filters and the whole month.
    auto* filters = new QHBoxLayout;
    helper_filter_ = new FilterCombo(centre, people_items(db, PersonKind::Helper), 14, true);
    user_filter_ = new FilterCombo(centre, people_items(db, PersonKind::User), 14, true);
    // Both texts are set before on_change() is given its callbacks below: refresh() would fill the
    // list through model_, which is still null here.
    helper_filter_->set_text(QString::fromUtf8(ALL));
    user_filter_->set_text(QString::fromUtf8(ALL));
    whole_month_ = new QCheckBox(QStringLiteral("月全体を表示"), centre);
    filters->addWidget(form_label(QStringLiteral("ヘルパーで絞る"), helper_filter_));
    filters->addWidget(helper_filter_);
    filters->addWidget(form_label(QStringLiteral("利用者で絞る"), user_filter_));
    filters->addWidget(user_filter_);
    filters->addWidget(whole_month_);
    filters->addStretch(1);
    lay->addLayout(filters);
    helper_filter_->on_change([this] { refresh(); });
    user_filter_->on_change([this] { refresh(); });
    connect(whole_month_, &QCheckBox::toggled, this, [this] { guarded([this] { refresh(); }); });

    // The list.
    model_ = new ScheduleListModel(this);
    list_ = new ScheduleList(centre, model_, 17);
    lay->addWidget(list_, 1);
    // Tied to the selection model the list has at this moment. Giving the view another model later
    // makes Qt create a new selection model, and the form would stop following the selection until
    // this is connected again.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { guarded([this] { load_selected(); }); });

    // The change form.
    lay->addWidget(build_form());

    // Buttons.
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("＋ 予定を追加"));
    auto* del = new QPushButton(QStringLiteral("選んだ行を削除（複数選択可）"));
    undo_button_ = new QPushButton(QStringLiteral("元に戻す（Ctrl+Z）"));
    undo_button_->setEnabled(false);
    auto* close = new QPushButton(QStringLiteral("閉じる"));
    buttons->addWidget(add);
    buttons->addWidget(del);
    buttons->addWidget(undo_button_);
    buttons->addStretch(1);
    buttons->addWidget(close);
    lay->addLayout(buttons);
    on_click(add, [this] { open_add(); });
    on_click(del, [this] { delete_selected(); });
    on_click(undo_button_, [this] { undo(); });
    on_click(close, [this] { destroy(); });

    // Status line.
    lay->addWidget(status_bar(centre));
    return centre;
}

QWidget* ScheduleEditWin::build_form() {
    auto* box = new QGroupBox(QStringLiteral("選んだ行を変更（内容を変えて「変更する」を押します）"), this);
    auto* grid = new QVBoxLayout(box);

    auto* row1 = new QHBoxLayout;
    day_ = new QComboBox(box);
    day_->setMinimumContentsLength(4);
    day_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    start_ = new TimeCombo(box);
    end_ = new TimeCombo(box);
    type_ = new QComboBox(box);
    // Read once, when the window is built; show_choice() covers records with a type that is not
    // among these.
    for (const auto& name : db.type_names_for_mode()) type_->addItem(qs(name));
    type_->setMinimumContentsLength(8);
    type_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    row1->addWidget(form_label(QStringLiteral("日"), day_));
    row1->addWidget(day_);
    row1->addWidget(form_label(QStringLiteral("開始"), start_));
    row1->addWidget(start_);
    row1->addWidget(form_label(QStringLiteral("終了"), end_));
    row1->addWidget(end_);
    row1->addWidget(form_label(QStringLiteral("種別"), type_));
    row1->addWidget(type_);
    row1->addStretch(1);
    grid->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    user_ = new FilterCombo(box, people_items(db, PersonKind::User), 16);
    helper_ = new FilterCombo(box, people_items(db, PersonKind::Helper), 16);
    row2->addWidget(form_label(QStringLiteral("利用者"), user_));
    row2->addWidget(user_);
    row2->addWidget(form_label(QStringLiteral("ヘルパー"), helper_));
    row2->addWidget(helper_);
    row2->addStretch(1);
    grid->addLayout(row2);

    auto* row3 = new QHBoxLayout;
    note_ = note_box(box, 48);
    auto* apply = new QPushButton(QStringLiteral("変更する"));
    row3->addWidget(form_label(QStringLiteral("備考"), note_, Qt::AlignRight | Qt::AlignTop), 0, Qt::AlignTop);
    row3->addWidget(note_);
    row3->addWidget(apply, 0, Qt::AlignBottom);
    row3->addStretch(1);
    grid->addLayout(row3);
    on_click(apply, [this] { apply_change(); });
    return box;
}

// toInt() gives 0 for text that is not a number.
int ScheduleEditWin::year() const { return pickers_.year_text().toInt(); }
int ScheduleEditWin::month() const { return pickers_.month_text().toInt(); }

// ---- Calendar and days -------------------------------------------------------------

void ScheduleEditWin::build_calendar() {
    const int y = year(), m = month();
    // The first eight characters keep the second hyphen: for April 2025 the prefix is "2025-04-".
    // The holiday "2025-04-29" matches, and its last two characters give day 29. Dates of another
    // length are passed over before substr() and stoi() see them.
    const std::string prefix = iso(y, m, 1).substr(0, 8);
    std::set<int> holidays;
    for (const auto& date : db.holiday_dates())
        if (date.size() == 10 && date.starts_with(prefix)) holidays.insert(std::stoi(date.substr(8, 2)));
    calendar_->build(month_grid(y, m), holidays, day_counts(db, y, m));

    day_->clear();
    for (int d = 1; d <= last_day_of(y, m); ++d) day_->addItem(QString::number(d));
    // Adding the first item to an empty box makes it current; -1 takes that back, so that no day
    // looks chosen before a record is loaded.
    day_->setCurrentIndex(-1);

    check_mode_ = false;
    // A day selected in this same month survives the rebuild. It goes through select_day() again
    // because build() has just painted every button in the plain face, which wiped the highlight.
    if (selected_ && selected_->year == y && selected_->month == m) return select_day(selected_->day);
    // Dropped before fill_list(), which would otherwise list the old month's day under the new
    // calendar.
    selected_.reset();
    fill_list();
    day_label_->setText(QString::fromUtf8(NO_DAY));
}

void ScheduleEditWin::select_day(int d) {
    const int y = year(), m = month();
    // A button of the shown month whose day the picked month lacks does nothing.
    if (!day_in_month(y, m, d)) return;
    // Both are set before fill_list() reads the selection. Ending check mode here also makes the
    // next refresh() list this day instead of running the check again.
    selected_ = Day{y, m, d};
    check_mode_ = false;
    calendar_->highlight(d);
    day_label_->setText(QStringLiteral("選択日: %1/%2/%3").arg(y).arg(m).arg(d));
    fill_list();
}

void ScheduleEditWin::update_counts() { calendar_->set_counts(day_counts(db, year(), month())); }

// ---- The list ------------------------------------------------------------------------

void ScheduleEditWin::fill_list(const std::vector<Problem>* checked) {
    const int y = year(), m = month();
    // The banner follows the pickers, even when the rows below come from a day of another month.
    update_banner(y, m);

    std::vector<ListedRecord> records;
    // The problems are those of the month the rows come from: a day chosen before the
    // pickers were changed still shows its own month's problems.
    int check_year = y, check_month = m;
    // The whole month wins over a selected day, which stays remembered for when the box is
    // cleared. With neither, the list is empty and no search for problems is made.
    if (whole_month_->isChecked()) {
        records = month_records(db, y, m);
    } else if (selected_) {
        for (auto& r : records_on(db, iso(selected_->year, selected_->month, selected_->day)))
            records.push_back(listed(std::move(r)));
        check_year = selected_->year;
        check_month = selected_->month;
    }

    // An empty value means no filter: the tests below let every row through.
    const auto helper = helper_filter_->get_value();
    const auto user = user_filter_->get_value();
    std::unordered_map<std::int64_t, std::string> reasons;
    if (!records.empty()) {
        // A check that has just run for this month need not run again.
        std::vector<Problem> found;
        // With the pickers at May and a day of April still selected, check_month is 4 and m is 5,
        // so a result handed in for May is not used and April is searched. found lives outside
        // this block because checked may point to it in the loop below.
        if (!checked || check_year != y || check_month != m) {
            found = find_problems(db, check_year, check_month);
            checked = &found;
        }
        // emplace() keeps the first entry, so a record with several problems shows the reason that
        // was found first.
        for (const auto& p : *checked) reasons.emplace(p.record.id, p.reason);
    }

    std::vector<ScheduleListModel::Row> rows;
    rows.reserve(records.size());
    for (auto& r : records) {
        if (helper && r.helper_code != *helper) continue;
        if (user && r.user_code != *user) continue;
        // Looked up before the record is moved into its row on the next line.
        const auto it = reasons.find(r.id);
        rows.push_back({std::move(r), it == reasons.end() ? std::string() : it->second});
    }
    model_->set_rows(std::move(rows));
    // The rows are new, so the form must not go on showing a record from the old ones. Callers
    // that want a row selected again call focus_record() afterwards.
    clear_form();
}

void ScheduleEditWin::update_banner(int y, int m) {
    std::vector<std::string> lines;
    if (auto* checks = app->month_checks()) lines = checks->month_warnings(y, m);
    if (lines.empty()) {
        banner_->hide();
        banner_->clear();
        return;
    }
    const auto n = static_cast<long long>(lines.size());
    QString t = QStringLiteral("⚠ %1年%2月は時間オーバーです（%3件）\n").arg(y).arg(m).arg(n);
    QStringList shown;
    // At most four lines are shown. With six, four appear and the last line reports the other 2.
    for (std::size_t i = 0; i < lines.size() && i < 4; ++i) shown << qs(lines[i]);
    t += shown.join(QLatin1Char('\n'));
    if (n > 4) t += QStringLiteral("\n…ほか%1件（追加機能の「利用者のサービス時間」で確認できます）").arg(n - 4);
    banner_->setText(t);
    banner_->show();
}

// Repeats what the list shows now: the check in check mode, else the day or month. Passing false
// keeps the check from opening a message box when the last problem has gone, since the user did
// not ask for it.
void ScheduleEditWin::refresh() {
    if (check_mode_)
        run_check(false);
    else
        fill_list();
    update_counts();
}

// Searches the picked month and lists only the records with problems. Check mode and a selected
// day exclude each other: this method drops the day when it enters the mode, and select_day() ends
// the mode when it sets one. Without problems the window falls back to the normal list.
void ScheduleEditWin::run_check(bool from_button) {
    const int y = year(), m = month();
    auto problems = find_problems(db, y, m);
    if (problems.empty()) {
        check_mode_ = false;
        if (from_button)
            info(QStringLiteral("%1年%2月は、時間の重なりや時刻の逆転は見つかりませんでした").arg(y).arg(m));
        // A pointer to an empty result still counts as a check that was run, so fill_list() need
        // not search this month a second time. A null pointer would make it search.
        fill_list(&problems);
        return;
    }
    check_mode_ = true;
    selected_.reset();
    calendar_->highlight(0);
    const auto n = static_cast<long long>(problems.size());
    std::vector<ScheduleListModel::Row> rows;
    rows.reserve(problems.size());
    // The record and the reason are moved out of each problem, so problems must not be read after
    // this loop.
    for (auto& p : problems) rows.push_back({listed(std::move(p.record)), std::move(p.reason)});
    model_->set_rows(std::move(rows));
    clear_form();
    update_banner(y, m);
    day_label_->setText(
        QStringLiteral("チェック結果： %1年%2月　%3件（オレンジの行。「注意」欄に理由）").arg(y).arg(m).arg(n));
}

// Finds the row by record id, since row numbers change whenever the list is filled. A record that
// is not listed, for example because a filter hides it, leaves the selection and the form as they
// are.
void ScheduleEditWin::focus_record(std::int64_t id) {
    const auto row = model_->row_of(id);
    if (!row) return;
    list_->select_only(*row);  // the selection loads the form
}

// ---- The form ------------------------------------------------------------------------

void ScheduleEditWin::clear_form() {
    // Index -1 and empty texts stand for nothing chosen; apply_change() refuses a form without a
    // day.
    day_->setCurrentIndex(-1);
    start_->set_text({});
    end_->set_text({});
    show_choice(type_, {});
    user_->set_text({});
    helper_->set_text({});
    set_note(note_, std::nullopt);
}

// Fills the form only for exactly one selected row; with none or several it leaves the fields
// alone. The record is read from the database rather than from the row, so the form starts from
// what is stored now.
void ScheduleEditWin::load_selected() {
    const auto ids = list_->selected_ids();
    if (ids.size() != 1) return;
    const auto rec = record_by_id(db, ids.front());
    if (!rec) return;
    // "2025-04-09" gives 9, which matches the entry "9" without a leading zero. A date of another
    // length gives 0, which is not in the box, so no day is chosen.
    const int d = rec->date.size() == 10 ? std::stoi(rec->date.substr(8, 2)) : 0;
    day_->setCurrentIndex(day_->findText(QString::number(d)));
    start_->set_text(qs(rec->start));
    end_->set_text(qs(rec->end));
    show_choice(type_, qs(rec->service_type));
    user_->set_value(rec->user_code);
    helper_->set_value(rec->helper_code);
    set_note(note_, rec->note);
}

// Writes the form into the one selected record. The input is checked before anything is written,
// so a refusal leaves both the record and the undo stack untouched and the form as the user filled
// it.
void ScheduleEditWin::apply_change() {
    const auto ids = list_->selected_ids();
    if (ids.size() != 1) return warn(QStringLiteral("変更したい行を1つ選択してください"));
    const std::int64_t id = ids.front();

    // A refusal of the rules is shown with its own message (the guard around every action).
    const auto [start, end] = check_times(start_->get_time(), end_->get_time());
    const std::string note = clean_note(note_text(note_));
    const int y = year(), m = month();
    bool ok = false;
    const int d = day_->currentText().toInt(&ok);
    // The day box was filled for the month last built, but the date is written with the month in
    // the pickers. Day 31 is therefore refused once the pickers stand at April.
    if (day_->currentIndex() < 0 || !ok || !day_in_month(y, m, d)) return warn(QStringLiteral("日を選んでください"));

    const auto user = db.find_user(user_->get_value().value_or(""));
    const auto helper = db.find_helper(helper_->get_value().value_or(""));
    const QString type = chosen_text(type_);
    if (!user || !helper || type.isEmpty()) return warn(QStringLiteral("種別・利用者・ヘルパーを選んでください"));

    // Taken before the update, as it holds the values that undo() puts back. One id goes in, so
    // front() is that record; an empty second half means it no longer exists.
    auto snapshot = snapshot_records(db, {id});
    if (!snapshot.front().second) {
        // Gone meanwhile (the sync deleted it): nothing to change, and no success to report.
        refresh();
        return warn(QStringLiteral("変更したい行を1つ選択してください"));
    }
    const std::string type_name = str(type);
    const auto number = db.type_no(type_name);
    update_record(db, id,
                  {{"date", iso(y, m, d)},
                   {"start", start},
                   {"end", end},
                   {"service_type", type_name},
                   {"type_no", number ? std::to_string(*number) : std::string()},
                   {"user_code", user->code},
                   {"user_name", user->name},
                   {"helper_code", helper->code},
                   {"helper_name", helper->name},
                   {"note", note}});
    // Pushed only after the update has returned: if it throws, no undo step appears for a change
    // that was not made.
    push_undo(LABEL_CHANGE, std::move(snapshot));
    refresh();
    // refresh() has replaced the rows and cleared the form, so the record is selected anew by its
    // id. If the change moved it to a day that is not listed, nothing is selected.
    focus_record(id);
    flash(QStringLiteral("変更しました（「元に戻す」で取り消せます）"));
}

// ---- Delete, undo, add -----------------------------------------------------------------

void ScheduleEditWin::delete_selected() {
    const auto ids = list_->selected_ids();
    if (ids.empty()) return warn(QStringLiteral("削除したい行を選択してください（複数選択可）"));
    const auto n = static_cast<long long>(ids.size());
    QString question;
    if (ids.size() == 1) {
        const auto rec = record_by_id(db, ids.front());
        if (!rec) {
            refresh();
            return warn(QStringLiteral("削除したい行を選択してください（複数選択可）"));
        }
        // All five values go into one arg() call, which replaces the markers in a single pass. In
        // chained calls a name containing "%1" would itself be filled in.
        question = QStringLiteral("以下の予定を削除しますか？\n\n%1　%2〜%3\n利用者：%4\nヘルパー：%5")
                       .arg(qs(rec->date).replace(QLatin1Char('-'), QLatin1Char('/')), qs(rec->start), qs(rec->end),
                            qs(rec->user_name), qs(rec->helper_name));
    } else {
        question = QStringLiteral("%1件の予定を削除しますか？").arg(n);
    }
    if (!ask_destructive(question, QStringLiteral("予定の削除"))) return;
    // Taken after the answer and right before the deletion, so that it holds the records as they
    // were when they went, not as they were when the question opened.
    auto snapshot = snapshot_records(db, ids);
    delete_records(db, ids);
    push_undo(LABEL_DELETE, std::move(snapshot));
    refresh();
    flash(QStringLiteral("%1件削除しました（「元に戻す」で取り消せます）").arg(n));
}

// Each new undo step comes through here, so that the button always names the newest one.
void ScheduleEditWin::push_undo(std::string label, Snapshot snapshot) {
    undo_.push(std::move(label), std::move(snapshot));
    update_undo_button();
}

void ScheduleEditWin::update_undo_button() {
    // The newest entry gives the button its text: after a deletion it reads 元に戻す：予定の削除（Ctrl+Z）.
    // Without an entry the button is disabled and loses the label.
    if (const UndoEntry* top = undo_.newest()) {
        undo_button_->setEnabled(true);
        undo_button_->setText(QStringLiteral("元に戻す：%1（Ctrl+Z）").arg(qs(top->label)));
    } else {
        undo_button_->setEnabled(false);
        undo_button_->setText(QStringLiteral("元に戻す（Ctrl+Z）"));
    }
}

// Also reached by Ctrl+Z, which ignores the button's disabled state, hence the test for an empty
// stack.
void ScheduleEditWin::undo() {
    const UndoEntry* top = undo_.newest();
    if (!top) return;
    // The entry leaves the stack only once its restore has been written.
    restore_records(db, top->snapshot);
    // top points to the entry on the stack and is not used past this line; the message takes its
    // label from the popped entry.
    const auto done = undo_.pop();
    update_undo_button();
    refresh();
    flash(QStringLiteral("「%1」を元に戻しました").arg(qs(done->label)));
}

void ScheduleEditWin::open_add() {
    const int y = year(), m = month();
    std::optional<int> day;
    // The dialog gets a day only if it belongs to the picked month. With 30 April selected and the
    // pickers at May it opens for May without a day.
    if (selected_ && selected_->year == y && selected_->month == m) day = selected_->day;
    auto* dlg = open_child<AddRecordWin>(*app, this, y, m, day);
    // With this window as the connection's context, Qt drops the connection when the window goes,
    // so a late signal cannot call into a deleted object.
    connect(dlg, &AddRecordWin::record_added, this, [this](qint64 id, int added_day, bool overlaps) {
        guarded([&] { record_added(id, added_day, overlaps); });
    });
}

void ScheduleEditWin::record_added(std::int64_t id, int day, bool overlaps) {
    // The empty second half says that no record existed under this id before, and that is the
    // state an undo goes back to.
    push_undo("予定の追加", {{id, std::nullopt}});
    // Comes before focus_record(), which can only find the record once its day is listed. It also
    // ends check mode, so the new record is shown among those of its day.
    select_day(day);
    update_counts();
    focus_record(id);
    if (overlaps)
        warn(
            QStringLiteral("追加しました。ただし、ほかの予定と時間が重なっています（オレンジの行）。\n"
                           "「チェック」で内容を確認してください。"));
}

// Sees the events of the window and of the children that existed at construction. Ctrl+Z arrives
// twice: accepting the ShortcutOverride makes Qt deliver it as an ordinary key press instead of a
// shortcut, and that press runs undo(). Returning true keeps it from the field, whose own text
// undo would otherwise run as well. Everything else goes on to Window.
bool ScheduleEditWin::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (is_undo_key(key)) {
            // Claim the key from the field's own undo, then run the editor's undo on its press.
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept();
                return true;
            }
            guarded([this] { undo(); });
            return true;
        }
    }
    return Window::eventFilter(watched, event);
}

}  // namespace talvo::ui
