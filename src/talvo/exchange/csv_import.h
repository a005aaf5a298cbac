#pragma once
// Bulk registration of service users, helpers and weekly plans from CSV files that
// the office fills in with a spreadsheet program. A file with any faulty line stores nothing.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "talvo/support/errors.h"

namespace talvo {

class DB;

// The kinds of import, in the order the office should run them.
inline constexpr std::array<std::string_view, 3> IMPORT_KINDS = {"users", "helpers", "plans"};
// Kind to its label.
extern const std::map<std::string, std::string, std::less<>> LABELS;
// Kind to the columns of its template.
extern const std::map<std::string, std::vector<std::string>, std::less<>> TEMPLATES;

// The import refused the file; nothing was stored. The message is the error texts joined by line feeds.
class CsvImportError : public Error {
public:
    explicit CsvImportError(std::vector<std::string> errors);
    // Every error text, in file order.
    const std::vector<std::string>& errors() const noexcept { return errors_; }

private:
    std::vector<std::string> errors_;
};

// One CSV record of an import file: its number in the file (from 1, empty records
// included) and its cells, each trimmed of white space.
struct CsvLine {
    int line = 0;
    std::vector<std::string> cells;
};

// Writes the header-only template of the kind, in code page 932 with a CR LF line end.
void write_template(std::string_view kind, const std::filesystem::path& path);

// Imports service users ("users") or helpers ("helpers"); returns (added, updated) people.
std::pair<int, int> import_people(DB& db, std::string_view kind, const std::filesystem::path& path);
// Imports plan lines; returns (added, updated) plan rows.
std::pair<int, int> import_plans(DB& db, const std::filesystem::path& path);

// The non-empty records of the file, in UTF-8 or code page 932; raises CsvImportError when neither decodes.
std::vector<CsvLine> read_rows(const std::filesystem::path& path);

// Finds a code among the known codes, also when a spreadsheet program dropped its leading zeros.
class CodeMatcher {
public:
    explicit CodeMatcher(const std::vector<std::string>& codes);
    std::optional<std::string> match(std::string_view code) const;
    // The match, else the code as written when it is one of the codes itself (Ａ０１ folds to no code
    // but is one; ０１ beside 1 and 0001 matches none of them by value but is one).
    std::optional<std::string> match_or_exact(std::string_view code) const;

private:
    std::unordered_set<std::string> exact_;
    // Numeric value to the digit codes holding it.
    std::unordered_map<std::string, std::vector<std::string>> by_value_;
};
std::optional<std::string> match_code(std::string_view code, const std::vector<std::string>& codes);

// Week numbers 1-5, sorted, or none when the text cannot be read.
std::optional<std::vector<int>> parse_weeks(std::string_view text);
// Day names in plan order (月 … 日), or none when the text cannot be read.
std::optional<std::vector<std::string>> parse_days(std::string_view text);

namespace detail {
// The data lines after a header equal to the kind's template; raises CsvImportError otherwise.
std::vector<CsvLine> _check_header(std::string_view kind, std::vector<CsvLine> rows);
// Names get full-width blanks, kana half-width ones.
std::string _normalize_name(std::string_view text, bool full_width);
// Full-width digits and colon to half-width, and "，" "、" to ",".
std::string _to_half(std::string_view text);
}  // namespace detail

}  // namespace talvo
