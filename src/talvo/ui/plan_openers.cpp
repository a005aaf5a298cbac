/*
 * Fills three more entries of the main menu's opener table; the callbacks hold a plain pointer to
 * the menu, which must therefore outlive them.
 */
#include "talvo/ui/plan_openers.h"

#include "talvo/ui/csv_import_win.h"
#include "talvo/ui/main_menu.h"
#include "talvo/ui/plan_win.h"
#include "talvo/ui/schedule_create_win.h"

namespace talvo::ui {

void add_plan_openers(MainMenu& menu) {
    MainMenu* m = &menu;
    menu.openers["plan"] = [m]() -> Window* { return m->open<PlanWin>(); };
    menu.openers["create"] = [m]() -> Window* { return m->open<ScheduleCreateWin>(); };
    menu.openers["csv_import"] = [m]() -> Window* { return m->open<CsvImportWin>(); };
}

}  // namespace talvo::ui
