// The main window's backup write and restore of all records as CSV.
#include <cstdio>
#include <set>

#include "talvo/exchange/backup.h"
#include "talvo/support/clock.h"
#include "talvo/support/errors.h"
#include "talvo/support/text.h"
#include "talvo/ui/main_menu.h"
#include "talvo/ui/output_files.h"

namespace talvo::ui {

// An empty path means the dialog was cancelled and ends the action without a message. A file
// access error ends it with a warning, so the success message below is reached after a completed
// export.
void MainMenu::backup_out() {
    const QString file = ask_save_path(this, {QString(),
                                              QStringLiteral("data.csv"),
                                              QStringLiteral("csv"),
                                              {{QStringLiteral("CSV"), "*.csv"}},
                                              FileKind::Backup});
    if (file.isEmpty()) return;
    std::int64_t count = 0;
    try {
        count = export_backup_csv(db, to_path(file));
    } catch (const FileAccessError&) {
        return warn(save_refused(QStringLiteral("ファイルを保存できませんでした。")));
    }
    const auto today = clock::today();
    char date[16];
    // A date such as 2025/03/07 takes 10 characters and the terminator, which fits the 16 bytes;
    // snprintf would cut anything longer.
    std::snprintf(date, sizeof date, "%04d/%02u/%02u", static_cast<int>(today.year()),
                  static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
    info(QStringLiteral("%1時点のバックアップファイルを作成しました（%2件）")
             .arg(QLatin1String(date))
             .arg(static_cast<long long>(count)));
}

void MainMenu::backup_in() {
    const QString file = ask_open_path(this, {QStringLiteral("CSVファイルの選択"),
                                              QString(),
                                              QString(),
                                              {{QStringLiteral("CSVファイル"), "*.csv"}},
                                              FileKind::Backup});
    if (file.isEmpty()) return;
    // An unreadable file raises with the reader's own message, shown as a warning.
    BackupRecords records = read_backup(to_path(file));
    // The file is read in full before the question is asked, so a file that cannot be read leaves
    // the stored records alone. The count is taken here because `records` is moved from further
    // down.
    const auto count = static_cast<long long>(records.size());
    if (!ask_destructive(
            QStringLiteral("今の予定をすべて消して、CSVの内容（%1件）に入れ替えます。\n続行しますか？").arg(count)))
        return;
    std::set<std::string> months;
    // This too must come before the move. Seven characters of a date written like 2025-04-18 give
    // 2025-04, and the set drops repeats and sorts the months for the message.
    for (std::size_t i = 0; i < records.size(); ++i) months.emplace(records.date(i).substr(0, 7));
    replace_all_records(db, std::move(records));
    data_changed(Data::records);
    // A backup without records yields no months, and a dash takes their place.
    const std::string joined = months.empty() ? "-" : text::join({months.begin(), months.end()}, ", ");
    info(QStringLiteral("%1 の予定を取り込みました（%2件）").arg(qs(joined)).arg(count));
    refresh_guide();
}

}  // namespace talvo::ui
