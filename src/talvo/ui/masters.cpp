/*
 * Builds the editing windows for people, service types and the ledger's row height on top of the
 * shared database. Each constructor lays out its widgets and connects them before it fills them,
 * because the filling code writes to those widgets. In the two list windows a selected row is
 * copied into the form, and a save or removal writes to the database, rebuilds the list and then
 * empties the form. A person is saved under edit_id_, which outlives the list's selection, while a
 * service type is saved under the row selected at that moment. Input that fails a check ends in a
 * warning before anything is written.
 */
#include "talvo/ui/masters.h"

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "talvo/store/counts.h"
#include "talvo/store/db.h"
#include "talvo/store/service_types.h"
#include "talvo/store/settings.h"
#include "talvo/support/text.h"
#include "talvo/ui/widgets.h"

namespace talvo::ui {

namespace {

// Created without a parent; the layout it is added to gives it one.
QLabel* hint_label(const QString& text) {
    auto* l = new QLabel(text);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(HINT_FG)));
    return l;
}

// The width is measured on the field itself and fixed, so spare room in a row goes to the stretch
// and not to the field.
QLineEdit* entry(int chars) {
    auto* e = new QLineEdit;
    e->setFixedWidth(char_width(e, chars));
    return e;
}

}  // namespace

// ---- People -----------------------------------------------------------------------

PeopleMaster::PeopleMaster(App* owner, PersonKind kind, const QString& title) : Window(owner, title), kind_(kind) {
    // A string_view need not end in a null character, so its size is passed along. The word fills
    // the last placeholder of the refusal in remove().
    const std::string_view word = person_table(kind_).word;
    word_ = QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size()));
    auto* lay = root_layout();

    // Search row.
    auto* search_row = new QHBoxLayout;
    search_ = entry(24);
    auto* search_label = new QLabel(QStringLiteral("探す（名前・カナ・コード）"));
    search_label->setBuddy(search_);
    search_row->addWidget(search_label);
    search_row->addWidget(search_);
    search_row->addStretch(1);
    count_ = new QLabel;
    search_row->addWidget(count_);
    lay->addLayout(search_row);
    // Connected before the list exists, which works because the text cannot change until the
    // constructor has ended. Each keystroke rebuilds the list.
    connect(search_, &QLineEdit::textChanged, this, [this] { guarded([this] { refresh(); }); });

    // The list.
    auto [frame, tree] = make_tree(this, {QStringLiteral("コード"), QStringLiteral("名前"), QStringLiteral("カナ")},
                                   {110, 220, 220}, 14);
    tree_ = tree;
    lay->addWidget(frame, 1);
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { guarded([this] { load_selected(); }); });

    // The form and its hint.
    auto* form = new QHBoxLayout;
    name_ = entry(24);
    kana_ = entry(24);
    code_ = entry(14);
    form->addWidget(form_label(QStringLiteral("名前"), name_));
    form->addWidget(name_);
    form->addWidget(form_label(QStringLiteral("カナ"), kana_));
    form->addWidget(kana_);
    form->addWidget(form_label(QStringLiteral("コード"), code_));
    form->addWidget(code_);
    form->addStretch(1);
    lay->addLayout(form);
    // Enter saves from the three form fields only. The search field is left out, so Enter there
    // cannot store a half-filled form.
    for (auto* e : {name_, kana_, code_})
        connect(e, &QLineEdit::returnPressed, this, [this] { guarded([this] { save(); }); });
    lay->addWidget(hint_label(QStringLiteral(
        "※コードは空のままでも登録できます（自動で番号を振ります）。姓と名の間はスペースで区切ってください。")));

    // Buttons.
    auto* buttons = new QHBoxLayout;
    auto* new_btn = new QPushButton(QStringLiteral("新規入力"));
    auto* save_btn = new QPushButton(QStringLiteral("登録（追加・上書き）"));
    auto* del_btn = new QPushButton(QStringLiteral("削除"));
    auto* close_btn = new QPushButton(QStringLiteral("閉じる"));
    buttons->addWidget(new_btn);
    buttons->addWidget(save_btn);
    buttons->addWidget(del_btn);
    buttons->addStretch(1);
    buttons->addWidget(close_btn);
    lay->addLayout(buttons);
    on_click(new_btn, [this] { clear_form(); });
    on_click(save_btn, [this] { save(); });
    on_click(del_btn, [this] { remove(); });
    on_click(close_btn, [this] { destroy(); });

    // Status line.
    lay->addWidget(status_bar());

    // Both calls need the finished widgets: refresh() writes the list and count_, and clear_form()
    // empties the fields, picks the id for a new person and places the cursor.
    refresh();
    clear_form();
    refresh_on(Data::people, [this] { refresh(); });
}

