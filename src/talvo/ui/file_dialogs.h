#pragma once
// The program's file dialogs: built so that listing a folder never opens the files
// in it, and started in a folder the user expects.
#include <QFileDialog>
#include <QFileIconProvider>
#include <QIdentityProxyModel>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>

#include "talvo/ui/window.h"

namespace talvo::ui {

// Icons and type names from the file name alone. Qt's own provider reads the first
// bytes of every listed file to guess its type; closing that descriptor would drop
// the POSIX locks SQLite holds on the database file and its -shm file.
class NameOnlyIconProvider final : public QFileIconProvider {
public:
    QIcon icon(IconType type) const override;
    QIcon icon(const QFileInfo& info) const override;
    QString type(const QFileInfo& info) const override;
};

// The dialog's list with its sizes, dates and headings in Japanese whatever the system's
// language (Qt's own model uses the system locale). Reads only what the listing already
// stat()ed.
class JapaneseFileColumns final : public QIdentityProxyModel {
public:
    explicit JapaneseFileColumns(QObject* parent);
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};

// A Qt file dialog (never the desktop's own, which may sniff files) for `req`,
// opened in `start_dir`.
std::unique_ptr<QFileDialog> make_file_dialog(QWidget* parent, const FileRequest& req, QFileDialog::AcceptMode mode,
                                              const QString& start_dir);

// The folder each kind of file dialog starts in: the documents folder at first,
// then the folder of the last file chosen for that kind.
class DialogFolders {
public:
    explicit DialogFolders(QString documents);
    QString start_dir(FileKind kind) const;
    void remember(FileKind kind, const QString& chosen_file);

private:
    QString documents_;
    std::map<FileKind, QString> last_;
};

// Asks for a file through `prompter`. The open database and its companion files
// are refused with a warning and the question is asked again: reading or replacing
// them from here would drop SQLite's locks or destroy the data.
QString choose_file(Prompter& prompter, const std::filesystem::path& db_file, QWidget* parent, const FileRequest& req,
                    bool save);

// The user's documents folder, or the home folder where there is none.
QString documents_folder();

}  // namespace talvo::ui
