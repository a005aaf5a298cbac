// The shared widgets: filter selector, time selector, list view, pickers, note box.
#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QWidget>

#include "talvo/ui/widgets.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::FilterCombo;
using ui::FilterItem;

// The family and given name are parted by a full-width blank (U+3000), exactly as in the labels of
// sample_items. Expected texts are compared character by character, so both places must change
// together.
const QString HANAKO = QStringLiteral("山田　花子");
const QString HAJIME = QStringLiteral("鈴木　一");

// Each item is label, value and search text. The search text joins the kana, which has a
// half-width blank, and the code, while the label has a full-width blank; the matching tests rely
// on that difference.
std::vector<FilterItem> sample_items() {
    return {
        {"山田　花子", "0001", "ヤマダ ハナコ0001"},
        {"山田　太郎", "0002", "ヤマダ タロウ0002"},
        {"鈴木　一", "0003", "スズキ ハジメ0003"},
        {"鈴木　一", "0004", "スズキ ハジメ0004"},  // same name, another person
    };
}

// Gives each test a fresh four-item box and a counter of its callback runs. The box is created
// under holder and is not deleted by the fixture itself.
class GuiFilterCombo : public ::testing::Test {
protected:
    // holder is a member and is built with the fixture object, before SetUp runs. A QWidget needs
    // the application object first, so it is made once for the whole suite here.
    static void SetUpTestSuite() { app(); }
    void SetUp() override {
        box = new FilterCombo(&holder, sample_items());
        box->on_change([this] { ++calls; });
    }
    QWidget holder;
    FilterCombo* box = nullptr;
    int calls = 0;
};

struct NarrowCase {
    const char* name;
    QString typed;
    QStringList choices;
};

