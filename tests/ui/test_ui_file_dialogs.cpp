// The program's file dialogs: listing the database's folder leaves SQLite's locks
// alone, and each kind of dialog starts in the folder the user expects.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QListWidget>
#include <QProcess>
#include <QRegularExpression>
#include <QTreeView>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/ui/file_dialogs.h"
#include "talvo/ui/japanese.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// An English system, set before the test program's application starts: the dialog's
// list must still read in Japanese.
const bool english_system = [] {
    qputenv("LC_ALL", "en_US.UTF-8");
    qputenv("LANG", "en_US.UTF-8");
    return true;
}();

#ifndef _WIN32
// The POSIX locks this process holds on `file`, as the kernel lists them.
int locks_held_on(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string pid = std::to_string(::getpid());
    std::ifstream in("/proc/locks");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, owner, file_id;
        fields >> number >> kind >> advisory >> mode >> owner >> file_id;
        if (kind == "POSIX" && owner == pid && file_id == id) ++n;
    }
    return n;
}
#endif

// Runs SQL from another process; its exit status (0 done, 5 busy).
int peer(const std::filesystem::path& db_file, int busy_ms, const QString& sql) {
    return QProcess::execute(QStringLiteral(SQLITE_PEER),
                             {qpath(db_file), QString::number(busy_ms), sql});
}

