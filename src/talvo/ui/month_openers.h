#pragma once
// The main window's openers of the month windows: the schedule editor ("edit"),
// the calendar window ("calendar") and the dispatch ledger dialog ("daicho").
namespace talvo::ui {

class MainMenu;

void add_month_openers(MainMenu& menu);

}  // namespace talvo::ui
