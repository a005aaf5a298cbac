/*
 * Fills three entries of the main menu's opener table; each callback captures the menu by
 * reference, so the menu must outlive the callbacks stored in it.
 */
#include "talvo/ui/month_openers.h"

#include "talvo/ui/calendar_win.h"
#include "talvo/ui/daicho_dialog.h"
#include "talvo/ui/main_menu.h"
#include "talvo/ui/schedule_edit_win.h"

namespace talvo::ui {

void add_month_openers(MainMenu& menu) {
    menu.openers["edit"] = [&menu]() -> Window* { return menu.open<ScheduleEditWin>(); };
    menu.openers["calendar"] = [&menu]() -> Window* { return menu.open<CalendarWin>(); };
    menu.openers["daicho"] = [&menu]() -> Window* { return open_daicho_dialog(menu); };
}

}  // namespace talvo::ui
