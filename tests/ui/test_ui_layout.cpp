// How the windows lay themselves out: natural sizes, keyboard order.
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>
#include <QTimer>
#include <QTreeView>
#include <fstream>

#include "talvo/rules/plans.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/ui/schedule_calendar.h"
#include "talvo/ui/schedule_edit_win.h"
#include "talvo/ui/schedule_list_model.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// A screen of office size, so that windows can take their natural size. Set before
// the test program's application starts.
const bool office_screen = [] {
    // An unset or empty variable and plain "offscreen" both get the office screen. Another
    // platform chosen from outside is left alone, and the tests that assert office_screen then
    // fail at their first line.
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen" && !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return false;
    // Static, because the screen file is read when the application starts, after this initialiser
    // has returned; a local folder would be gone by then.
    static TempDir dir;
    auto config = dir / "screen.json";
    // The unnamed stream is destroyed at the end of the statement, so the file is complete and
    // closed before its name is passed on.
    std::ofstream(config) << R"({"screens": [{"name": "office", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                             R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
#ifdef _WIN32
    // The platform's options are split at colons: the file is named without its drive.
    std::filesystem::current_path(dir.path());
    // The bare name resolves only while the current directory is the temporary one, which the line
    // above sets for the whole process.
    config = config.filename();
#endif
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.string().c_str());
    return true;
}();

class GuiLayout : public UiTest {};

int columns_width(const QTreeView* view) {
    int w = 0;
    // Sums the sizes the header has now, so the result is meaningful only once pending layout
    // events have run. A hidden column adds 0.
    for (int c = 0; c < view->header()->count(); ++c) w += view->header()->sectionSize(c);
    return w;
}

TEST_F(GuiLayout, TheEditorShowsEveryColumnAndSeventeenRowsOrScrollsSideways) {
    ASSERT_TRUE(office_screen);
    make_menu(false);
    auto* editor = menu->openers.at("edit")();
    // The layout settles while events are processed; sizes read before this could be stale.
    QCoreApplication::processEvents();
    auto* view = editor->findChild<QTreeView*>();
    ASSERT_NE(view, nullptr);
    // The viewport leaves out the frame and any vertical scroll bar, so this compares the columns
    // with the room really left for them.
    EXPECT_GE(view->viewport()->width(), columns_width(view));
    EXPECT_GE(view->viewport()->height(), 17 * ui::ROW_HEIGHT);
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible());

    // On a small screen the list keeps its columns and scrolls sideways.
    editor->resize(700, editor->height());
    QCoreApplication::processEvents();
    EXPECT_LT(view->viewport()->width(), columns_width(view));
    EXPECT_TRUE(view->horizontalScrollBar()->isVisible());
}

TEST_F(GuiLayout, TheMainWindowKeepsItsSizeWhenTheGuideNotesGrow) {
    ASSERT_TRUE(office_screen);
    auto& m = make_menu();
    m.show();
    QCoreApplication::processEvents();
    const QSize before = m.size();
    // The recursion stops at i = 123456, giving a six-digit count for the guide's note. The codes
    // are padded to six digits, so helper 1 becomes "000001", the code the plan below refers to.
    conn_of(*db).execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 123456)"
        " INSERT INTO helpers (id, code, name, kana) SELECT i, printf('%06d', i), 'ヘルパー', '' FROM n");
    db->save_person(PersonKind::User, 1, "U1", "利用　一郎", "");
    bulk_register_plans(*db, "U1", "利用　一郎", {1}, {"月"}, "09:00", "10:00", "身1", "000001");
    conn_of(*db).execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12345)"
        " INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
        " user_name, helper_name, note) SELECT 'k' || i, '2026-12-20', 'U1', '1', '09:00', '10:00', 'H1', '身体',"
        " '利用者', 'ヘルパー', '' FROM n");
    db->commit();
    // The guide is refreshed by hand because the rows were written straight to the database, past
    // the windows.
    m.refresh_guide();
    QCoreApplication::processEvents();
    EXPECT_EQ(m.guide_rows[0].note->text(), QStringLiteral("123456人"));
    // The title the guide ends with shows whole, as the style places it.
    ASSERT_EQ(m.guide->title(), QStringLiteral("準備ができました。毎月の流れ：④→予定編集→⑤"));
    // initFrom fills in just the general state, such as rectangle, font and palette. The text and
    // the sub-controls must be set by hand, or the style would place the label of an untitled box.
    QStyleOptionGroupBox title;
    title.initFrom(m.guide.data());
    title.text = m.guide->title();
    title.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    const QRect label =
        m.guide->style()->subControlRect(QStyle::CC_GroupBox, &title, QStyle::SC_GroupBoxLabel, m.guide.data());
    EXPECT_LE(label.right(), m.guide->rect().right())
        << "title " << label.width() << " px in a box of " << m.guide->width();
    // Besides the size itself, both hints must stay within the old width; a larger minimum would
    // force the window wider at a later layout.
    EXPECT_EQ(m.size(), before);
    EXPECT_LE(m.minimumSizeHint().width(), before.width());
    EXPECT_LE(m.sizeHint().width(), before.width());
}

