#pragma once
// What the windows that read and write files share: the save request and the messages
// for a file the system refuses.
#include <QString>
#include <filesystem>

#include "talvo/ui/window.h"

namespace talvo::ui {

// A refused file is most often one a spreadsheet program holds open: the one place that
// asks the user to close it. `failed` says what could not be done.
inline QString save_refused(const QString& failed) {
    return failed + QStringLiteral("同じ名前のファイルをExcelで開いていたら閉じてください。");
}
inline QString open_refused(const QString& failed) {
    return failed + QStringLiteral("Excelで開いていたら閉じてください。");
}

// The save dialog's request for one workbook.
inline FileRequest excel_request(const QString& suggested_name) {
    return {QString(),
            suggested_name,
            QStringLiteral("xlsx"),
            {{QStringLiteral("Excelブック"), QStringLiteral("*.xlsx")}},
            FileKind::Workbook};
}

}  // namespace talvo::ui