// Rebuilds the list from the database and filters it by the search text. The form and edit_id_ are
// not touched, so searching in the middle of an edit keeps what was typed and whom it belongs to.
void PeopleMaster::refresh() {
    // Blanks are taken out of the search text here and of each person's text below, so 山田太郎 also
    // finds 山田 太郎.
    const std::string needle = without_blanks(text::strip(str(search_->text())));
    // Read before the list is cleared, so a failing query leaves the old rows in place.
    const auto people = db.people_sorted(kind_);
    tree_->clear();
    int shown = 0;
    for (const auto& p : people) {
        // An empty search text lets everyone through. Otherwise it must occur as it stands in the
        // joined code, name and kana.
        if (!needle.empty() && without_blanks(p.code + p.name + p.kana).find(needle) == std::string::npos) continue;
        tree_->add_row({qs(p.code), qs(p.name), qs(p.kana)}, p.id);
        ++shown;
    }
    // The total counts everyone, filtered out or not: with 40 people and 3 matches the label reads
    // 40人登録（3人表示）.
    const auto n = static_cast<long long>(people.size());
    count_->setText(needle.empty() ? QStringLiteral("%1人登録").arg(n)
                                   : QStringLiteral("%1人登録（%2人表示）").arg(n).arg(shown));
}

// Puts the form into the state for a new person. Dropping the selection alone would not do, since
// save() goes by edit_id_, which would still point at the person edited last.
void PeopleMaster::clear_form() {
    tree_->clearSelection();
    name_->clear();
    kana_->clear();
    code_->clear();
    edit_id_ = db.next_person_id(kind_);
    name_->setFocus();
}

// Gets the person afresh from the database, not from the texts in the list. The result is empty
// when the id no longer exists, and both callers check for that.
std::optional<Person> PeopleMaster::read_person(std::int64_t id) { return person_by_id(db, kind_, id); }

// Also runs when a selection is dropped. There is no key then, and the early return leaves the
// fields and edit_id_ alone.
void PeopleMaster::load_selected() {
    const auto id = tree_->selected_key();
    if (!id) return;
    const auto p = read_person(*id);
    if (!p) return;
    name_->setText(qs(p->name));
    kana_->setText(qs(p->kana));
    code_->setText(qs(p->code));
    // From here on save() overwrites this person, even if the row is later filtered out of the
    // list.
    edit_id_ = p->id;
}

// Adds or overwrites under edit_id_, one path for both; the database's answer tells which it was
// and selects the wording of the message.
void PeopleMaster::save() {
    const std::string name = normalize_space(text::strip(str(name_->text())), true);
    if (name.empty()) return warn(QStringLiteral("名前を入力してください"));
    std::string code = text::strip(str(code_->text()));
    // Only a blank code is replaced by the next one from the database. The message below shows the
    // code, so the user learns the number given.
    if (code.empty()) code = db.next_person_code(kind_);
    const std::string kana = normalize_space(text::strip(str(kana_->text())), false);
    // A code held by someone else throws with its message; the form stays as it is.
    const std::string result = db.save_person(kind_, edit_id_, code, name, kana);
    const QString tail = QStringLiteral("（コード %1）").arg(qs(code));
    flash(QStringLiteral("「%1」を%2")
              .arg(qs(name), result == "insert" ? QStringLiteral("追加しました") : QStringLiteral("上書きしました")) +
          tail);
    refresh();
    // Must follow the save: it moves edit_id_ on to the next id. Otherwise the next name typed
    // would be saved over the person just stored.
    clear_form();
}