TEST_F(GuiFilterCombo, TypingNarrowsChoicesAndKeepsTheText) {
    const std::vector<NarrowCase> cases = {
        {"name_without_its_full_width_blank", QStringLiteral("山田花子"), {HANAKO}},
        {"family_name_matches_two", QStringLiteral("山田"), {HANAKO, QStringLiteral("山田　太郎")}},
        {"kana_typed_without_blank", QStringLiteral("ハナコ"), {HANAKO}},
        {"kana_with_blanks_both_kinds", QStringLiteral(" ヤマダ　ハナ "), {HANAKO}},
        {"code_in_search_text", QStringLiteral("0004"), {HAJIME}},
        {"blank_only_gives_all", QStringLiteral("　"), {HANAKO, QStringLiteral("山田　太郎"), HAJIME, HAJIME}},
        {"no_match", QStringLiteral("佐藤"), {}},
        {"no_case_folding", QStringLiteral("ﾔﾏﾀﾞ"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        retype(box, c.typed);
        EXPECT_EQ(box->choices(), c.choices);
        EXPECT_EQ(box->text(), c.typed);
        // Narrowing is not picking, so the callback must stay silent however few choices remain,
        // even when only one is left.
        EXPECT_EQ(calls, 0);
    }
}

struct LeaveCase {
    const char* name;
    QString typed;
    QString text_after;
    int callbacks;
};

TEST_F(GuiFilterCombo, LeavingPicksTheOnlyCandidate) {
    const std::vector<LeaveCase> cases = {
        // The full-width blank of the label stays in this step, so this matches nothing.
        {"name_without_full_width_blank", QStringLiteral("山田花子"), QStringLiteral("山田花子"), 0},
        {"part_of_kana", QStringLiteral("ハナコ"), HANAKO, 1},
        {"kana_with_half_width_blank", QStringLiteral("ヤマダ ハナコ"), HANAKO, 1},
        {"kana_with_full_width_blank", QStringLiteral("ヤマダ　ハナコ"), QStringLiteral("ヤマダ　ハナコ"), 0},
        {"code", QStringLiteral("0002"), QStringLiteral("山田　太郎"), 1},
        {"two_candidates", QStringLiteral("山田"), QStringLiteral("山田"), 0},
        {"exact_label_runs_nothing", HANAKO, HANAKO, 0},
        {"exact_label_with_blanks_around", QStringLiteral(" 山田　花子 "), QStringLiteral(" 山田　花子 "), 0},
        {"empty", QString(), QString(), 0},
    };
    for (const auto& c : cases) {
        for (const bool by_return : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (by_return ? " (Return)" : " (focus out)"));
            // The same box serves every case and both ways of leaving, so the counter has to start
            // again for each round.
            calls = 0;
            retype(box, c.typed);
            if (by_return)
                press_key(box, Qt::Key_Return);
            else
                leave_field(box);
            EXPECT_EQ(box->text(), c.text_after);
            EXPECT_EQ(calls, c.callbacks);
            EXPECT_EQ(box->choices().size(), 4) << "choices are reset to all labels";
        }
    }
}

TEST_F(GuiFilterCombo, OpeningTheListIsNoLeaving) {
    retype(box, QStringLiteral("ハナコ"));
    // Opening the drop-down list also sends a focus-out, told apart only by its popup reason. ハナコ
    // has a single candidate, so treating this as leaving would pick it, run the callback and
    // reset the narrowed choices.
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    QApplication::sendEvent(box, &popup);
    EXPECT_EQ(box->choices(), QStringList{HANAKO});
    EXPECT_EQ(calls, 0);
}

TEST_F(GuiFilterCombo, PickingFromTheOpenListRunsCallbacksInOrder) {
    std::vector<int> order;
    // This callback is added to the counter from SetUp and does not replace it; one pick must run
    // both, once each.
    box->on_change([&] { order.push_back(2); });
    holder.show();
    box->showPopup();
    // Setting the current index only highlights row 1, the second item. The Return key sent to the
    // view is what picks it.
    box->view()->setCurrentIndex(box->model()->index(1, 0));
    press_key(box->view(), Qt::Key_Return);
    EXPECT_EQ(box->text(), QStringLiteral("山田　太郎"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_EQ(box->get_value(), "0002");
}

TEST_F(GuiFilterCombo, ValuesOfSameLabelsUnknownValuesAndAll) {
    box->set_value("0004");
    EXPECT_EQ(box->text(), HAJIME);
    EXPECT_EQ(box->get_value(), "0003") << "the first item of that label wins";
    box->set_value("9999");
    EXPECT_EQ(box->text(), QString());
    EXPECT_EQ(box->get_value(), std::nullopt);
    EXPECT_EQ(calls, 0);

    // The last argument puts the ALL entry in front. It stands for no value, and set_items keeps
    // it while replacing the rest. This box lives on the stack and is destroyed before holder, so
    // it leaves its parent in time.
    FilterCombo with_all(&holder, sample_items(), 18, true);
    EXPECT_EQ(with_all.choices().first(), QString::fromUtf8(ui::ALL));
    with_all.set_text(QString::fromUtf8(ui::ALL));
    EXPECT_EQ(with_all.get_value(), std::nullopt);
    with_all.set_items({{"佐藤　次郎", "0100", ""}});
    EXPECT_EQ(with_all.choices(), (QStringList{QString::fromUtf8(ui::ALL), QStringLiteral("佐藤　次郎")}));
}

TEST_F(GuiFilterCombo, CallbackErrorsStayInsideTheWidget) {
    // The counter was registered first and still runs, giving 1. The exception must be caught in
    // the widget because Qt does not support exceptions passing through its event handling.
    box->on_change([] { throw std::runtime_error("boom"); });
    retype(box, QStringLiteral("ハナコ"));
    EXPECT_NO_THROW(leave_field(box));
    EXPECT_EQ(calls, 1);
}

TEST(GuiPeopleItems, DisplayOrderWithKanaAndCodeAsSearchText) {
    app();
    TempDir dir;
    DB db(dir / "t.db");
    db.save_person(PersonKind::User, 1, "0001", "山田　花子", "ヤマダ ハナコ");
    db.save_person(PersonKind::User, 2, "0002", "阿部　一", "");
    db.save_person(PersonKind::User, 3, "0003", "伊藤　二郎", "イトウ ジロウ");
    // イトウ comes before ヤマダ although it was saved later, and the person without kana comes last.
    // The value is the code, not the numeric id, and without kana the search text is the code
    // alone.
    const auto items = ui::people_items(db, PersonKind::User);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].label, "伊藤　二郎");
    EXPECT_EQ(items[0].value, "0003");
    EXPECT_EQ(items[0].search, "イトウ ジロウ0003");
    EXPECT_EQ(items[1].label, "山田　花子");
    EXPECT_EQ(items[2].label, "阿部　一");
    EXPECT_EQ(items[2].search, "0002");
}

TEST(GuiTimeCombo, ReadableTimesAreNormalisedOthersKept) {
    app();
    QWidget holder;
    ui::TimeCombo box(&holder);
    EXPECT_EQ(box.count(), 288);
    // 930 is read as 9:30 and padded, and outer blanks are dropped. 25:00 is no time of day and
    // comes back unchanged rather than being cleared.
    const std::vector<std::pair<QString, std::string>> cases = {
        {"930", "09:30"}, {"25:00", "25:00"}, {" 12:05 ", "12:05"}, {"", ""}};
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE(typed.toStdString());
        box.set_text(typed);
        EXPECT_EQ(box.get_time(), expected);
    }
    // get_time normalises only what it returns; here leaving the field must also rewrite the
    // visible text.
    retype(&box, QStringLiteral("930"));
    leave_field(&box);
    EXPECT_EQ(box.currentText(), QStringLiteral("09:30"));
}

