// How the windows lay themselves out: natural sizes, keyboard order.
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeView>
#include <fstream>

#include "talvo/ui/schedule_edit_win.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// A screen of office size, so that windows can take their natural size. Set before
// the test program's application starts.
const bool office_screen = [] {
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen" && !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return false;
    static TempDir dir;
    const auto config = dir / "screen.json";
    std::ofstream(config) << R"({"screens": [{"name": "office", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                             R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.string().c_str());
    return true;
}();

class GuiLayout : public UiTest {};

int columns_width(const QTreeView* view) {
    int w = 0;
    for (int c = 0; c < view->header()->count(); ++c) w += view->header()->sectionSize(c);
    return w;
}

TEST_F(GuiLayout, TheEditorShowsEveryColumnAndSeventeenRowsOrScrollsSideways) {
    ASSERT_TRUE(office_screen);
    make_menu(false);
    auto* editor = menu->openers.at("edit")();
    QCoreApplication::processEvents();
    auto* view = editor->findChild<QTreeView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_GE(view->viewport()->width(), columns_width(view));
    EXPECT_GE(view->viewport()->height(), 17 * ui::ROW_HEIGHT);
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible());

    // On a small screen the list keeps its columns and scrolls sideways.
    editor->resize(700, editor->height());
    QCoreApplication::processEvents();
    EXPECT_LT(view->viewport()->width(), columns_width(view));
    EXPECT_TRUE(view->horizontalScrollBar()->isVisible());
}

}  // namespace
}  // namespace talvo::testing