// Widgets the Tab key visits, in the order it visits them.
std::vector<QWidget*> tab_chain(QWidget* root) {
    std::vector<QWidget*> out;
    // The focus chain is a ring, so the walk ends on returning to root. It also passes through
    // hidden widgets, widgets that hand their focus to a proxy and children in other windows;
    // these are left out.
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && !w->focusProxy() && w->window() == root)
            out.push_back(w);
    return out;
}

// Pairs of neighbours under one parent that Tab visits against reading order: of
// two in one row the left comes first, of two in one column the upper.
std::vector<std::string> out_of_reading_order(QWidget* root) {
    const auto chain = tab_chain(root);
    std::vector<std::string> wrong;
    // Names a widget for the failure text: a button by its caption, an input by the label whose
    // buddy it is, anything else by its class.
    const auto name = [](QWidget* w) {
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
        for (auto* l : w->window()->findChildren<QLabel*>())
            if (l->buddy() == w) return l->text().toStdString();
        return std::string(w->metaObject()->className());
    };
    // Each pair comes up in both orders, so testing for "a comes first" is enough. If the left of
    // two buttons has chain position 3 and the right one position 2, the pair is reported with i =
    // 3 and j = 2.
    for (std::size_t i = 0; i < chain.size(); ++i)
        for (std::size_t j = 0; j < chain.size(); ++j) {
            QWidget* a = chain[i];
            QWidget* b = chain[j];
            // geometry() is relative to the parent, so positions can be compared between siblings
            // but not across parents.
            if (a == b || a->parentWidget() != b->parentWidget()) continue;
            const QRect ra = a->geometry(), rb = b->geometry();
            const QPoint ca = ra.center(), cb = rb.center();
            // Both centres must lie within the other's span. A list spanning y 0 to 199 (centre
            // 99) beside a button spanning 0 to 29 (centre 14) is not in its row, since 99 lies
            // outside the button.
            const bool same_row =
                ca.y() >= rb.top() && ca.y() <= rb.bottom() && cb.y() >= ra.top() && cb.y() <= ra.bottom();
            const bool same_column =
                ca.x() >= rb.left() && ca.x() <= rb.right() && cb.x() >= ra.left() && cb.x() <= ra.right();
            // A pair that shares both row and column, or neither, has no clear reading order and
            // is passed over.
            const bool a_first =
                (same_row && !same_column && ca.x() < cb.x()) || (same_column && !same_row && ca.y() < cb.y());
            if (a_first && i > j) wrong.push_back(name(a) + " after " + name(b));
        }
    return wrong;
}

TEST_F(GuiLayout, EveryWindowTabsInReadingOrder) {
    ASSERT_TRUE(office_screen);
    db->save_person(PersonKind::User, 1, "U1", "利用　一郎", "");
    db->save_person(PersonKind::Helper, 1, "H1", "派遣　花子", "");
    auto& m = make_menu(false);
    // Children are listed in the order they were added, so the last is the newest. This relies on
    // each pass closing and deleting its window before the next one opens.
    const auto newest_window = [&m] { return m.findChildren<ui::Window*>().constLast(); };
    // The entries are functions so that each window is opened in its own turn, not all of them
    // when the list is built.
    const std::vector<std::pair<std::string, std::function<QWidget*()>>> windows = {
        {"main", [&m]() -> QWidget* { return &m; }},
        {"users", [&m] { return m.openers.at("users")(); }},
        {"plan", [&m] { return m.openers.at("plan")(); }},
        {"create", [&m] { return m.openers.at("create")(); }},
        {"edit", [&m] { return m.openers.at("edit")(); }},
        {"add record",
         [&] {
             click(m.openers.at("edit")(), QStringLiteral("＋ 予定を追加"));
             return newest_window();
         }},
        {"calendar", [&m] { return m.openers.at("calendar")(); }},
        {"csv import", [&m] { return m.openers.at("csv_import")(); }},
        {"daicho", [&m] { return m.haken_daicho(); }},
        {"types",
         [&] {
             click(&m, QStringLiteral("種別マスタ"));
             return newest_window();
         }},
        {"settings",
         [&] {
             click(&m, QStringLiteral("設定"));
             return newest_window();
         }},
    };
    // tab_chain skips invisible widgets, so the main window has to be shown before its turn.
    m.show();
    for (const auto& [label, open] : windows) {
        QWidget* w = open();
        QCoreApplication::processEvents();
        // Guards the next check, which an empty or nearly empty chain would pass without proving
        // anything.
        EXPECT_GE(tab_chain(w).size(), 3u) << label;
        EXPECT_EQ(out_of_reading_order(w), std::vector<std::string>{}) << label;
        // The main window stays open because the later entries open their windows through it.
        if (w != &m) w->close();
        flush_deletes();
    }
}

