// The master windows driven as the office uses them.
#include <QComboBox>
#include <QTreeWidget>

#include "talvo/store/connection.h"
#include "talvo/ui/masters.h"
#include "talvo/ui/widgets.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::PeopleMaster;

// Every test starts with an open menu and reaches the master windows through it. Rows are saved
// before a window is opened, because its list is read at that point; afterwards the tests type,
// click and compare the window with the database.
class GuiMasters : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        make_menu();
    }

    // The cast is unchecked, so key must be one whose opener creates a PeopleMaster, here "users"
    // or "helpers". An unknown key makes at() throw.
    PeopleMaster* open_people(const char* key) { return static_cast<PeopleMaster*>(menu->openers.at(key)()); }
    template <class T>
    T* open() {
        // Opens by class instead of by opener key, so the result already has the right type and
        // needs no cast.
        return menu->open<T>();
    }

    // Clicks the row whose first column shows `text`.
    static void select(QWidget* w, const QString& text) {
        auto* t = list(w);
        // The first row with exactly this text becomes the current one, which makes the window
        // load it into its form just as a click does.
        for (int i = 0; i < t->topLevelItemCount(); ++i)
            if (t->topLevelItem(i)->text(0) == text) return t->setCurrentItem(t->topLevelItem(i));
        ADD_FAILURE() << "no row " << text.toStdString();
    }
    // w must really be a ui::Window, as the cast is not checked.
    static QString status(QWidget* w) { return static_cast<ui::Window*>(w)->status_bar()->text(); }

    // Retypes all three fields, so an empty argument clears whatever was there. An empty code is
    // how a test asks for one to be allocated.
    void fill(QWidget* w, const QString& name, const QString& kana, const QString& code) {
        retype(field<QLineEdit>(w, "名前"), name);
        retype(field<QLineEdit>(w, "カナ"), kana);
        retype(field<QLineEdit>(w, "コード"), code);
    }
    // Reads the database instead of the window, which shows whether a save really arrived. The
    // code must match exactly, padding included; no match gives nullopt.
    std::optional<Person> stored(const char* table, const std::string& code) {
        for (const auto& p : db->people(person_kind(table)))
            if (p.code == code) return p;
        return std::nullopt;
    }
};

// ---- People -------------------------------------------------------------------------

struct CodeCase {
    const char* name;
    // Codes already in the table before the save; they get ids 1, 2 and so on in this order.
    std::vector<std::string> codes;
    const char* allocated;
};

TEST_F(GuiMasters, EmptyCodeIsAllocatedAndNamedInTheConfirmation) {
    // The new code is the largest number plus one, padded to the width of the code that held the
    // largest. With 0009 and 12 the largest is 12, so the result is 13 and not 0013; with 0010 it
    // is 0011. A01 does not count as a number, so numbering starts at 0001.
    const std::vector<CodeCase> cases = {
        {"largest_number_keeps_its_digits", {"0009", "12"}, "13"},
        {"zero_padding_kept", {"0009", "0010"}, "0011"},
        {"no_numeric_code", {"A01"}, "0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, and a code left by the previous case would take part in
        // the allocation.
        conn_of(*db).execute_script("DELETE FROM users;");
        db->commit();
        for (std::size_t i = 0; i < c.codes.size(); ++i)
            db->save_person(PersonKind::User, static_cast<std::int64_t>(i + 1), c.codes[i], "既存", "");
        auto* w = open_people("users");
        fill(w, QStringLiteral("新井 さくら"), {}, {});
        click(w, "登録（追加・上書き）");
        EXPECT_EQ(status(w), QStringLiteral("「新井　さくら」を追加しました（コード %1）").arg(c.allocated));
        const auto p = stored("users", c.allocated);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->name, "新井　さくら");
        // The id follows the existing ones: two people saved with ids 1 and 2 make the new one 3.
        EXPECT_EQ(p->id, static_cast<std::int64_t>(c.codes.size() + 1));
        EXPECT_EQ(field<QLineEdit>(w, "名前")->text(), QString()) << "form cleared for the next person";
        // Removes this window so that the next case opens one that reads the new rows.
        w->destroy();
    }
}