// Goes by the selected row and not by edit_id_, so a person who is in the form but no longer
// selected is not deleted.
void PeopleMaster::remove() {
    const auto id = tree_->selected_key();
    const auto p = id ? read_person(*id) : std::nullopt;
    if (!p) return warn(QStringLiteral("削除する人を一覧から選んでください"));
    // Plans are looked up by code. The code comes from the record just read, so an unsaved change
    // in the form cannot get round this check.
    const auto n = db.plan_count_for(kind_, p->code);
    if (n > 0) {
        return warn(QStringLiteral("「%1」は利用計画で%2件使われているため、削除できません。\n"
                                   "先に「利用計画」で、この%3の計画を削除するか、別の%3に変えてください。")
                        .arg(qs(p->name))
                        .arg(static_cast<long long>(n))
                        .arg(word_));
    }
    // Asked only once no plan uses the person. Declining leaves the database, list and form as
    // they were.
    if (!ask_destructive(
            QStringLiteral("「%1」を削除しますか？\n（作成済みの予定は、名前のまま残ります）").arg(qs(p->name))))
        return;
    db.delete_person(kind_, p->id);
    flash(QStringLiteral("「%1」を削除しました").arg(qs(p->name)));
    refresh();
    clear_form();
}

// ---- Service types ----------------------------------------------------------------

TypeMaster::TypeMaster(App* owner) : Window(owner, QStringLiteral("種別マスタ")) {
    auto* lay = root_layout();

    // Hint.
    lay->addWidget(
        hint_label(QStringLiteral("計画・予定で選べるサービスの種別です。「区分」は、どちらの制度の種別かの目印です\n"
                                  "（計画・予定の画面では、両方の種別をいつでも選べます）。")));

    // The list.
    auto [frame, tree] = make_tree(this, {QStringLiteral("種別"), QStringLiteral("区分")}, {180, 200}, 14);
    tree_ = tree;
    lay->addWidget(frame, 1);
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { guarded([this] { load_selected(); }); });

    // The form.
    auto* form = new QHBoxLayout;
    name_ = entry(12);
    category_ = new QComboBox;
    category_->addItems({qs(MODE_KOUREI), qs(MODE_SHOUGAI)});
    // With the size policy below, the box takes its width from these 12 characters and not from
    // its longest entry.
    category_->setMinimumContentsLength(12);
    category_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    form->addWidget(form_label(QStringLiteral("種別"), name_));
    form->addWidget(name_);
    form->addWidget(form_label(QStringLiteral("区分"), category_));
    form->addWidget(category_);
    form->addStretch(1);
    lay->addLayout(form);

    // Buttons.
    auto* buttons = new QHBoxLayout;
    auto* save_btn = new QPushButton(QStringLiteral("登録（追加・更新）"));
    auto* del_btn = new QPushButton(QStringLiteral("削除"));
    auto* clear_btn = new QPushButton(QStringLiteral("入力をクリア"));
    auto* close_btn = new QPushButton(QStringLiteral("閉じる"));
    buttons->addWidget(save_btn);
    buttons->addWidget(del_btn);
    buttons->addWidget(clear_btn);
    buttons->addStretch(1);
    buttons->addWidget(close_btn);
    lay->addLayout(buttons);
    on_click(save_btn, [this] { save(); });
    on_click(del_btn, [this] { remove(); });
    on_click(clear_btn, [this] { clear_form(); });
    on_click(close_btn, [this] { destroy(); });

    // Status line.
    lay->addWidget(status_bar());

    // As in the people window, the filling waits until the list and form exist.
    refresh();
    clear_form();
    refresh_on(Data::service_types, [this] { refresh(); });
}

