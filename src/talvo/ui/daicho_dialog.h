#pragma once
// The dispatch ledger dialog: pick a month, then print the ledger through the
// browser or save it as a workbook.
namespace talvo::ui {

class App;
class Window;

// Opens the dialog over the main window and returns it at once.
Window* open_daicho_dialog(App& app);

}  // namespace talvo::ui