TEST_F(GuiMasters, BlanksAreNormalisedAndTheListFollows) {
    auto* w = open_people("helpers");
    // Each field has its own rule. The name loses its outer blanks and its inner blank becomes
    // full-width, the kana's full-width blank becomes half-width, and the code is trimmed.
    fill(w, QStringLiteral(" 山田 花子 "), QStringLiteral("ヤマダ　ハナコ"), QStringLiteral(" 0007 "));
    press_key(field<QLineEdit>(w, "コード"), Qt::Key_Return);  // Enter saves too
    const auto p = stored("helpers", "0007");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "山田　花子");
    EXPECT_EQ(p->kana, "ヤマダ ハナコ");
    // The open list shows the normalised values straight after saving, without being reopened.
    EXPECT_EQ(rows(w), (std::vector<QStringList>{{"0007", "山田　花子", "ヤマダ ハナコ"}}));
}

TEST_F(GuiMasters, OverwriteCarriesCodeIntoPlansAndRecords) {
    db->save_person(PersonKind::User, 1, "0003", "山田　花子", "");
    // The key is built from the date, user code, type number, times and helper code, so it
    // contains the 0003 that is about to change: 20261207, 0003 and 10 make up its first part.
    conn_of(*db).execute(
        "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type, user_name,"
        " helper_name) VALUES ('20261207000310' || '09:0010:00H1', '2026-12-07', '0003', '10', '09:00', '10:00',"
        " 'H1', '身1', '山田　花子', 'ヘルパー')");
    db->commit();
    auto* w = open_people("users");
    select(w, "0003");
    EXPECT_EQ(field<QLineEdit>(w, "名前")->text(), QStringLiteral("山田　花子"));
    // Clearing the code of a selected person asks for a new one and does not keep the old. The
    // person's own 0003 is still the largest number, so the result is 0004.
    retype(field<QLineEdit>(w, "コード"), {});
    click(w, "登録（追加・上書き）");
    EXPECT_EQ(status(w), QStringLiteral("「山田　花子」を上書きしました（コード 0004）"));
    // The record was linked to the person by code, so it has to move to 0004 with them or it would
    // belong to nobody.
    EXPECT_EQ(conn_of(*db).scalar("SELECT user_code FROM records").text(), "0004");
    EXPECT_EQ(db->people(PersonKind::User).size(), 1u);
}

TEST_F(GuiMasters, NewInputAfterSelectingAddsAnotherPersonOfTheSameName) {
    db->save_person(PersonKind::User, 1, "0001", "山田　花子", "");
    auto* w = open_people("users");
    select(w, "0001");
    // Drops the selection, so the save below adds a person. With the row still selected the same
    // click would overwrite 0001. Equal names are allowed, since the code tells people apart.
    click(w, "新規入力");
    fill(w, QStringLiteral("山田 花子"), {}, {});
    click(w, "登録（追加・上書き）");
    EXPECT_EQ(db->people(PersonKind::User).size(), 2u);
    EXPECT_EQ(stored("users", "0002")->name, "山田　花子");
}

TEST_F(GuiMasters, CodeConflictWarnsAndChangesNothing) {
    db->save_person(PersonKind::User, 1, "0001", "山田　花子", "");
    db->save_person(PersonKind::User, 2, "0002", "佐藤　一郎", "");
    auto* w = open_people("users");
    select(w, "0002");
    retype(field<QLineEdit>(w, "名前"), QStringLiteral("佐藤 次郎"));
    retype(field<QLineEdit>(w, "コード"), QStringLiteral("0001"));
    click(w, "登録（追加・上書き）");
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"コード「0001」は、すでに別の人に使われています"});
    EXPECT_EQ(prompter->shown.back().title, QStringLiteral("Talvo"));
    // The refused save is all or nothing: the new name was valid by itself but is not stored
    // either.
    EXPECT_EQ(stored("users", "0002")->name, "佐藤　一郎");
    EXPECT_EQ(field<QLineEdit>(w, "名前")->text(), QStringLiteral("佐藤 次郎")) << "the form stays as typed";
    EXPECT_EQ(field<QLineEdit>(w, "コード")->text(), QStringLiteral("0001"));
    EXPECT_EQ(status(w), QString());
}

