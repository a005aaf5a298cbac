#include "talvo/ui/file_dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QStringList>

#include "talvo/store/db_files.h"

namespace talvo::ui {

QIcon NameOnlyIconProvider::icon(IconType type) const { return QFileIconProvider::icon(type); }

QIcon NameOnlyIconProvider::icon(const QFileInfo& info) const {
    // isDir() and isSymLink() come from stat/lstat, which open nothing.
    return QFileIconProvider::icon(info.isDir() ? Folder : File);
}

QString NameOnlyIconProvider::type(const QFileInfo& info) const {
    if (info.isDir()) return QFileIconProvider::type(info);
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    return mime.comment().isEmpty() ? mime.name() : mime.comment();
}

namespace {

QString filter_text(const FileRequest& req) {
    QStringList parts;
    for (const auto& [name, pattern] : req.filters) parts << name + " (" + pattern + ")";
    return parts.join(QStringLiteral(";;"));
}

}  // namespace

std::unique_ptr<QFileDialog> make_file_dialog(QWidget* parent, const FileRequest& req, QFileDialog::AcceptMode mode,
                                              const QString& start_dir) {
    auto dlg = std::make_unique<QFileDialog>(parent, req.title, start_dir);
    // The provider must be set before the dialog lists anything; one per dialog,
    // owned by it, because the model keeps only a pointer.
    auto* icons = new NameOnlyIconProvider;
    dlg->setOption(QFileDialog::DontUseNativeDialog);
    dlg->setOption(QFileDialog::DontUseCustomDirectoryIcons);
    dlg->setIconProvider(icons);
    QObject::connect(dlg.get(), &QObject::destroyed, [icons] { delete icons; });
    dlg->setAcceptMode(mode);
    dlg->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dlg->setNameFilter(filter_text(req));
    if (!req.default_suffix.isEmpty()) dlg->setDefaultSuffix(req.default_suffix);
    if (!req.suggested_name.isEmpty()) dlg->selectFile(req.suggested_name);
    return dlg;
}

DialogFolders::DialogFolders(QString documents) : documents_(std::move(documents)) {}

QString DialogFolders::start_dir(FileKind kind) const {
    if (const auto it = last_.find(kind); it != last_.end() && QFileInfo(it->second).isDir()) return it->second;
    return documents_;
}

void DialogFolders::remember(FileKind kind, const QString& chosen_file) {
    if (chosen_file.isEmpty()) return;
    last_[kind] = QFileInfo(chosen_file).absolutePath();
}

QString choose_file(Prompter& prompter, const std::filesystem::path& db_file, QWidget* parent, const FileRequest& req,
                    bool save) {
    for (;;) {
        QString chosen = save ? prompter.save_file(parent, req) : prompter.open_file(parent, req);
        if (chosen.isEmpty() || !is_database_file(db_file, std::filesystem::path(chosen.toStdU16String())))
            return chosen;
        prompter.warn(parent, QStringLiteral("このファイルはTalvoのデータファイルです。別のファイルを選んでください。"),
                      QString::fromUtf8(DEFAULT_TITLE));
    }
}

QString documents_folder() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!docs.isEmpty() && QFileInfo(docs).isDir()) return docs;
    return QDir::homePath();
}

}  // namespace talvo::ui