// Name goes in column 0 and category in column 1; load_selected() reads them back by these
// positions.
void TypeMaster::refresh() {
    tree_->clear();
    for (const auto& t : db.service_types()) tree_->add_row({qs(t.name), qs(t.category)}, t.id);
}

void TypeMaster::clear_form() {
    tree_->clearSelection();
    name_->clear();
    // No category is preselected. Its text is then empty, and save() refuses until the user has
    // chosen one.
    category_->setCurrentIndex(-1);
}

void TypeMaster::load_selected() {
    const auto id = tree_->selected_key();
    if (!id) return;
    const auto items = tree_->selectedItems();
    name_->setText(items.constFirst()->text(0));
    category_->setCurrentText(items.constFirst()->text(1));
    // A box that cannot be edited ignores a text it does not list and would go on showing the
    // previous row's category. Comparing the two catches this and empties the box.
    if (category_->currentText() != items.constFirst()->text(1)) category_->setCurrentIndex(-1);
}

// The selection decides between update and addition: with a row selected its key is passed on, and
// after clear_form() there is none.
void TypeMaster::save() {
    const std::string name = text::strip(str(name_->text()));
    const std::string category = str(category_->currentText());
    if (name.empty() || category.empty()) return warn(QStringLiteral("種別名と区分を入力してください"));
    // A refusal raises with its message; the guard shows it.
    const bool added = save_service_type(db, tree_->selected_key(), name, category);
    const QString word = added ? QStringLiteral("追加しました") : QStringLiteral("更新しました");
    flash(QStringLiteral("「%1」を%2").arg(qs(name), word));
    refresh();
    clear_form();
}

// Needs a selected row; text typed into the form alone is not enough.
void TypeMaster::remove() {
    const auto selected = tree_->selected_key();
    if (!selected) return warn(QStringLiteral("削除する項目をリストから選択してください"));
    if (!ask_destructive(QStringLiteral("「%1」（%2）を削除しますか？").arg(name_->text(), category_->currentText())))
        return;
    delete_service_type(db, *selected);
    refresh();
    clear_form();
}

// ---- Settings ---------------------------------------------------------------------

std::optional<double> parse_decimal(const std::string& s) { return text::parse_number(text::to_half(text::strip(s))); }

SettingsWin::SettingsWin(App* owner) : Window(owner, QStringLiteral("設定")) {
    auto* lay = root_layout();

    auto* frame = new QGroupBox(QStringLiteral("派遣台帳"));
    auto* row = new QHBoxLayout(frame);
    height_ = entry(8);
    auto* height_label = new QLabel(QStringLiteral("データ行の高さ（ポイント）"));
    height_label->setBuddy(height_);
    row->addWidget(height_label);
    row->addWidget(height_);
    auto* save_btn = new QPushButton(QStringLiteral("保存"));
    row->addWidget(save_btn);
    lay->addWidget(frame);
    on_click(save_btn, [this] { save(); });

    add_close_row();

    char shown[64];
    // %g drops needless zeros, so a height of 18.0 appears as 18 and 16.5 as 16.5.
    std::snprintf(shown, sizeof shown, "%g", db.daicho_row_height());
    height_->setText(QString::fromLatin1(shown));
}

void SettingsWin::save() {
    // Full-width digits are turned into half-width ones before parsing, so １８ is read as 18. Text
    // that is no number gives an empty result, which is kept apart from the range check below.
    const auto v = parse_decimal(str(height_->text()));
    if (!v) return warn(QStringLiteral("行の高さは数値で入力してください"));
    // Zero counts as too small: 0 and -3 are refused, while 0.5 is stored.
    if (*v <= 0) return warn(QStringLiteral("行の高さは0より大きい数値で入力してください"));
    settings::set_daicho_row_height(db, *v);
    info(QStringLiteral("設定を保存しました"));
}

}  // namespace talvo::ui
