#pragma once
// Printable pages shown in the browser, with a warning when the browser cannot be started.
#include <string_view>

namespace talvo::ui {

class Window;

// How often the window looks whether the browser's opener has reported.
inline constexpr int PAGE_CHECK_MS = 300;

// Writes the page into the print folder and opens it in the browser. The opener reports
// on a thread of its own; the window looks for its report on the UI thread and, when the
// opener failed, warns with the page's path so that it can be opened by hand.
void show_page(Window& w, std::string_view html, std::string_view file_name);

}  // namespace talvo::ui
