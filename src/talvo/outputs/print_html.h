#pragma once
// Printable pages: the calendars and the dispatch ledger as HTML documents that open
// in the browser and bring up its print dialog.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/outputs/excel_out.h"
#include "talvo/platform/platform.h"

namespace talvo {

class DB;

// The name of this user's folder that holds the pages: in the session's runtime folder, or with the
// user's number appended in the temporary folder (platform::user_temp_folder).
inline constexpr std::string_view PRINT_FOLDER = "Talvo印刷";

// The style sheet; {orientation}, {cell_height} and {row_height} are filled in by the document.
extern const std::string_view STYLE;

std::string calendar_html(DB& db, int year, int month, const std::vector<std::string>& names, CalendarKind kind);
std::string daicho_html(DB& db, int year, int month);
// Writes `text` into the print folder under `file_name` (a plain file name), opens it with
// the system's default program and returns its path. Raises FileAccessError when the folder
// or file may not be written, talvo::Error when nothing could open it; `done` learns later
// whether the opener managed (platform::open_with_default_app).
std::filesystem::path open_in_browser(std::string_view text, std::string_view file_name, platform::OpenDone done = {});

namespace detail {

// &, <, >, " and ' as character references.
std::string _escape(std::string_view s);
std::string _doc(std::string_view title, std::string_view body, std::string_view orientation = "landscape",
                 std::string_view cell_height = "auto", std::string_view row_height = "auto");
std::string _calendar_page(int year, int month, std::string_view title,
                           const std::map<int, std::vector<std::string>>& entries,
                           const std::set<std::string>& holidays, bool color_weekend);
// This user's print folder, created owner-only when missing; refuses a link or a folder of another user.
std::filesystem::path _print_folder();

}  // namespace detail

}  // namespace talvo