TEST(GuiMakeTree, NarrowColumnsAreCentredAndFixedWideOnesStretch) {
    app();
    QWidget holder;
    // Widths 70 and 71 sit on either side of the limit: 70 is still a narrow column, fixed and
    // centred, while 71 is already wide, left-aligned and resizable.
    auto [frame, tree] = ui::make_tree(&holder, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")},
                                       {70, 71, 200}, 5, ui::SelectMode::Extended);
    ASSERT_EQ(tree->parentWidget(), frame);
    EXPECT_EQ(tree->header()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(tree->header()->sectionResizeMode(1), QHeaderView::Interactive);
    auto* item = tree->add_row({"x", "y", "z"}, 42);
    EXPECT_EQ(item->textAlignment(0), int(Qt::AlignCenter));
    EXPECT_EQ(item->textAlignment(1), int(Qt::AlignLeft | Qt::AlignVCenter));
    EXPECT_EQ(ui::TreeList::key(item), 42);
    EXPECT_EQ(tree->selectionMode(), QAbstractItemView::ExtendedSelection);

    // Extra width goes to the wide columns only.
    frame->resize(tree->sizeHint().width() + 271, 300);
    // Column widths follow the new size only once the widget is shown and its pending events have
    // been handled, so both steps come before the width checks.
    holder.show();
    QApplication::processEvents();
    EXPECT_EQ(tree->columnWidth(0), 70);
    EXPECT_GT(tree->columnWidth(1), 71);
    EXPECT_GT(tree->columnWidth(2), tree->columnWidth(1));
}

TEST(GuiYearMonthPickers, StartValues) {
    app();
    using namespace std::chrono;
    // The clock is pinned to 10 March 2027 so that the start values do not depend on the day of
    // the run. Year and month 0 mean today, giving 2027 and 3.
    clock::set_now_for_tests(sys_days{year{2027} / 3 / 10} + hours{10});
    QWidget holder;
    auto* row = new QHBoxLayout(&holder);
    const auto given = ui::year_month_pickers(row, 2025, 11);
    EXPECT_EQ(given.year_text(), QStringLiteral("2025")) << "shown although the choices start at 2026";
    EXPECT_EQ(given.year->itemText(0), QStringLiteral("2026"));
    EXPECT_EQ(given.month_text(), QStringLiteral("11"));
    const auto today = ui::year_month_pickers(row, 0, 0);
    EXPECT_EQ(today.year_text(), QStringLiteral("2027"));
    EXPECT_EQ(today.month_text(), QStringLiteral("3"));
    EXPECT_EQ(today.month->count(), 12);
    // The pinned time outlives this test, so it is given back for the tests that follow.
    clock::set_now_for_tests(std::nullopt);
}

TEST(GuiNoteBox, TextIsTrimmedAndReplaced) {
    app();
    QWidget holder;
    auto* box = ui::note_box(&holder);
    // Only the outer blanks and line breaks go; the break between the two lines stays. Setting no
    // note empties the box.
    ui::set_note(box, std::string("\n  鍵は玄関横\n2行目 \n\n"));
    EXPECT_EQ(ui::note_text(box), "鍵は玄関横\n2行目");
    ui::set_note(box, std::nullopt);
    EXPECT_EQ(ui::note_text(box), "");
    press_key(box, Qt::Key_Return);
    // Return must insert a line break. The widget's own text is read here, so that trimming cannot
    // hide it.
    EXPECT_EQ(box->toPlainText(), QStringLiteral("\n"));
}

}  // namespace
}  // namespace talvo::testing
