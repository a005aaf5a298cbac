#pragma once
// What the windows that save workbooks share: the save request and the message for
// a file the system refuses to write.
#include <QString>
#include <filesystem>

#include "talvo/ui/window.h"

namespace talvo::ui {

inline constexpr char FILE_REFUSED[] =
    "ファイルを保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。";

// The save dialog's request for one workbook.
inline FileRequest excel_request(const QString& suggested_name) {
    return {QString(),
            suggested_name,
            QStringLiteral("xlsx"),
            {{QStringLiteral("Excelブック"), QStringLiteral("*.xlsx")}},
            FileKind::Workbook};
}

}  // namespace talvo::ui
