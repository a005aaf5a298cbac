/*
 * Collects one record by hand and writes it to the database. The constructor lays out the form and
 * wires the two buttons. add() reads the widgets back, stores the record, checks the month for
 * problems, closes the dialog and then signals the result. destroy() serves both the close button
 * and a successful add, and gives the input back to the editor. A refused entry leaves add() by
 * exception before destroy() is reached, so the dialog stays open with what was typed.
 */
#include "talvo/ui/add_record_win.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "talvo/rules/month_queries.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/ui/widgets.h"

namespace talvo::ui {

namespace {

// The adjust policy sizes the box from `width` characters instead of from its items, so a long
// entry does not widen the form.
QComboBox* read_only_choices(QWidget* parent, const QStringList& items, int width) {
    auto* box = new QComboBox(parent);
    box->addItems(items);
    box->setMinimumContentsLength(width);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return box;
}

}  // namespace

AddRecordWin::AddRecordWin(App* owner, QWidget* editor, int year, int month, std::optional<int> day)
    : Window(owner, QStringLiteral("予定を追加（臨時の訪問など）")), editor_(editor), year_(year), month_(month) {
    auto* lay = root_layout();

    // The form: labels right-aligned, fields left-aligned.
    auto* form = new QGridLayout;
    form->setColumnStretch(1, 1);
    int row = 0;
    // `row` is captured by reference, so each call fills the next line of the grid: the date goes
    // to row 0, the start time to row 1.
    auto add_row = [&](const QString& label, QWidget* buddy, QLayoutItem* field) {
        form->addWidget(form_label(label, buddy), row, 0);
        form->addItem(field, row, 1, Qt::AlignLeft);
        ++row;
    };
    // The stretch after the widget takes up the spare width, so the field keeps its own size at
    // the left edge.
    auto single = [](QWidget* w) {
        auto* l = new QHBoxLayout;
        l->addWidget(w);
        l->addStretch(1);
        return l;
    };

    QStringList days;
    for (int d = 1; d <= last_day_of(year, month); ++d) days << QString::number(d);
    day_ = read_only_choices(this, days, 4);
    // Day numbers start at 1 and indexes at 0, so day 15 selects index 14. A day the month does
    // not have falls back to the 1st.
    day_->setCurrentIndex(day && day_in_month(year, month, *day) ? *day - 1 : 0);
    auto* date_row = new QHBoxLayout;
    date_row->addWidget(new QLabel(qs(year_month_text(year, month))));
    date_row->addWidget(day_);
    date_row->addWidget(new QLabel(QStringLiteral("日")));
    date_row->addStretch(1);
    add_row(QStringLiteral("日付"), day_, date_row);

    start_ = new TimeCombo(this);
    end_ = new TimeCombo(this);
    add_row(QStringLiteral("開始"), start_, single(start_));
    add_row(QStringLiteral("終了"), end_, single(end_));

    QStringList types;
    for (const auto& name : db.type_names_for_mode()) types << qs(name);
    type_ = read_only_choices(this, types, 8);
    // Index -1 leaves the box blank, so the type is an empty string in add() until the user picks
    // one.
    type_->setCurrentIndex(-1);
    add_row(QStringLiteral("種別"), type_, single(type_));

    user_ = new FilterCombo(this, people_items(db, PersonKind::User), 20);
    helper_ = new FilterCombo(this, people_items(db, PersonKind::Helper), 20);
    add_row(QStringLiteral("利用者"), user_, single(user_));
    add_row(QStringLiteral("ヘルパー"), helper_, single(helper_));

    note_ = note_box(this, 36);
    add_row(QStringLiteral("備考"), note_, single(note_));
    lay->addLayout(form);

    // Hint.
    auto* hint = new QLabel(QStringLiteral("時刻は「930」「9:30」と打っても入ります。名前は1文字打つと絞り込めます。\n"
                                           "備考は%1文字まで。派遣台帳の備考欄と、スマホの予定に出ます。")
                                .arg(NOTE_MAX));
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(HINT_FG)));
    lay->addWidget(hint);

    // Buttons.
    auto* buttons = new QHBoxLayout;
    auto* add_btn = new QPushButton(QStringLiteral("追加する"));
    auto* close_btn = new QPushButton(QStringLiteral("閉じる"));
    buttons->addWidget(add_btn);
    buttons->addStretch(1);
    buttons->addWidget(close_btn);
    lay->addLayout(buttons);
    on_click(add_btn, [this] { add(); });
    on_click(close_btn, [this] { destroy(); });

    start_->setFocus();
}

void AddRecordWin::add() {
    // The list holds plain day numbers and has one selected from the start, so the conversion
    // gives a day of the month fixed at construction.
    const int day = day_->currentText().toInt();
    const std::string date = iso_date(date_of(year_, month_, day));
    // Refusals raise with their message; the guard shows it over this dialog.
    const std::int64_t id =
        add_record(db, date, start_->get_time(), end_->get_time(), str(type_->currentText()),
                   user_->get_value().value_or(""), helper_->get_value().value_or(""), note_text(note_));

    // The search runs after the insert, so the new record takes part in it. A problem that carries
    // its id sets the flag.
    const auto problems = find_problems(db, year_, month_);
    const bool overlaps =
        std::any_of(problems.begin(), problems.end(), [id](const Problem& p) { return p.record.id == id; });
    // Closing first puts the editor back in front before a receiver of the signal acts. The values
    // sent are locals worked out before the close.
    destroy();
    emit record_added(id, day, overlaps);
}

// editor_ is a QPointer and turns null once the editor is deleted, so an editor that went away
// while the dialog was open is skipped, as is a hidden one.
void AddRecordWin::destroy() {
    Window::destroy();
    // The editor, not the main window, is the window in use again.
    if (editor_ && editor_->isVisible()) {
        editor_->raise();
        editor_->activateWindow();
    }
}

}  // namespace talvo::ui
