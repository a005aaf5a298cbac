/*
 * Builds a window of three framed groups and connects their buttons to the sync, the roster codes
 * and the web settings. Rows of roster_list and entries of choices run in parallel, so show_qr can
 * turn the selected row into a person, store that person's links in current_urls and open a
 * QrView. copy_link and save_qr then work from current_urls without looking at the list again.
 * update_sync_status derives the first group's text and buttons from the database and SyncPart,
 * and is called again after whatever may change them.
 */
#include "talvo/ui/web_win.h"

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "talvo/store/db.h"
#include "talvo/store/settings.h"
#include "talvo/support/errors.h"
#include "talvo/support/text.h"
#include "talvo/ui/output_files.h"
#include "talvo/ui/pair_win.h"
#include "talvo/ui/qr_view.h"
#include "talvo/ui/roster_qr.h"
#include "talvo/ui/sync_part.h"
#include "talvo/ui/widgets.h"
#include "talvo/web/errors.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"
#include "talvo/web/pc_export.h"
#include "talvo/web/roster.h"

namespace talvo::ui {

namespace {

constexpr char ALL_TEXT[] = "全員分（管理者・編集者用）";
constexpr char CHOOSE_FIRST[] = "先に左の一覧から選んでください";
constexpr int QR_BOX = 5;

// The widgets in inner were made without a parent; setLayout gives them to the box, and the box
// gets its own parent when the constructor adds it to the root layout.
QGroupBox* frame(const QString& title, QLayout* inner) {
    auto* box = new QGroupBox(title);
    inner->setContentsMargins(10, 10, 10, 10);
    box->setLayout(inner);
    return box;
}

QLabel* wrapped(const QString& text, int width) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// Wrapped labels in nested layouts need to be told their height at their width.
void fit_height(QLabel* label) { label->setMinimumHeight(label->heightForWidth(label->width())); }

// The web address as the user typed it, without surrounding white space and trailing "/".
std::string cleaned_url(const QString& typed) {
    // White space goes first, because a space at the end would hide the slashes from the loop: "
    // a/b// " becomes "a/b". Input of nothing but slashes ends as an empty string, and the empty
    // test keeps back() from being called on it.
    std::string url = text::strip(str(typed));
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

WebWin::WebWin(App* owner) : Window(owner, QStringLiteral("WEB版（スマホ）との連携・名簿QR")) {
    auto* lay = root_layout();
    lay->setSpacing(0);
    auto* intro = new QLabel(
        QStringLiteral("WEB版では、ヘルパーが自分の予定を、管理者・編集者が全員の予定をスマホで見て直せます。\n"
                       "PCとWEB版は自動で同期します。WEB版には利用者・ヘルパーの名前を送らず、名前は「名簿QR」で"
                       "スマホにだけ渡します。"));
    intro->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lay->addWidget(intro);
    lay->addSpacing(8);

    lay->addSpacing(4);
    lay->addWidget(build_sync_frame());
    lay->addSpacing(8);
    // The stretch of 1 gives spare height to the roster group, while the other two keep the height
    // they need.
    lay->addWidget(build_roster_frame(), 1);
    lay->addSpacing(8);
    lay->addWidget(build_settings_frame());
    lay->addSpacing(4);

    lay->addSpacing(8);
    add_close_row();
    // Must come after build_sync_frame, which creates the label and the three buttons that this
    // call writes to.
    update_sync_status();
    refresh_on(Data::sync_state, [this] { update_sync_status(); });
}

QWidget* WebWin::build_sync_frame() {
    auto* inner = new QVBoxLayout;
    inner->setSpacing(0);
    // Left empty here; update_sync_status fills it at the end of the constructor.
    status = wrapped(QString(), 620);
    inner->addWidget(status);
    inner->addSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    pair_button = new QPushButton(QStringLiteral("スマホ連携を始める"));
    sync_button = new QPushButton(QStringLiteral("今すぐ同期"));
    unpair_button = new QPushButton(QStringLiteral("連携を解除"));
    for (auto* b : {pair_button, sync_button, unpair_button}) row->addWidget(b);
    row->addStretch(1);
    inner->addLayout(row);
    on_click(pair_button, [this] { start_pairing(); });
    on_click(sync_button, [this] {
        // There may be no SyncPart, and then the click does nothing.
        if (SyncPart* sync = app->sync_part()) sync->sync_now();
    });
    on_click(unpair_button, [this] { unpair(); });
    return frame(QStringLiteral("① スマホとの自動同期"), inner);
}

QWidget* WebWin::build_roster_frame() {
    // The choices: everyone, then helpers, then service users, each in the masters' order.
    choices.push_back({"all", std::nullopt, ALL_TEXT});
    // show_qr uses the row number as an index into choices, so the list must keep this order and
    // must not be sorted or filtered on its own. With two helpers, row 0 is everyone, rows 1 and 2
    // are the helpers and row 3 is the first service user.
    for (const auto& p : db.people_sorted(PersonKind::Helper)) choices.push_back({"helper", p.code, p.name});
    for (const auto& p : db.people_sorted(PersonKind::User)) choices.push_back({"user", p.code, p.name});

    auto* inner = new QHBoxLayout;
    inner->setSpacing(12);
    auto* left = new QVBoxLayout;
    left->setSpacing(0);
    left->addWidget(new QLabel(QStringLiteral("誰の名簿を出しますか")));
    roster_list = new QListWidget;
    roster_list->setFont(FONT());
    for (const auto& c : choices)
        roster_list->addItem(c.kind == "all"      ? qs(c.text)
                             : c.kind == "helper" ? QStringLiteral("ヘルパー：") + qs(c.text)
                                                  : QStringLiteral("利用者：") + qs(c.text));
    roster_list->setFixedWidth(char_width(roster_list, 26));
    // Exactly eight rows high, plus the frame above and below: rows of 20 pixels and a frame of 1
    // give 20 * 8 + 2 * 1 = 162. Row 0 can be measured even without any people, because the entry
    // for everyone is there in any case.
    roster_list->setFixedHeight(roster_list->sizeHintForRow(0) * 8 + 2 * roster_list->frameWidth());
    left->addWidget(roster_list);
    roster_info = wrapped(QStringLiteral("上の一覧から選ぶと、別の窓にQRコードが出ます。"), 300);
    left->addSpacing(6);
    left->addWidget(roster_info);
    left->addSpacing(6);
    left->addStretch(1);
    inner->addLayout(left);

    auto* right = new QVBoxLayout;
    right->setSpacing(0);
    auto* again = new QPushButton(QStringLiteral("QRをもう一度表示"));
    auto* copy = new QPushButton(QStringLiteral("リンクをコピー（貼り付け用）"));
    auto* save = new QPushButton(QStringLiteral("QRを画像で保存（印刷用）"));
    right->addWidget(again);
    right->addSpacing(4);
    right->addWidget(copy);
    right->addSpacing(4);
    right->addWidget(save);
    right->addStretch(1);
    int widest = 0;
    // Two passes, since the common width is known only after all three have been measured: hints
    // of 120, 180 and 170 make each button 180 wide.
    for (auto* b : {again, copy, save}) widest = std::max(widest, b->sizeHint().width());
    for (auto* b : {again, copy, save}) b->setFixedWidth(widest);
    inner->addLayout(right);
    inner->addStretch(1);
    on_click(again, [this] { show_qr(); });
    on_click(copy, [this] { copy_link(); });
    on_click(save, [this] { save_qr(); });

    // A change of selection shows the codes; so does a click on the entry already selected.
    connect(roster_list, &QListWidget::itemSelectionChanged, this, [this] { guarded([this] { show_qr(); }); });
    // Clicking an entry that is already selected changes no selection and so sends no signal. The
    // filter sits on the viewport because that is the widget of an item view that receives the
    // mouse events.
    roster_list->viewport()->installEventFilter(this);
    return frame(QStringLiteral("② 名簿QR（スマホで名前を表示するため）"), inner);
}

QWidget* WebWin::build_settings_frame() {
    auto* inner = new QHBoxLayout;
    inner->setSpacing(6);
    url_entry = new QLineEdit(qs(web_url(db)));
    url_entry->setFixedWidth(char_width(url_entry, 32));
    auto* save = new QPushButton(QStringLiteral("保存"));
    auto* export_button = new QPushButton(QStringLiteral("WEBへ書き出し"));
    auto* reissue_button = new QPushButton(QStringLiteral("IDと名簿のカギを作り直す"));
    inner->addWidget(form_label(QStringLiteral("WEB版のアドレス"), url_entry));
    inner->addWidget(url_entry);
    inner->addWidget(save);
    inner->addStretch(1);
    inner->addWidget(export_button);
    inner->addWidget(reissue_button);
    on_click(save, [this] { save_url(); });
    on_click(export_button, [this] { export_web(); });
    on_click(reissue_button, [this] { reissue(); });
    return frame(QStringLiteral("③ 設定"), inner);
}

// Brings the codes back when the user clicks the selected entry again, for example after closing
// the QrView. Other events, and presses on entries not yet selected, go on to the base class, so
// that the list selects as usual and its signal calls show_qr.
bool WebWin::eventFilter(QObject* watched, QEvent* event) {
    if (watched == roster_list->viewport() && event->type() == QEvent::MouseButtonPress) {
        // The event type has been tested, so the cast is valid. A press below the last row finds
        // no item, hence the null test that follows.
        const auto* e = static_cast<QMouseEvent*>(event);
        const QListWidgetItem* item = roster_list->itemAt(e->position().toPoint());
        if (e->button() == Qt::LeftButton && item && item->isSelected()) {
            guarded([this] { show_qr(); });
            return true;  // the selection stays as it is
        }
    }
    return Window::eventFilter(watched, event);
}

// There are three cases: paired with a SyncPart shows its text, paired without one shows nothing,
// and not paired explains how to begin. The buttons depend on the pairing alone, so either the
// pairing button is on or the other two are.
void WebWin::update_sync_status() {
    const bool paired = is_paired(db);
    SyncPart* sync = app->sync_part();
    status->setText(paired && sync ? qs(sync->sync_text())
                    : paired       ? QString()
                                   : QStringLiteral("まだつないでいません。「スマホ連携を始める」を押すと、WEB版の管理者IDを"
                                                          "作ってつなぎます（すでにWEB版のIDがある場合は、そのIDでつなぎます）。"));
    // Has to follow setText, because the height is worked out from the text the label holds at
    // that moment.
    fit_height(status);
    pair_button->setEnabled(!paired);
    sync_button->setEnabled(paired);
    unpair_button->setEnabled(paired);
}

void WebWin::start_pairing() { open_child<PairWin>(*app, this); }

void WebWin::unpair() {
    if (!ask_destructive(
            QStringLiteral("このPCとWEB版の連携を解除しますか？\n"
                           "解除すると、PCで直した予定はスマホに届かなくなります。\n"
                           "（WEB版にある予定はそのまま残ります。もう一度つなぐと、PCの内容でWEB版を作り直します）")))
        return;
    // The qualified name is needed: inside this class a plain unpair would find the member
    // function, which takes no database.
    talvo::unpair(db);
    update_sync_status();
    // The banner of the main window has a label of its own, which update_sync_status does not
    // touch.
    if (SyncPart* sync = app->sync_part()) sync->refresh_sync_label();
}

// Builds the links for the selected entry, replaces the open QrView and rewrites the hint under
// the list. It is reached from the selection signal, from eventFilter and from the button that
// shows the codes again.
void WebWin::show_qr() {
    const int row = roster_list->currentRow();
    // In Qt the current row and the selection are separate things. The row is -1 when there is no
    // current entry, and a current entry may be unselected, for instance when the signal reports a
    // cleared selection; in both cases the earlier links stay.
    if (row < 0 || !roster_list->item(row)->isSelected()) return;
    const Choice& choice = choices.at(static_cast<std::size_t>(row));
    // A helper's code goes in as the second argument and a service user's as the fourth, so the
    // byte limit between them has to be written out for a user. Everyone is the call with neither
    // code.
    const auto found = choice.kind == "helper" ? roster_urls(db, choice.code)
                       : choice.kind == "user" ? roster_urls(db, std::nullopt, ROSTER_BYTES_PER_QR, choice.code)
                                               : roster_urls(db);
    // Kept as a member because copy_link and save_qr use it after this method has returned.
    current_urls = found.urls;
    const QString label = qs(choice.text);
    const long long n = static_cast<long long>(found.count);
    const QString who =
        choice.kind == "all" ? QStringLiteral("管理者・編集者のスマホ") : label + QStringLiteral(" さんのスマホ");

    const QScreen* s = screen();
    // The screen height less 200 pixels, but at least 300: a height of 1080 gives 880, while 450
    // would give 250 and is raised to 300. Without a screen the sum is -200, which also ends as
    // 300.
    const int max_px = std::max(300, (s ? s->geometry().height() : 0) - 200);
    // max_px is captured by value, so the function stays valid after this method has returned.
    const auto draw = [max_px](const std::string& url) { return roster_qr_image(url, QR_BOX, max_px, 2); };

    // qr_view is a QPointer and reads as null once its object has been deleted, so this cannot
    // reach a view that is gone.
    if (qr_view) qr_view->destroy();
    qr_view = new QrView(this, current_urls, draw, QStringLiteral("%1（%2人分）").arg(label).arg(n),
                         app->modal_children(), app->show_children());

    QString info_text = QStringLiteral("%1で読み取ってもらいます（%2人分の名前入り）。\n").arg(who).arg(n);
    if (current_urls.size() > 1)
        info_text +=
            QStringLiteral("QRは%1枚に分かれています。全部続けて読み取ってください。\n").arg(current_urls.size());
    info_text += QStringLiteral(
        "WEB版の「このスマホの名簿」→「カメラでQRを読み取る」で読むと、ホーム画面のアイコンから使う場合も名簿が保存され"
        "ます。\n"
        "担当が変わったら、新しいQRを読み込み直してもらってください。");
    roster_info->setText(info_text);
    fit_height(roster_info);
}

void WebWin::copy_link() {
    if (current_urls.empty()) return warn(QString::fromUtf8(CHOOSE_FIRST));
    // Several links are joined one to a line, so a roster split over two codes is copied as two
    // lines.
    QApplication::clipboard()->setText(qs(text::join(current_urls, "\n")));
    info(QStringLiteral(
        "リンクをコピーしました。WEB版にログインし、「このスマホの名簿」の「リンクを貼り付け」欄に貼り付けて"
        "読み込んでください。\n（リンクには名前が暗号化して入っています。メールなどで送らないでください）"));
}

void WebWin::save_qr() {
    // Tested before the dialog opens, so the user is not asked for a file name when there is
    // nothing to save.
    if (current_urls.empty()) return warn(QString::fromUtf8(CHOOSE_FIRST));
    const QString file = ask_save_path({QString(),
                                        QStringLiteral("名簿QR.png"),
                                        QStringLiteral("png"),
                                        {{QStringLiteral("PNG画像"), "*.png"}},
                                        FileKind::Web});
    // An empty name ends the save without a message.
    if (file.isEmpty()) return;
    try {
        // All codes go on one sheet, so a split roster still makes a single file.
        save_png(to_path(file), roster_qr_sheet(current_urls));
    } catch (const FileAccessError&) {
        return warn(save_refused(QStringLiteral("画像を保存できませんでした。")));
    }
    // Empty for a single code, so that %1 below vanishes and the sentence reads on without a gap.
    const QString many = current_urls.size() > 1
                             ? QStringLiteral("（何枚かに分かれたQRを、1枚の画像に番号付きで並べています）")
                             : QString();
    info(QStringLiteral("保存しました%1。印刷して渡す場合は、読み込んだあとに紙を処分してください。").arg(many));
}

void WebWin::save_url() {
    const std::string url = cleaned_url(url_entry->text());
    if (!url.starts_with("https://")) return warn(QStringLiteral("アドレスは https:// から始めてください"));
    settings::set_web_url(db, url);
    info(QStringLiteral("保存しました"));
}

void WebWin::export_web() {
    const QString file = ask_save_path({QString(),
                                        QStringLiteral("talvo_web_export.json"),
                                        QStringLiteral("json"),
                                        {{QStringLiteral("JSONファイル"), "*.json"}},
                                        FileKind::Web});
    if (file.isEmpty()) return;
    // Declared outside the try block because the closing message still reads its counts.
    nlohmann::ordered_json exported;
    try {
        exported = export_pc_file(db, to_path(file));
    } catch (const WebSyncError& e) {
        // The error carries one line for each problem, and first_lines picks from its beginning
        // for the message.
        return warn(
            QStringLiteral("WEBへ書き出せませんでした（ファイルは作っていません）。次の計画・予定の利用者かヘルパーが、"
                           "マスタに見つかりません。直してから、もう一度書き出してください。\n\n") +
            qs(text::first_lines(e.lines())));
    } catch (const FileAccessError&) {
        return warn(save_refused(QStringLiteral("ファイルを保存できませんでした。")));
    }
    // The four counts are the sizes of the arrays in the returned document. A key that is absent
    // would count as 0, because operator[] on a JSON object that is not const adds a null value.
    info(QStringLiteral("WEBへ書き出しました（利用者%1人・ヘルパー%2人・計画%3件・予定%4件）。\n"
                        "WEB版の「PC（Talvo）とのデータ連携」で、このファイルを取り込んでください。")
             .arg(exported["users"].size())
             .arg(exported["helpers"].size())
             .arg(exported["plans"].size())
             .arg(exported["records"].size()));
}

void WebWin::reissue() {
    if (!ask_destructive(QStringLiteral("利用者・ヘルパーのWEB用IDと、名簿のカギを、すべて新しく作り直します。\n\n"
                                        "・作り直したあとは、必ず「WEBへ書き出し」→WEBで取り込みを行ってください\n"
                                        "・全員に新しい名簿QRを読み込み直してもらう必要があります\n"
                                        "・WEBのヘルパー用ログインIDの「本人」も選び直しが必要です\n\n続行しますか？")))
        return;
    reissue_ids(db);
    // The view and the links on hand were made before the IDs and the key changed, so both are
    // dropped. copy_link and save_qr then ask for a choice until show_qr has run again. The
    // entries in choices can stay, as they hold people's codes and names, from which show_qr
    // builds new links.
    if (qr_view) qr_view->destroy();
    current_urls.clear();
    info(QStringLiteral("作り直しました。続けて「WEBへ書き出し」を行ってください。"));
}

}  // namespace talvo::ui
