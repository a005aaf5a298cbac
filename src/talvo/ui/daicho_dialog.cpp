/*
 * Builds the ledger dialog in a single function: a month row, three buttons and the handlers
 * behind them. Printing and saving both begin with chosen_month, which warns and gives nothing
 * when the month has no records. Printing leaves the dialog open, whereas a successful save closes
 * it and opens the workbook. The function returns after presenting the window, and the handlers do
 * the rest on each click.
 */
#include "talvo/ui/daicho_dialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "talvo/outputs/excel_out.h"
#include "talvo/outputs/print_html.h"
#include "talvo/rules/month.h"
#include "talvo/support/errors.h"
#include "talvo/ui/output_files.h"
#include "talvo/ui/page_opener.h"
#include "talvo/ui/widgets.h"

namespace talvo::ui {

Window* open_daicho_dialog(App& app) {
    // A plain child window: the dialog has no state beyond its two pickers.
    auto* w = new Window(&app, QStringLiteral("派遣台帳"));  // owned by the main window
    auto* lay = w->root_layout();
    DB& db = w->db;

    auto* month_row = new QHBoxLayout;
    month_row->setContentsMargins(0, 10, 0, 10);
    int y = 0, m = 0;
    if (const auto latest = latest_record_month(db)) std::tie(y, m) = *latest;
    // The handlers run after this function has returned, when a local would be gone. chosen_month
    // holds a copy of the shared pointer and is itself copied into the print and save handlers,
    // which keeps the pickers object alive for them.
    const auto pickers = std::make_shared<YearMonthPickers>(year_month_pickers(month_row, y, m));
    month_row->addStretch(1);
    lay->addLayout(month_row);

    auto* buttons = new QHBoxLayout;
    auto* print = new QPushButton(QStringLiteral("印刷（ブラウザで開く）"));
    auto* save = new QPushButton(QStringLiteral("Excelファイルで保存"));
    auto* close = new QPushButton(QStringLiteral("閉じる"));
    buttons->addWidget(print);
    buttons->addSpacing(8);
    buttons->addWidget(save);
    buttons->addStretch(1);
    buttons->addWidget(close);
    lay->addLayout(buttons);

    // The chosen month, or none (after the warning) when it has no records.
    auto chosen_month = [w, pickers]() -> std::optional<std::pair<int, int>> {
        // The pickers are read at each click, so a month changed after the dialog opened is the
        // one used.
        const int year = pickers->year_text().toInt();
        const int month = pickers->month_text().toInt();
        if (count_month_records(w->db, year, month) == 0) {
            w->warn(QStringLiteral("%1年%2月の予定がまだありません。先に「予定表作成」で予定を作ってください。")
                        .arg(year)
                        .arg(month));
            return std::nullopt;
        }
        return std::pair{year, month};
    };

    w->on_click(print, [w, chosen_month] {
        const auto ym = chosen_month();
        if (!ym) return;
        const auto [year, month] = *ym;
        show_page(*w, daicho_html(w->db, year, month),
                  str(QStringLiteral("派遣台帳%1年%2月.html").arg(year).arg(month)));
    });
    w->on_click(save, [w, chosen_month] {
        const auto ym = chosen_month();
        if (!ym) return;
        const auto [year, month] = *ym;
        const QString file =
            w->ask_save_path(excel_request(QStringLiteral("派遣台帳%1年%2月.xlsx").arg(year).arg(month)));
        // A cancelled file dialog leaves this one open with the month still chosen.
        if (file.isEmpty()) return;
        const auto path = to_path(file);
        int days = 0;
        try {
            // The number returned is shown as the count of days in the message. On a file error
            // the dialog stays open, so another file can be tried.
            days = build_haken_daicho(w->db, year, month, path);
        } catch (const FileAccessError&) {
            return w->warn(save_refused(QStringLiteral("ファイルを保存できませんでした。")));
        }
        w->info(QStringLiteral("%1年%2月の派遣台帳を作成しました（%3日分）").arg(year).arg(month).arg(days));
        // The message goes through the dialog and so comes before the close. `path` is a local of
        // this handler and can still be opened afterwards.
        w->destroy();
        open_file(path);
    });
    w->on_click(close, [w] { w->destroy(); });

    w->present();
    return w;
}

}  // namespace talvo::ui
