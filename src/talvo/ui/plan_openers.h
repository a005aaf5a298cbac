#pragma once
// Wires the plan window, the schedule creation window and the CSV import window
// into the main window's openers.
namespace talvo::ui {

class MainMenu;

// Sets openers "plan", "create" and "csv_import"; each opens its window and returns it.
void add_plan_openers(MainMenu& menu);

}  // namespace talvo::ui