// ---- Message boxes ------------------------------------------------------------------

// Runs `open`, which shows a real message box and waits for it; once the box is up,
// `inspect` reads it and the key is pressed in it, as a person would.
template <class Open>
auto with_box(Open open, const std::function<void(QDialog*)>& inspect, int key = Qt::Key_Return) {
    // open() blocks in the box's own event loop, so the timer, which that loop still serves, is
    // what reaches the box from inside. It has to be started before open() is called.
    QTimer poll;
    int tries = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Gives up after 200 ticks of 10 ms, about two seconds, and falls through to report the
        // missing box.
        if (!box && ++tries < 200) return;
        // Stopped first, so that events handled during the inspection or the key press cannot
        // start this function a second time.
        poll.stop();
        if (!box) {
            ADD_FAILURE() << "no box shown";
            // A dialog that is visible but not modal would keep open() waiting for ever; rejecting
            // it lets the test end with its failure.
            for (auto* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
            return;
        }
        inspect(box);
        // The key goes where a keyboard would send it, or to the box itself if nothing in it has
        // the focus.
        QWidget* target = box->focusWidget() ? box->focusWidget() : box;
        press_key(target, key);
        // The box is rejected after the failure is noted, since otherwise open() would not return.
        if (box->isVisible()) {
            ADD_FAILURE() << "the key did not close the box";
            box->reject();
        }
    });
    poll.start(10);
    return open();
}

// The label of a box that holds its message (the longest text).
QLabel* message_label(QDialog* box) {
    QLabel* best = nullptr;
    // Of equally long labels the first is kept; a box without labels gives null, which callers
    // have to check.
    for (auto* l : box->findChildren<QLabel*>())
        if (!best || l->text().size() > best->text().size()) best = l;
    return best;
}

// Every line of the shown message fits the label's width: the label breaks none of them.
void expect_no_line_wrapped(QDialog* box, const QString& msg) {
    QLabel* label = message_label(box);
    ASSERT_NE(label, nullptr);
    const QString shown = label->text();
    // The prompter may add line breaks of its own, so the texts are compared with breaks removed:
    // nothing else may be lost or changed.
    EXPECT_EQ(QString(shown).remove(QLatin1Char('\n')), QString(msg).remove(QLatin1Char('\n')));
    const QFontMetrics fm(label->font());
    // Measured with the label's own font, a line wider than the contents would be wrapped by the
    // label at a place the prompter did not choose.
    for (const QString& line : shown.split(QLatin1Char('\n')))
        EXPECT_LE(fm.horizontalAdvance(line), label->contentsRect().width()) << line.toStdString();
}

TEST_F(GuiLayout, EnterAnswersNoToADestructiveQuestionAndYesToAnOther) {
    make_menu();
    ui::QtPrompter qt_prompter;
    const QString msg = QStringLiteral("「田中　一」を削除しますか？");
    const auto default_is = [](const QString& text) {
        // The returned inspector copies the text, because it runs after default_is has returned
        // and its argument may be gone.
        return [text](QDialog* box) {
            QPushButton* def = nullptr;
            for (auto* b : box->findChildren<QPushButton*>())
                if (b->isDefault()) def = b;
            ASSERT_NE(def, nullptr);
            EXPECT_EQ(def->text(), text);
            // Being the default is not enough: with_box sends Return to the focused widget, so the
            // focus has to be on the same button.
            EXPECT_EQ(box->focusWidget(), def);
        };
    };
    // Return is pressed in both questions, so the different results come from the default button
    // alone.
    EXPECT_FALSE(with_box([&] { return qt_prompter.ask_destructive(nullptr, msg, "Talvo"); },
                          default_is(QStringLiteral("いいえ"))));
    EXPECT_TRUE(with_box([&] { return qt_prompter.ask(nullptr, msg, "Talvo"); }, default_is(QStringLiteral("はい"))));
    // Escape counts as No even where Yes is the default.
    EXPECT_FALSE(with_box([&] { return qt_prompter.ask(nullptr, msg, "Talvo"); }, [](QDialog*) {}, Qt::Key_Escape));
}

