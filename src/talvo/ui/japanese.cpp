/*
 * Makes Japanese the default locale, then installs the first qtbase catalogue that loads, trying
 * the shipped directory before Qt's own.
 */
#include "talvo/ui/japanese.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include "talvo/platform/platform.h"
#include "talvo/support/files.h"

namespace talvo::ui {

bool use_japanese(QCoreApplication& app) {
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    // Set first, so the locale stays Japanese even when no catalogue is found.
    QLocale::setDefault(japanese);
    const QString shipped = QString::fromStdString(files::utf8_text(platform::shipped_dir() / "translations"));
    for (const QString& dir : {shipped, QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        auto* translator = new QTranslator(&app);  // owned by the application
        if (translator->load(japanese, QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
        // Not installed, so it is dropped rather than left with the application until exit.
        delete translator;
    }
    return false;
}

}  // namespace talvo::ui