// Shows the dialog and waits until its list of the folder is complete and drawn.
void list_folder(QFileDialog& dlg) {
    auto* model = dlg.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    bool loaded = false;
    QObject::connect(model, &QFileSystemModel::directoryLoaded, [&](const QString&) { loaded = true; });
    dlg.setViewMode(QFileDialog::Detail);  // the type column asks for every file's type
    dlg.show();
    QElapsedTimer t;
    t.start();
    while (!loaded && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(loaded);
    // The icons and types are fetched after the names: give them time to arrive.
    while (t.elapsed() < 700) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class FileDialogs : public UiTest {
protected:
    // Every file dialog the program opens, as the windows ask for them (the fake
    // prompter cancels each one).
    std::vector<std::pair<ui::FileRequest, bool>> program_requests() {
        conn_of(*db).execute(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES ('k', '2026-12-20', 'U1', '1', '09:00', '10:00', 'H1', '身体',"
            " '利用者', 'ヘルパー', '')");
        db->commit();
        auto& m = make_menu(false);
        auto* csv = m.openers.at("csv_import")();
        for (const QString& label : {QStringLiteral("ひな形を保存"), QStringLiteral("CSVを取り込む")})
            for (auto* b : csv->findChildren<QAbstractButton*>())
                if (b->text() == label) b->click();
        m.backup_out();
        m.backup_in();
        auto* calendar = m.openers.at("calendar")();
        calendar->findChild<QListWidget*>()->selectAll();
        click(calendar, QStringLiteral("Excelファイルで保存"));
        click(m.haken_daicho(), QStringLiteral("Excelファイルで保存"));

        std::vector<std::pair<ui::FileRequest, bool>> out;
        std::size_t i = 0;
        for (const auto& s : prompter->shown)
            if (s.kind == "save" || s.kind == "open")
                out.emplace_back(prompter->file_requests.at(i++), s.kind == "save");
        return out;
    }
};

TEST_F(FileDialogs, ListingTheDatabaseFolderKeepsTheLocksAndTheOtherProcessRows) {
    const auto requests = program_requests();
    ASSERT_EQ(requests.size(), 10u);  // 3 templates, 3 imports, 2 backups, 2 workbooks
    const auto db_file = db->path;
    conn_of(*db).scalar("SELECT COUNT(*) FROM helpers");
    // POSIX drops a process's locks on a file when any handle of it to the file closes, as a
    // listing's look inside would. Windows keeps a lock per handle: there the rows below tell.
#ifndef _WIN32
    const auto shm = std::filesystem::path(db_file.string() + "-shm");
    ASSERT_GT(locks_held_on(db_file), 0);
    ASSERT_GT(locks_held_on(shm), 0);
#endif

    const auto folder = qpath(dir.path());
    for (const auto& [req, save] : requests) {
        const auto dlg =
            ui::make_file_dialog(nullptr, req, save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen, folder);
        list_folder(*dlg);
#ifndef _WIN32
        EXPECT_GT(locks_held_on(db_file), 0) << req.suggested_name.toStdString() << req.title.toStdString();
        EXPECT_GT(locks_held_on(shm), 0) << req.suggested_name.toStdString() << req.title.toStdString();
#endif
    }

    // With the locks in place another process that opens and closes the file finds
    // this one still using it and leaves the log alone; so its row survives this
    // process's later writes.
    ASSERT_EQ(peer(db_file, 5000, "SELECT COUNT(*) FROM helpers"), 0);
    db->save_person(PersonKind::Helper, db->next_person_id(PersonKind::Helper), "0899", "前　一郎", "");
    ASSERT_EQ(peer(db_file, 5000, "INSERT INTO helpers (id, code, name, kana) VALUES (900, '0900', '外部　太郎', '')"),
              0);
    db->save_person(PersonKind::Helper, db->next_person_id(PersonKind::Helper), "0901", "中　花子", "");
    menu.reset();
    flush_deletes();
    db->close();
    DB again(db_file);
    EXPECT_EQ(name_of(again, "helpers", "0899"), "前　一郎");
    EXPECT_EQ(name_of(again, "helpers", "0900"), "外部　太郎");
    EXPECT_EQ(name_of(again, "helpers", "0901"), "中　花子");
}

TEST_F(FileDialogs, TheDatabaseAndItsCompanionsAreRefusedAndTheQuestionAskedAgain) {
    auto& m = make_menu();
    const auto db_file = qpath(db->path);
    const auto other = qpath(dir / "data.csv");
    prompter->files = {db_file, db_file + "-wal", other};
    EXPECT_EQ(m.ask_open_path(&m, {}), other);
    prompter->files = {db_file + "-shm"};
    EXPECT_EQ(m.ask_save_path(&m, {}), QString());  // cancelled after the refusal
    const auto refusal = "このファイルはTalvoのデータファイルです。別のファイルを選んでください。";
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>(3, refusal));
}

// Every text of a shown widget tree that a person reads.
QStringList visible_texts(QWidget* root) {
    QStringList out{root->windowTitle()};
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->isVisible()) out << b->text();
    for (auto* l : root->findChildren<QLabel*>())
        if (l->isVisible()) out << l->text();
    return out;
}

TEST_F(FileDialogs, QtsOwnTextsAreJapanese) {
    ASSERT_TRUE(ui::use_japanese(app()));
    const auto dlg = ui::make_file_dialog(nullptr, {QString(), "data.csv", "csv", {{"CSV", "*.csv"}}},
                                          QFileDialog::AcceptSave, qpath(dir.path()));
    dlg->show();
    QCoreApplication::processEvents();
    const QRegularExpression english(QStringLiteral("[A-Za-z]{2,}"));
    const QStringList texts = visible_texts(dlg.get());
    EXPECT_GE(texts.size(), 5);
    for (const auto& t : texts) EXPECT_FALSE(english.match(t).hasMatch()) << t.toStdString();
    // The question before a file is replaced.
    const QString replace =
        QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?");
    EXPECT_FALSE(english.match(replace).hasMatch()) << replace.toStdString();
    EXPECT_EQ(QLocale().language(), QLocale::Japanese);
}

TEST_F(FileDialogs, TheListReadsInJapaneseUnderAnEnglishSystem) {
    ASSERT_TRUE(english_system);
    ASSERT_EQ(QLocale::system().language(), QLocale::English);
    ui::use_japanese(app());
    const auto folder = dir / "listed";
    std::filesystem::create_directories(folder / files::utf8_path("書類"));
    std::ofstream(folder / files::utf8_path("予定.csv")) << std::string(2048, 'x');
    std::ofstream(folder / "memo") << "x";
    std::ofstream(folder / "a.xyz") << std::string(1025, 'x');
    const auto dlg = ui::make_file_dialog(nullptr, {QString(), QString(), QString(), {{"すべて", "*"}}},
                                          QFileDialog::AcceptOpen, qpath(folder));
    list_folder(*dlg);
    auto* view = dlg->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    const QAbstractItemModel* model = view->model();
    const QModelIndex root = view->rootIndex();
    std::map<QString, QStringList> rows;
    for (int r = 0; r < model->rowCount(root); ++r) {
        QStringList cells;
        for (int c = 1; c < 4; ++c) cells << model->index(r, c, root).data().toString();
        rows[model->index(r, 0, root).data().toString()] = cells;
    }
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[QStringLiteral("書類")].mid(0, 2), (QStringList{QString(), QStringLiteral("フォルダー")}));
    EXPECT_EQ(rows[QStringLiteral("予定.csv")].mid(0, 2), (QStringList{"2 KB", QStringLiteral("CSV ファイル")}));
    EXPECT_EQ(rows[QStringLiteral("memo")].mid(0, 2), (QStringList{"1 KB", QStringLiteral("ファイル")}));
    EXPECT_EQ(rows[QStringLiteral("a.xyz")].mid(0, 2), (QStringList{"2 KB", QStringLiteral("XYZ ファイル")}));
    const QRegularExpression japanese_date(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{1,2}:\\d{2}$"));
    for (const auto& [name, cells] : rows)
        EXPECT_TRUE(japanese_date.match(cells[2]).hasMatch()) << name.toStdString() << ": " << cells[2].toStdString();
    QStringList headings;
    for (int c = 0; c < 4; ++c) headings << model->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headings, (QStringList{"名前", "サイズ", "種類", "更新日時"}));
}

TEST(DialogFolders, DocumentsFirstThenTheLastFolderOfEachKind) {
    TempDir dir;
    std::filesystem::create_directories(dir / "csv");
    std::filesystem::create_directories(dir / "gone");
    const auto docs = qpath(dir / "docs");
    const auto in = [&](const char* sub) { return qpath(dir / sub); };
    ui::DialogFolders folders(docs);
    EXPECT_EQ(folders.start_dir(ui::FileKind::Csv), docs);
    folders.remember(ui::FileKind::Csv, in("csv") + "/plans.csv");
    folders.remember(ui::FileKind::Backup, in("gone") + "/data.csv");
    folders.remember(ui::FileKind::Workbook, QString());  // a cancelled dialog changes nothing
    std::filesystem::remove(dir / "gone");
    EXPECT_EQ(folders.start_dir(ui::FileKind::Csv), in("csv"));
    EXPECT_EQ(folders.start_dir(ui::FileKind::Workbook), docs);
    EXPECT_EQ(folders.start_dir(ui::FileKind::Backup), docs);  // a folder since removed
}

}  // namespace
}  // namespace talvo::testing
