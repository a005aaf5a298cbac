/*
 * Turns the calendars of selected people in one month into a printable page or a workbook. The
 * constructor builds the month pickers and two columns of the same make, then fills them through
 * load(), which the show button runs again. The print and save buttons of both columns lead to
 * make(), which gathers the selected names, reads the pickers and follows one of the two paths.
 * The columns must exist before load() runs, because build_column() sets the list pointers that it
 * fills.
 */
#include "talvo/ui/calendar_win.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "talvo/outputs/print_html.h"
#include "talvo/rules/month.h"
#include "talvo/rules/month_queries.h"
#include "talvo/support/errors.h"
#include "talvo/ui/output_files.h"
#include "talvo/ui/page_opener.h"

namespace talvo::ui {

namespace {

QString word_of(CalendarKind kind) {
    return kind == CalendarKind::user ? QStringLiteral("利用者") : QStringLiteral("ヘルパー");
}

}  // namespace

CalendarWin::CalendarWin(App* owner) : Window(owner, QStringLiteral("カレンダー出力")) {
    auto* lay = root_layout();

    // Month and "表示".
    auto* top = new QHBoxLayout;
    int y = 0, m = 0;
    // Without a latest month, y and m stay 0 and go to year_month_pickers like that.
    if (const auto latest = latest_record_month(db)) std::tie(y, m) = *latest;
    pickers_ = year_month_pickers(top, y, m);
    auto* show = new QPushButton(QStringLiteral("表示"));
    top->addWidget(show);
    top->addStretch(1);
    lay->addLayout(top);
    on_click(show, [this] { load(); });

    // The two columns.
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(0, 10, 0, 10);
    columns->setSpacing(0);  // each column keeps 6 pixels on both sides
    columns->addWidget(build_column(CalendarKind::user), 1);
    columns->addWidget(build_column(CalendarKind::helper), 1);
    lay->addLayout(columns, 1);

    // Hint.
    auto* hint = new QLabel(QStringLiteral("「印刷」はブラウザで開いて印刷画面を出します（PDFにも保存できます）。"));
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(HINT_FG)));
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lay->addWidget(hint);

    add_close_row();

    load();
}

QWidget* CalendarWin::build_column(CalendarKind kind) {
    const QString label = word_of(kind);
    auto* col = new QWidget(this);
    auto* lay = new QVBoxLayout(col);
    lay->setContentsMargins(6, 0, 6, 0);
    lay->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("%1（複数選択可）").arg(label));
    heading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lay->addWidget(heading);

    auto* list = new QListWidget(col);
    list->setFont(ui_font(11));
    // A plain click replaces the selection, while Ctrl and Shift extend it.
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    heading->setBuddy(list);
    lay->addWidget(list, 1);
    (kind == CalendarKind::user ? users_ : helpers_) = list;

    auto* all = new QPushButton(QStringLiteral("すべて選択"));
    auto* print = new QPushButton(QStringLiteral("%1カレンダーを印刷").arg(label));
    auto* save = new QPushButton(QStringLiteral("Excelファイルで保存"));
    lay->addSpacing(4);
    lay->addWidget(all);
    lay->addSpacing(4);
    lay->addWidget(print);
    lay->addSpacing(4);
    lay->addWidget(save);
    // `list` and `kind` are captured by value, which ties each button to its own column although
    // both columns run through this code.
    on_click(all, [list] { list->selectAll(); });
    on_click(print, [this, kind] { make(kind, How::print); });
    on_click(save, [this, kind] { make(kind, How::save); });
    return col;
}

// Both lists are cleared and refilled, so an earlier selection is lost even when the same month is
// shown again.
void CalendarWin::load() {
    const int y = pickers_.year_text().toInt();
    const int m = pickers_.month_text().toInt();
    const auto [users, helpers] = people_in_month(db, y, m);
    // The pairs hold pointers, so one loop fills the real widgets from the real name lists without
    // copying the names.
    for (auto [list, names] : {std::pair{users_, &users}, std::pair{helpers_, &helpers}}) {
        list->clear();
        for (const auto& n : *names) list->addItem(qs(n));
    }
    // A month that has people of one kind gives no warning; the other list just stays empty.
    if (users.empty() && helpers.empty()) {
        // Just after the window shows, so that the warning stands over it.
        const QString msg =
            QStringLiteral("%1年%2月の予定がまだありません。\n先に「予定表作成」で予定を作ってください。")
                .arg(y)
                .arg(m);
        // The text is captured by value, since the local is gone by the time the delayed call
        // runs.
        app->later(50, this, [this, msg] { warn(msg); });
    }
}

void CalendarWin::make(CalendarKind kind, How how) {
    const QString word = word_of(kind);
    QListWidget* list = this->list(kind);
    std::vector<std::string> names;
    // Going through the rows by index gives the names in the order of the list, whatever order
    // they were clicked in.
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected()) names.push_back(str(list->item(i)->text()));
    if (names.empty())
        return warn(
            QStringLiteral("%1が選択されていません。%1を選択してください（「すべて選択」もあります）。").arg(word));

    // The month as the pickers stand now, which may differ from the one last shown.
    const int y = pickers_.year_text().toInt();
    const int m = pickers_.month_text().toInt();
    // Both formats share this stem: for service users in April 2025 it is 利用者カレンダー_2025年4月, and
    // .html or .xlsx is added below.
    const QString stem = QStringLiteral("%1カレンダー_%2年%3月").arg(word).arg(y).arg(m);
    // The print path ends here and asks for no file; the name is passed along with the page.
    if (how == How::print) {
        show_page(*this, calendar_html(db, y, m, names, kind), str(stem + QStringLiteral(".html")));
        return;
    }
    const QString file = ask_save_path(excel_request(stem + QStringLiteral(".xlsx")));
    if (file.isEmpty()) return;
    const auto path = to_path(file);
    // A refused file returns from the handler, so neither the success message nor open_file
    // follows a failed save.
    try {
        build_calendars(db, y, m, names, kind, path);
    } catch (const FileAccessError&) {
        return warn(save_refused(QStringLiteral("ファイルを保存できませんでした。")));
    }
    info(QStringLiteral("選択された%1カレンダーを作成しました（%2人分）")
             .arg(word)
             .arg(static_cast<long long>(names.size())));
    open_file(path);
}

}  // namespace talvo::ui