TEST_F(GuiMasters, EmptyNameAndNothingSelectedAreRefused) {
    auto* w = open_people("users");
    // A full-width and a half-width blank together count as an empty name, although the field is
    // not empty.
    fill(w, QStringLiteral("　 "), QStringLiteral("カナ"), QStringLiteral("0001"));
    click(w, "登録（追加・上書き）");
    click(w, "削除");
    EXPECT_EQ(prompter->texts("warn"),
              (std::vector<std::string>{"名前を入力してください", "削除する人を一覧から選んでください"}));
    EXPECT_TRUE(db->people(PersonKind::User).empty());
}

TEST_F(GuiMasters, DeleteRefusedWhilePlanRowsReferThenAllowed) {
    db->save_person(PersonKind::Helper, 1, "H01", "田中　一", "");
    // Two plan rows, because the refusal quotes their number.
    for (int i = 0; i < 2; ++i)
        conn_of(*db).execute(
            "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
            " helper_name, helper_code) VALUES ('U1', '利用者', 1, 1, '月', '身1', '09:00', '10:00', '田中　一', "
            "'H01')");
    // A record alone must not prevent the deletion; it is still there when the helper is removed
    // further down.
    conn_of(*db).execute(
        "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type, user_name,"
        " helper_name) VALUES ('k', '2026-12-07', 'U1', '10', '09:00', '10:00', 'H01', '身1', '利用者', '田中　一')");
    db->commit();
    auto* w = open_people("helpers");
    select(w, "H01");
    click(w, "削除");
    EXPECT_EQ(
        prompter->texts("warn"),
        std::vector<std::string>{"「田中　一」は利用計画で2件使われているため、削除できません。\n"
                                 "先に「利用計画」で、このヘルパーの計画を削除するか、別のヘルパーに変えてください。"});
    EXPECT_TRUE(stored("helpers", "H01"));

    // The window stays open while the plans disappear, so the next attempt passes only if the
    // references are counted at the time of the click.
    conn_of(*db).execute_script("DELETE FROM plans;");
    // Answers are used up in order: the first question gets no, the second yes.
    prompter->answers = {false, true};
    select(w, "H01");
    click(w, "削除");  // answered no
    EXPECT_TRUE(stored("helpers", "H01"));
    select(w, "H01");
    click(w, "削除");
    EXPECT_EQ(prompter->texts("ask").back(), "「田中　一」を削除しますか？\n（作成済みの予定は、名前のまま残ります）");
    // Both questions must have been marked as destructive, the declined one included.
    EXPECT_TRUE(prompter->every_question_destructive());
    EXPECT_FALSE(stored("helpers", "H01"));
    EXPECT_EQ(status(w), QStringLiteral("「田中　一」を削除しました"));
    EXPECT_TRUE(rows(w).empty());
    // Records carry name and code as their own text, so past work stays readable after the helper
    // is gone.
    EXPECT_EQ(conn_of(*db).scalar("SELECT helper_name || '/' || helper_code FROM records").text(), "田中　一/H01");
}

