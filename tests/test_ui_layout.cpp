// How the windows lay themselves out: natural sizes, keyboard order.
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTreeView>
#include <fstream>

#include "talvo/rules/logic.h"
#include "talvo/store/db.h"
#include "talvo/ui/schedule_edit_win.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// A screen of office size, so that windows can take their natural size. Set before
// the test program's application starts.
const bool office_screen = [] {
    // A platform preset from outside, other than plain "offscreen", is left alone. The value is
    // then false, and the ASSERT_TRUE(office_screen) at the head of each test fails rather than
    // measuring on an unknown screen.
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen" && !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return false;
    // Static, so the directory outlasts this initializer: Qt reads the file only when
    // QtEnvironment::SetUp constructs the QApplication.
    static TempDir dir;
    const auto config = dir / "screen.json";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the variable names it.
    std::ofstream(config) << R"({"screens": [{"name": "office", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                             R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    // QtEnvironment::SetUp puts its own value only when the variable is empty, so this one
    // survives.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.string().c_str());
    return true;
}();

class GuiLayout : public UiTest {};

// Sums the header sections in pixels; a hidden section adds 0. A sum above the viewport width
// means that the columns don't fit without scrolling.
int columns_width(const QTreeView* view) {
    int w = 0;
    for (int c = 0; c < view->header()->count(); ++c) w += view->header()->sectionSize(c);
    return w;
}

TEST_F(GuiLayout, TheEditorShowsEveryColumnAndSeventeenRowsOrScrollsSideways) {
    ASSERT_TRUE(office_screen);
    make_menu(false);
    auto* editor = menu->openers.at("edit")();
    // Qt delivers layout requests as posted events, so sizes are settled only after this pass.
    QCoreApplication::processEvents();
    auto* view = editor->findChild<QTreeView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_GE(view->viewport()->width(), columns_width(view));
    // The viewport leaves out the header and scroll bars, so this is the height the rows really
    // get.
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
    // The recursion yields 1 to 123456, one helper each, with codes from '000001' on. That gives
    // the first guide note its six-digit count.
    db->conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 123456)"
        " INSERT INTO helpers (id, code, name, kana) SELECT i, printf('%06d', i), 'ヘルパー', '' FROM n");
    db->save_person("users", 1, "U1", "利用　一郎", "");
    bulk_register_plans(*db, "U1", "利用　一郎", {1}, {"月"}, "09:00", "10:00", "身1", "000001");
    db->conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12345)"
        " INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
        " user_name, helper_name, note) SELECT 'k' || i, '2026-12-20', 'U1', '1', '09:00', '10:00', 'H1', '身体',"
        " '利用者', 'ヘルパー', '' FROM n");
    db->commit();
    m.refresh_guide();
    QCoreApplication::processEvents();
    EXPECT_EQ(m.guide_rows[0].note->text(), QStringLiteral("123456人"));
    EXPECT_EQ(m.size(), before);
    // The hints are checked as well as the size: a window can keep its present size while its
    // layout already asks for more width.
    EXPECT_LE(m.minimumSizeHint().width(), before.width());
    EXPECT_LE(m.sizeHint().width(), before.width());
}

// Widgets the Tab key visits, in the order it visits them.
std::vector<QWidget*> tab_chain(QWidget* root) {
    std::vector<QWidget*> out;
    // The focus chain is a ring, so the walk ends on coming back to root, which isn't listed
    // itself. Widgets with a focus proxy are left out because the proxy takes the focus for them.
    // The window test drops widgets of child windows, and means that root must be a window: for an
    // inner widget the result is empty.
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
    // Names a widget for the failure text: a button by its caption, another widget by the label
    // whose buddy it is, else by its class.
    const auto name = [](QWidget* w) {
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
        for (auto* l : w->window()->findChildren<QLabel*>())
            if (l->buddy() == w) return l->text().toStdString();
        return std::string(w->metaObject()->className());
    };
    for (std::size_t i = 0; i < chain.size(); ++i)
        for (std::size_t j = 0; j < chain.size(); ++j) {
            QWidget* a = chain[i];
            QWidget* b = chain[j];
            // Geometry is relative to the parent, so positions under different parents can't be
            // compared.
            if (a == b || a->parentWidget() != b->parentWidget()) continue;
            const QRect ra = a->geometry(), rb = b->geometry();
            const QPoint ca = ra.center(), cb = rb.center();
            // Each centre must lie within the other's span. A list spanning y 0 to 299 (centre
            // 149) and a button spanning 0 to 19 (centre 9) share no row, as 149 is outside the
            // button.
            const bool same_row =
                ca.y() >= rb.top() && ca.y() <= rb.bottom() && cb.y() >= ra.top() && cb.y() <= ra.bottom();
            const bool same_column =
                ca.x() >= rb.left() && ca.x() <= rb.right() && cb.x() >= ra.left() && cb.x() <= ra.right();
            // Pairs that share both a row and a column, or neither, have no defined order and are
            // never reported.
            const bool a_first =
                (same_row && !same_column && ca.x() < cb.x()) || (same_column && !same_row && ca.y() < cb.y());
            // Both (a, b) and (b, a) come by, but a_first holds for at most one, so a wrong pair
            // is listed once. With A at x 0 and B at x 100 in one row and the chain B, A, the pair
            // i = 1, j = 0 gives "A after B".
            if (a_first && i > j) wrong.push_back(name(a) + " after " + name(b));
        }
    return wrong;
}

TEST_F(GuiLayout, EveryWindowTabsInReadingOrder) {
    ASSERT_TRUE(office_screen);
    db->save_person("users", 1, "U1", "利用　一郎", "");
    db->save_person("helpers", 1, "H1", "派遣　花子", "");
    auto& m = make_menu(false);
    // click() returns no window, so the one it opened is taken as the last in child order.
    const auto newest_window = [&m] { return m.findChildren<ui::Window*>().constLast(); };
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
    // tab_chain counts visible widgets only, so the main window must be shown before its turn.
    m.show();
    for (const auto& [label, open] : windows) {
        QWidget* w = open();
        QCoreApplication::processEvents();
        // An empty chain would pass the order check without testing anything.
        EXPECT_GE(tab_chain(w).size(), 3u) << label;
        EXPECT_EQ(out_of_reading_order(w), std::vector<std::string>{}) << label;
        if (w != &m) w->close();
        // Carries out pending deletions now, so that newest_window doesn't pick up a closed window
        // in the next round.
        flush_deletes();
    }
}

}  // namespace
}  // namespace talvo::testing
