/*
 * Saves CSV templates and imports the filled-in files, one frame per entry of IMPORT_KINDS. The
 * constructor walks that array and binds the two buttons of each frame to save_template() and
 * do_import() with the kind of the frame. Both methods ask for a path first and take an empty one
 * as a cancel. An import that succeeds tells the app which data changed and reports the counts; a
 * refused one ends in a warning before either step.
 */
#include "talvo/ui/csv_import_win.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <utility>
#include <vector>

#include "talvo/exchange/csv_import.h"
#include "talvo/support/errors.h"
#include "talvo/support/text.h"
#include "talvo/ui/output_files.h"
#include "talvo/ui/widgets.h"

namespace talvo::ui {

namespace {

// The constructor picks the text by its position in IMPORT_KINDS. There are three entries, so a
// fourth kind without a text here would read past the end of the array. The strings are plain
// UTF-8 and are converted where they are shown.
struct KindText {
    const char* circled;
    const char* help;
};

// Help texts in the order of IMPORT_KINDS.
const KindText KIND_TEXTS[] = {
    {"①",
     "列：利用者コード, 利用者名, カナ\n"
     "同じコードがあれば名前・カナを上書きします。コードは空でもかまいません（自動で番号を振ります）。"},
    {"②",
     "列：ヘルパーコード, ヘルパー名, カナ\n"
     "同じコードがあれば名前・カナを上書きします。コードは空でもかまいません（自動で番号を振ります）。"},
    {"③",
     "列：利用者コード, 週目, 曜日, 種別, 開始, 終了, ヘルパー\n"
     "週目は「1」「1,3」「1-5」「毎週」、曜日は「月」「月水金」「平日」「毎日」のように1行でまとめて書けます。\n"
     "ヘルパーは名前かヘルパーコード。先に利用者・ヘルパーのマスタを取り込んでください。"},
};

// at() throws for a kind that LABELS does not hold, so a misspelt kind fails here instead of
// showing an empty label.
QString label_of(std::string_view kind) { return qs(LABELS.at(std::string(kind))); }

// The refusal: what to fix, and how many lines are left out of it.
QString refusal_text(const std::vector<std::string>& errors) {
    return qs("取り込みませんでした（1件も登録していません）。次の点を直してから、もう一度取り込んでください。\n\n" +
              text::first_lines(errors));
}

}  // namespace

CsvImportWin::CsvImportWin(App* owner) : Window(owner, QStringLiteral("CSVで一括登録")) {
    auto* lay = root_layout();
    lay->setSpacing(0);

    // The order and the way of working.
    auto* intro =
        new QLabel(QStringLiteral("①利用者マスタ → ②ヘルパーマスタ → ③利用者計画 の順に取り込んでください。\n"
                                  "ひな形を保存し、Excelなどで2行目から書いて「CSV」で保存したものを取り込みます。"));
    intro->setFont(ui_font(11));
    intro->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lay->addWidget(intro);
    lay->addSpacing(8);

    // One frame per kind.
    for (std::size_t i = 0; i < IMPORT_KINDS.size(); ++i) {
        // The button handlers below copy this view and not its characters, so the text behind it
        // must outlive the window.
        const std::string_view kind = IMPORT_KINDS[i];
        auto* group = new QGroupBox(QString::fromUtf8(KIND_TEXTS[i].circled) + QLatin1Char(' ') + label_of(kind));
        auto* group_lay = new QVBoxLayout(group);
        group_lay->setContentsMargins(10, 10, 10, 10);
        group_lay->setSpacing(6);
        auto* help = new QLabel(QString::fromUtf8(KIND_TEXTS[i].help));
        help->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        help->setWordWrap(true);
        // This width and the one given to heightForWidth must stay equal; a height worked out for
        // another width would cut the text off or leave a gap.
        help->setFixedWidth(620);
        // Nested layouts do not ask a wrapped label for its height at this width; tell them.
        help->setMinimumHeight(help->heightForWidth(620));
        group_lay->addWidget(help);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* save_btn = new QPushButton(QStringLiteral("ひな形を保存"));
        auto* import_btn = new QPushButton(QStringLiteral("CSVを取り込む"));
        row->addWidget(save_btn);
        row->addWidget(import_btn);
        row->addStretch(1);
        group_lay->addLayout(row);
        lay->addSpacing(4);
        lay->addWidget(group);
        lay->addSpacing(4);
        // `kind` is a new variable in each pass and is captured by value, so each button keeps the
        // kind of its own frame.
        on_click(save_btn, [this, kind] { save_template(kind); });
        on_click(import_btn, [this, kind] { do_import(kind); });
    }

    lay->addSpacing(8);
    add_close_row();
}

void CsvImportWin::save_template(std::string_view kind) {
    const QString file = ask_save_path({QString(),
                                        label_of(kind) + QStringLiteral("_ひな形.csv"),
                                        QStringLiteral("csv"),
                                        {{QStringLiteral("CSV"), QStringLiteral("*.csv")}}});
    if (file.isEmpty()) return;
    // When the file cannot be written, the warning replaces both the success message and the
    // opening of the template.
    try {
        write_template(kind, to_path(file));
    } catch (const FileAccessError&) {
        return warn(save_refused(QStringLiteral("保存できませんでした。")));
    }
    info(QStringLiteral("ひな形を保存しました。\n") + file);
    open_file(to_path(file));
}

void CsvImportWin::do_import(std::string_view kind) {
    const QString label = label_of(kind);
    const QString file = ask_open_path({label + QStringLiteral("のCSVを選択してください"),
                                        QString(),
                                        QString(),
                                        {{QStringLiteral("CSVファイル"), QStringLiteral("*.csv")}}});
    if (file.isEmpty()) return;
    const QString title = label + QStringLiteral("の取り込み");
    std::pair<int, int> counts;
    // Faults in the content arrive as a list of lines and are shown under the label's own title,
    // while a file that cannot be opened gets a separate message. Both cases return before
    // data_changed, so the app is not told of a change.
    try {
        // Users and helpers share one importer, which tells them apart by `kind`; plans have their
        // own. Either way the pair holds the new count first and the overwritten count second.
        counts = kind == "plans" ? import_plans(db, to_path(file)) : import_people(db, kind, to_path(file));
    } catch (const CsvImportError& e) {
        return warn(refusal_text(e.errors()), title);
    } catch (const FileAccessError&) {
        return warn(open_refused(QStringLiteral("CSVを開けませんでした。")));
    }
    // A renamed person's name is copied into the plans and records too.
    app->data_changed(kind == "plans" ? DataKinds(Data::plans) : Data::people | Data::plans | Data::records);
    // The unit fills both %3 places of the message at once: 3 new and 2 overwritten people read 新規
    // 3人／上書き 2人, while plans are counted in 件の計画.
    const QString unit = kind == "plans" ? QStringLiteral("件の計画") : QStringLiteral("人");
    info(
        label +
            QStringLiteral("を取り込みました。\n新規 %1%3／上書き %2%3").arg(counts.first).arg(counts.second).arg(unit),
        title);
}

}  // namespace talvo::ui