TEST_F(GuiMasters, SearchIgnoresBlanksAndCountsShown) {
    db->save_person(PersonKind::User, 1, "0001", "山田　花子", "ヤマダ ハナコ");
    db->save_person(PersonKind::User, 2, "0002", "山田　太郎", "ヤマダ タロウ");
    db->save_person(PersonKind::User, 3, "0103", "佐藤　一郎", "サトウ イチロウ");
    auto* w = open_people("users");
    // The count label is found by part of its text, once and before any filtering; the pointer
    // stays valid while the text changes. The cast on null gives both returns of the lambda the
    // same type.
    auto* label_count = [&] {
        for (auto* l : w->findChildren<QLabel*>())
            if (l->text().contains(QStringLiteral("人登録"))) return l;
        return static_cast<QLabel*>(nullptr);
    }();
    ASSERT_TRUE(label_count);
    EXPECT_EQ(label_count->text(), QStringLiteral("3人登録"));
    auto* search = field<QLineEdit>(w, "探す（名前・カナ・コード）");
    // Blanks of either width are dropped before comparing, and code, name and kana are searched as
    // one string. So 01山田 is found in 0001山田花子 but not in 0002山田太郎. Hiragana is not turned into
    // katakana, which is why やまだ finds nobody. In kana order サトウ precedes ヤマダ, and タロウ precedes
    // ハナコ.
    const std::vector<std::pair<QString, std::vector<QString>>> cases = {
        {QStringLiteral("山田 花"), {"0001"}},
        {QStringLiteral("ハナコ"), {"0001"}},
        {QStringLiteral("ヤマダ　タロウ"), {"0002"}},
        {QStringLiteral("01山田"), {"0001"}},             // code, name and kana joined
        {QStringLiteral("0"), {"0103", "0002", "0001"}},  // display order: by kana
        {QStringLiteral("やまだ"), {}},
    };
    for (const auto& [typed, codes] : cases) {
        SCOPED_TRACE(typed.toStdString());
        retype(search, typed);
        std::vector<QString> shown;
        for (const auto& r : rows(w)) shown.push_back(r[0]);
        EXPECT_EQ(shown, codes);
        // The total stays at 3 and the bracket gives the rows shown. It appears whenever something
        // is typed, even if all three match.
        EXPECT_EQ(label_count->text(), QStringLiteral("3人登録（%1人表示）").arg(codes.size()));
    }
    // An empty search brings back the plain count without the bracket.
    retype(search, {});
    EXPECT_EQ(label_count->text(), QStringLiteral("3人登録"));
}

// ---- Service types -------------------------------------------------------------------

TEST_F(GuiMasters, TypePairsMustBeUnique) {
    auto* w = open<ui::TypeMaster>();
    // A new database already holds 17 service types, and the counts below build on that.
    ASSERT_EQ(rows(w).size(), 17u);
    EXPECT_EQ(rows(w).front(), (QStringList{"身体", "障がい者福祉"}));
    auto* name = field<QLineEdit>(w, "種別");
    auto* category = field<QComboBox>(w, "区分");
    // No category is preselected, so the first save fails on the missing choice as well as on the
    // missing name.
    EXPECT_EQ(category->currentIndex(), -1);

    click(w, "登録（追加・更新）");
    // 身体 is already stored under 障がい者福祉, so this pair is refused. The name alone may repeat, as
    // the next save shows.
    retype(name, QStringLiteral("身体"));
    category->setCurrentText(QStringLiteral("障がい者福祉"));
    click(w, "登録（追加・更新）");
    EXPECT_EQ(prompter->texts("warn"), (std::vector<std::string>{"種別名と区分を入力してください",
                                                                 "同じ種別・区分の組み合わせが既に登録されています"}));
    EXPECT_EQ(db->service_types().size(), 17u);

    // Only the category is changed here: the refused save must have left the name in the form.
    category->setCurrentText(QStringLiteral("高齢者福祉"));
    click(w, "登録（追加・更新）");
    EXPECT_EQ(status(w), QStringLiteral("「身体」を追加しました"));
    ASSERT_EQ(db->service_types().size(), 18u);
    EXPECT_EQ(rows(w).back(), (QStringList{"身体", "高齢者福祉"}));
    EXPECT_EQ(name->text(), QString());
    EXPECT_EQ(category->currentIndex(), -1);
}