TEST_F(GuiLayout, MessageLinesAreNotBrokenInsideWords) {
    make_menu();
    ui::QtPrompter qt_prompter;
    const QString restore = QStringLiteral("今の予定をすべて消して、CSVの内容（23件）に入れ替えます。\n続行しますか？");
    with_box([&] { return qt_prompter.ask_destructive(nullptr, restore, "Talvo"); },
             [&](QDialog* box) {
                 expect_no_line_wrapped(box, restore);
                 // Two lines, as written.
                 QLabel* label = message_label(box);
                 EXPECT_EQ(label->text(), restore);
                 // Two line spacings plus 4 pixels of slack; a third line would not fit under this
                 // limit.
                 EXPECT_LE(label->height(), 2 * QFontMetrics(label->font()).lineSpacing() + 4);
             });
    // A line too long for any box is broken after a phrase, not inside a word.
    const QString refusal = QStringLiteral(
        "取り込みませんでした（1件も登録していません）。次の点を直してから、もう一度取り込んでください。\n\n"
        "2行目：利用者コード「0001」が利用者マスタにありません／ヘルパー「鈴木 一」がヘルパーマスタにありません"
        "（名前かヘルパーコードで書いてください）");
    with_box(
        [&] {
            qt_prompter.warn(nullptr, refusal, "Talvo");
            return 0;
        },
        [&](QDialog* box) {
            expect_no_line_wrapped(box, refusal);
            // Each line ends where the message's line ends or after a phrase.
            for (const QString& line : message_label(box)->text().split(QLatin1Char('\n'))) {
                if (!line.isEmpty()) {
                    // A line passes if the message itself breaks after it, if it ends the message,
                    // or if its last character is a punctuation mark, closing bracket or space
                    // from this list. One cut off in the middle of a word meets none of these.
                    EXPECT_TRUE(refusal.contains(line + QLatin1Char('\n')) || refusal.endsWith(line) ||
                                QStringLiteral("、。，／！？ ）」』・").contains(line.back()))
                        << line.toStdString();
                }
            }
        });
}

TEST_F(GuiLayout, ALongErrorListScrollsInsideABoxThatFitsTheScreen) {
    // The refusal of a plan file with 20 faulty lines, as the import window words it.
    auto& m = make_menu(false);
    std::string csv = "利用者コード,週目,曜日,種別,開始,終了,ヘルパー\n";
    // Neither the users nor the helper are registered in this test, so all 20 rows are refused.
    for (int i = 1; i <= 20; ++i) csv += "00" + std::to_string(i) + ",毎週,月水金,身1,9:00,10:00,鈴木 一\n";
    std::ofstream(dir / "plans.csv", std::ios::binary) << csv;
    auto* win = m.openers.at("csv_import")();
    prompter->files.push_back(QString::fromStdString((dir / "plans.csv").string()));
    auto buttons = win->findChildren<QPushButton*>();
    buttons.removeIf([](QPushButton* b) { return b->text() != QStringLiteral("CSVを取り込む"); });
    // Three import buttons share the caption, so the one for plans is taken by position, as the
    // last; the count guards that choice.
    ASSERT_EQ(buttons.size(), 3u);
    buttons.back()->click();
    ASSERT_EQ(prompter->shown.back().kind, "warn");
    const QString text = prompter->shown.back().text;
    // 17 breaks make 18 lines, fewer than the 20 faulty rows, so the message does not give each
    // row a line of its own.
    ASSERT_EQ(text.count(QLatin1Char('\n')), 17);

    // The fake prompter supplied the wording; the real one now shows the same text in an actual
    // box.
    ui::QtPrompter real;
    with_box(
        [&] {
            real.warn(win, text, "Talvo");
            return 0;
        },
        [&](QDialog* box) {
            const QRect screen = box->screen()->availableGeometry();
            // On the 1080-pixel office screen this allows at most 810 pixels, frame included.
            EXPECT_LE(box->frameGeometry().height(), screen.height() * 3 / 4);
            EXPECT_LE(box->frameGeometry().width(), screen.width());
            auto* scroll = box->findChild<QScrollArea*>();
            ASSERT_NE(scroll, nullptr);
            // A maximum above 0 means that the content is taller than the part on view, so there
            // is something to scroll.
            EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
            EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
            expect_no_line_wrapped(box, text);
            // value(0) gives null on an empty list, which the next line reports instead of
            // crashing.
            auto* ok = box->findChildren<QPushButton*>().value(0);
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(ok->text(), QStringLiteral("OK"));
            // The OK button must stay inside the box however long the text is; mapTo turns its
            // position into the box's coordinates.
            EXPECT_TRUE(box->rect().contains(QRect(ok->mapTo(box, QPoint(0, 0)), ok->size())));
        });
}

