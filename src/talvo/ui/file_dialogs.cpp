/*
 * Builds the file dialogs and checks the choice made in them. make_file_dialog turns a FileRequest
 * into a Qt dialog, with an icon provider that judges entries without opening them and a proxy
 * model that rewrites columns and headings in Japanese. DialogFolders keeps the starting folder
 * for each kind of dialog. choose_file works through a Prompter and repeats the question until the
 * answer is empty or lies outside the database's own files.
 */
#include "talvo/ui/file_dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QStandardPaths>
#include <QStringList>

#include "talvo/store/db_files.h"

namespace talvo::ui {

// An icon asked for by category involves no file, so Qt's own answer is passed on.
QIcon NameOnlyIconProvider::icon(IconType type) const { return QFileIconProvider::icon(type); }

QIcon NameOnlyIconProvider::icon(const QFileInfo& info) const {
    // isDir() and isSymLink() come from stat/lstat, which open nothing.
    return QFileIconProvider::icon(info.isDir() ? Folder : File);
}

QString NameOnlyIconProvider::type(const QFileInfo& info) const {
    // Japanese whatever the system's language, as Explorer names them.
    if (info.isDir()) return QStringLiteral("フォルダー");
    // The table is built on the first call and kept. Its keys are in lower case and are looked up
    // with a lowered suffix, so a new entry must be in lower case too.
    static const std::map<QString, QString> known = {
        {QStringLiteral("csv"), QStringLiteral("CSV ファイル")},
        {QStringLiteral("xlsx"), QStringLiteral("Excel ブック")},
        {QStringLiteral("xls"), QStringLiteral("Excel 97-2003 ブック")},
        {QStringLiteral("txt"), QStringLiteral("テキスト ドキュメント")},
        {QStringLiteral("htm"), QStringLiteral("HTML ドキュメント")},
        {QStringLiteral("html"), QStringLiteral("HTML ドキュメント")},
        {QStringLiteral("png"), QStringLiteral("PNG 画像")},
        {QStringLiteral("jpg"), QStringLiteral("JPEG 画像")},
        {QStringLiteral("zip"), QStringLiteral("圧縮 (zip 形式) フォルダー")},
        {QStringLiteral("pdf"), QStringLiteral("PDF ファイル")},
    };
    // suffix() is what follows the last dot. REPORT.CSV gives csv and finds its name in the table;
    // archive.tar.gz gives gz, which is not there and becomes "GZ ファイル". A name without a dot gets
    // the plain word for a file.
    const QString suffix = info.suffix().toLower();
    if (suffix.isEmpty()) return QStringLiteral("ファイル");
    if (const auto it = known.find(suffix); it != known.end()) return it->second;
    return suffix.toUpper() + QStringLiteral(" ファイル");
}

JapaneseFileColumns::JapaneseFileColumns(QObject* parent) : QIdentityProxyModel(parent) {}

QVariant JapaneseFileColumns::data(const QModelIndex& index, int role) const {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Rewriting needs the file model for sizes and dates. Other roles, an invalid index or a
    // different source model get the data unchanged.
    if (role != Qt::DisplayRole || !files || !index.isValid()) return QIdentityProxyModel::data(index, role);
    // The file model understands its own indexes and not those of the proxy, so the index is
    // mapped before it is asked about the entry.
    const QModelIndex source = mapToSource(index);
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    // The numbers are the columns of QFileSystemModel: 1 is the size and 3 the time of change. The
    // name and the type pass through, as the type text already comes from the icon provider.
    switch (index.column()) {
        case 1: {
            if (files->isDir(source)) return QString();
            // Whole kilobytes rounded up, as Explorer shows them.
            const qint64 kb = (files->size(source) + 1023) / 1024;
            // Adding 1023 before the division rounds up: 1 byte shows as 1 KB, 2048 bytes as 2 KB
            // and 2049 as 3 KB. An empty file shows 0 KB.
            return japanese.toString(kb) + QStringLiteral(" KB");
        }
        case 3:
            return japanese.toString(files->lastModified(source), QStringLiteral("yyyy/MM/dd H:mm"));
        default:
            return QIdentityProxyModel::data(index, role);
    }
}

QVariant JapaneseFileColumns::headerData(int section, Qt::Orientation orientation, int role) const {
    static const QString names[] = {QStringLiteral("名前"), QStringLiteral("サイズ"), QStringLiteral("種類"),
                                    QStringLiteral("更新日時")};
    // The bounds match the four names; a section outside them falls back to the base class instead
    // of reading past the array.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 4) return names[section];
    return QIdentityProxyModel::headerData(section, orientation, role);
}

namespace {

QString filter_text(const FileRequest& req) {
    QStringList parts;
    // Each filter becomes a piece such as CSV (*.csv), and Qt expects ;; between the pieces.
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
    // The icon provider and the proxy model act on Qt's own dialog, so the native one is switched
    // off before they are set.
    dlg->setOption(QFileDialog::DontUseNativeDialog);
    dlg->setOption(QFileDialog::DontUseCustomDirectoryIcons);
    dlg->setIconProvider(icons);
    QObject::connect(dlg.get(), &QObject::destroyed, [icons] { delete icons; });
    // Qt writes sizes and dates in the system's language; the dialog owns the proxy.
    dlg->setProxyModel(new JapaneseFileColumns(dlg.get()));
    dlg->setAcceptMode(mode);
    // Saving accepts a name that does not exist yet, while opening demands a file that does.
    dlg->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dlg->setNameFilter(filter_text(req));
    if (!req.default_suffix.isEmpty()) dlg->setDefaultSuffix(req.default_suffix);
    if (!req.suggested_name.isEmpty()) dlg->selectFile(req.suggested_name);
    return dlg;
}

DialogFolders::DialogFolders(QString documents) : documents_(std::move(documents)) {}

QString DialogFolders::start_dir(FileKind kind) const {
    // The remembered folder is tested on each call, so one that has been deleted or unmounted
    // since gives way to the documents folder.
    if (const auto it = last_.find(kind); it != last_.end() && QFileInfo(it->second).isDir()) return it->second;
    return documents_;
}

void DialogFolders::remember(FileKind kind, const QString& chosen_file) {
    // An empty path, as a cancelled dialog gives, must not replace the folder remembered earlier.
    if (chosen_file.isEmpty()) return;
    last_[kind] = QFileInfo(chosen_file).absolutePath();
}

QString choose_file(Prompter& prompter, const std::filesystem::path& db_file, QWidget* parent, const FileRequest& req,
                    bool save) {
    for (;;) {
        QString chosen = save ? prompter.save_file(parent, req) : prompter.open_file(parent, req);
        // The empty test comes first, so a cancel ends the loop without a comparison. The path is
        // built from UTF-16, which keeps Japanese file names intact.
        if (chosen.isEmpty() || !is_database_file(db_file, std::filesystem::path(chosen.toStdU16String())))
            return chosen;
        prompter.warn(parent, QStringLiteral("このファイルはTalvoのデータファイルです。別のファイルを選んでください。"),
                      QString::fromUtf8(DEFAULT_TITLE));
    }
}

QString documents_folder() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Qt can name a documents folder that does not exist on the disk, so the name alone is not
    // enough and the folder is looked up.
    if (!docs.isEmpty() && QFileInfo(docs).isDir()) return docs;
    return QDir::homePath();
}

}  // namespace talvo::ui