// The check for duplicates has to leave out the row being edited, or saving it unchanged would be
// refused as a copy of itself.
TEST_F(GuiMasters, TypeUpdateKeepsItsOwnPairAndDeleteAsks) {
    auto* w = open<ui::TypeMaster>();
    select(w, "家事");
    EXPECT_EQ(field<QComboBox>(w, "区分")->currentText(), QStringLiteral("障がい者福祉"));
    click(w, "登録（追加・更新）");  // unchanged pair of the selected row itself
    EXPECT_EQ(status(w), QStringLiteral("「家事」を更新しました"));
    // Saving ends the selection, so the row has to be selected again before it can be renamed.
    select(w, "家事");
    retype(field<QLineEdit>(w, "種別"), QStringLiteral("家事援助"));
    click(w, "登録（追加・更新）");
    // Still at index 1 and still 17 rows: renaming changes the row in place and neither adds one
    // nor moves it to the end.
    EXPECT_EQ(db->service_types()[1].name, "家事援助");
    EXPECT_EQ(db->service_types().size(), 17u);

    // The save above left nothing selected, so this click must end in the warning checked below
    // and not delete the row just edited.
    click(w, "削除");
    prompter->answers = {false, true};
    select(w, "通身");
    click(w, "削除");
    EXPECT_EQ(db->service_types().size(), 17u);
    select(w, "通身");
    click(w, "削除");
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"削除する項目をリストから選択してください"});
    EXPECT_EQ(prompter->texts("ask").back(), "「通身」（障がい者福祉）を削除しますか？");
    EXPECT_TRUE(prompter->every_question_destructive());
    EXPECT_EQ(db->service_types().size(), 16u);
    EXPECT_EQ(db->type_no("通家"), 3);
}

// ---- Settings -------------------------------------------------------------------------

TEST_F(GuiMasters, RowHeightIsCheckedStoredAndShown) {
    auto* w = open<ui::SettingsWin>();
    auto* entry = field<QLineEdit>(w, "データ行の高さ（ポイント）");
    EXPECT_EQ(entry->text(), QStringLiteral("25"));
    // Exactly one of warning and stored is set in each case, and a null warning marks the input as
    // accepted.
    struct Case {
        QString typed;
        const char* warning;  // none: saved
        const char* stored;
    };
    const char* not_number = "行の高さは数値で入力してください";
    const char* not_positive = "行の高さは0より大きい数値で入力してください";
    // Accepted input is stored as a decimal number, so 25 becomes 25.0 and the blanks around 30
    // are ignored. Zero and negative numbers have their own message. nan and inf are refused as
    // not being numbers, and so is a decimal comma.
    const std::vector<Case> cases = {
        {"12.5", nullptr, "12.5"},     {"25", nullptr, "25.0"},       {" 30 ", nullptr, "30.0"},
        {"0", not_positive, nullptr},  {"-3", not_positive, nullptr}, {"abc", not_number, nullptr},
        {"", not_number, nullptr},     {"nan", not_number, nullptr},  {"inf", not_number, nullptr},
        {"12,5", not_number, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // A marker that no save would write, so finding it afterwards proves that refused input
        // left the setting alone.
        db->set_setting("daicho_row_height", "unchanged");
        // Each case must produce exactly one message, so those of the previous case are removed
        // first.
        prompter->shown.clear();
        retype(entry, c.typed);
        click(w, "保存");
        ASSERT_EQ(prompter->shown.size(), 1u);
        if (c.warning) {
            EXPECT_EQ(prompter->shown[0].kind, "warn");
            EXPECT_EQ(prompter->shown[0].text.toStdString(), c.warning);
            EXPECT_EQ(db->get_setting("daicho_row_height"), "unchanged");
        } else {
            EXPECT_EQ(prompter->shown[0].kind, "info");
            EXPECT_EQ(prompter->shown[0].text, QStringLiteral("設定を保存しました"));
            EXPECT_EQ(db->get_setting("daicho_row_height"), c.stored);
        }
    }
    EXPECT_TRUE(w->isVisible()) << "the window stays open";
    // Stored directly and not through the form, so the second window can only show 12.5 by reading
    // the setting when it opens.
    db->set_setting("daicho_row_height", 12.5);
    auto* again = open<ui::SettingsWin>();
    EXPECT_EQ(field<QLineEdit>(again, "データ行の高さ（ポイント）")->text(), QStringLiteral("12.5"));
}

}  // namespace
}  // namespace talvo::testing