// ---- Sizes of the windows -------------------------------------------------------------

// Every shown button and label of `root` lies inside it, at no less than its own width.
void expect_all_visible(QWidget* root) {
    const QRect area = root->rect();
    for (auto* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || !(qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w))) continue;
        if (auto* l = qobject_cast<QLabel*>(w); l && l->text().isEmpty()) continue;
        // Widgets sit at various depths, so each position is mapped to root before it is compared
        // with root's area.
        const QRect r(w->mapTo(root, QPoint(0, 0)), w->size());
        const QString name = qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text()
                                                               : qobject_cast<QLabel*>(w)->text();
        EXPECT_TRUE(area.contains(r)) << name.toStdString();
        // A label with word wrap may be narrower than its hint, as it can continue on another
        // line; other texts would be cut off.
        if (!(qobject_cast<QLabel*>(w) && qobject_cast<QLabel*>(w)->wordWrap())) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name.toStdString();
        }
    }
}

TEST_F(GuiLayout, TheMainWindowFitsALaptopScreen) {
    auto& m = make_menu();
    // The longest texts the banner shows.
    m.update_label->setText(QStringLiteral("新しい版 12.34.56 があります（クリックで更新）"));
    m.sync_label->setText(QStringLiteral("スマホと同期できていません：通信エラーです（10:25）"));
    m.show();
    QCoreApplication::processEvents();
    // 1,280 × 720 less a title bar and a task bar.
    const QSize laptop(1280, 720 - 80);
    // The minimum has to fit first: a window cannot be resized below it, and the exact size check
    // after the resize would fail.
    EXPECT_LE(m.minimumSizeHint().width(), laptop.width());
    EXPECT_LE(m.minimumSizeHint().height(), laptop.height());
    m.resize(laptop);
    QCoreApplication::processEvents();
    EXPECT_EQ(m.size(), laptop);
    expect_all_visible(&m);
}

TEST_F(GuiLayout, TheEditorsCalendarKeepsItsSizeWhenADayIsPicked) {
    ASSERT_TRUE(office_screen);
    make_menu();
    auto* editor = static_cast<ui::ScheduleEditWin*>(menu->openers.at("edit")());
    QCoreApplication::processEvents();
    const QRect calendar = editor->calendar()->geometry();
    const QSize window = editor->size();
    for (int day : {7, 15, 31}) {
        // A day's cell depends on the weekday the month starts on, so the button is found by the
        // first line of its text, which holds the day number.
        for (int i = 0; i < ui::ScheduleCalendar::CELLS; ++i)
            if (editor->calendar()->button(i)->text().section('\n', 0, 0) == QString::number(day))
                editor->calendar()->button(i)->click();
        QCoreApplication::processEvents();
        // Compared with the sizes taken before the first click, so small growth adding up over
        // several picks is noticed too.
        EXPECT_EQ(editor->calendar()->geometry(), calendar) << day;
        EXPECT_EQ(editor->size(), window) << day;
    }
}

TEST_F(GuiLayout, TheLongestReasonFitsTheEditorsNoteColumn) {
    ASSERT_TRUE(office_screen);
    make_menu();
    auto* editor = menu->openers.at("edit")();
    QCoreApplication::processEvents();
    auto* view = editor->findChild<ui::ScheduleList*>();
    ASSERT_NE(view, nullptr);
    const int column = 7;
    // The column is addressed by number; this stops the test if the columns are rearranged and 7
    // means another one.
    ASSERT_EQ(view->model()->headerData(column, Qt::Horizontal).toString(), QStringLiteral("注意"));
    const int needed = QFontMetrics(view->font()).horizontalAdvance(QStringLiteral("ヘルパー重複・利用者重複"));
    // The item's text sits inside a margin on each side.
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    // The column needs the text plus a margin on both sides, or the reason would be shortened.
    EXPECT_GE(view->header()->sectionSize(column), needed + 2 * margin);
    // The room for the reason must not come from pushing other columns out of view.
    EXPECT_GE(view->viewport()->width(), columns_width(view));
}

}  // namespace
}  // namespace talvo::testing
