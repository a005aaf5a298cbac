/*
 * Imports users, helpers and weekly plans from CSV files into the database, and writes the blank
 * templates for them. An import reads the file into trimmed, numbered lines, checks the heading
 * against TEMPLATES, then checks every line against the masters already stored. Faults are
 * collected over the whole file and thrown together as one CsvImportError before anything is
 * written. Only a file without faults reaches the storing step, which runs in a single
 * transaction. Codes are resolved through CodeMatcher, so that what is stored carries the master's
 * spelling rather than the typed one.
 */
#include "talvo/exchange/csv_import.h"

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>
#include <tuple>

#include "talvo/rules/plans.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/store/person_codes.h"
#include "talvo/support/codec.h"
#include "talvo/support/csv.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo {

namespace fs = std::filesystem;
using detail::_check_header;
using detail::_normalize_name;

const std::map<std::string, std::string, std::less<>> LABELS = {
    {"users", "利用者マスタ"},
    {"helpers", "ヘルパーマスタ"},
    {"plans", "利用者計画"},
};

// The column order is a contract: check_people and check_plan_line read cells by index,
// write_template writes these headings and _check_header demands them. Moving a column here means
// changing the indexes there.
const std::map<std::string, std::vector<std::string>, std::less<>> TEMPLATES = {
    {"users", {"利用者コード", "利用者名", "カナ"}},
    {"helpers", {"ヘルパーコード", "ヘルパー名", "カナ"}},
    {"plans", {"利用者コード", "週目", "曜日", "種別", "開始", "終了", "ヘルパー"}},
};

// The base class is initialised before errors_, so the join still sees the full list before it is
// moved away.
CsvImportError::CsvImportError(std::vector<std::string> errors)
    : Error(text::join(errors, "\n")), errors_(std::move(errors)) {}

namespace {

constexpr const char* kNoData = "取り込むデータがありません（見出しの次の行から書いてください）。";

// An unknown kind raises std::invalid_argument, not CsvImportError, because it comes from the
// calling code and not from the user's file.
const std::vector<std::string>& template_of(std::string_view kind) {
    const auto it = TEMPLATES.find(kind);
    if (it == TEMPLATES.end()) throw std::invalid_argument("unknown import kind: " + std::string(kind));
    return it->second;
}

// The cell of a line, empty when the line is shorter.
const std::string& cell(const CsvLine& l, std::size_t i) {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string empty;
    return i < l.cells.size() ? l.cells[i] : empty;
}

}  // namespace

// ---- Reading -------------------------------------------------------------------

void write_template(std::string_view kind, const fs::path& path) {
    std::string text;
    csv::append_record(text, template_of(kind));
    const auto bytes = codec::encode_cp932(text);
    if (!bytes) throw std::logic_error("template not representable in code page 932");
    files::write_file(path, *bytes);
}

std::vector<CsvLine> read_rows(const fs::path& path) {
    // Masters and plans of a large office are a few megabytes.
    constexpr std::size_t max_bytes = std::size_t{64} << 20;
    std::optional<std::string> text = codec::decode(files::read_file(path, max_bytes));
    if (!text)
        throw CsvImportError({"CSVファイルの文字コードを読み取れませんでした（Shift_JISかUTF-8で保存してください）。"});
    std::vector<CsvLine> rows;
    csv::Reader reader(*text, csv::LineEnds::lf_or_crlf);
    std::vector<std::string> fields;
    // The number advances for blank records too, so the line numbers in error messages still count
    // the blanks that are dropped below.
    for (int number = 1; reader.next(fields); ++number) {
        bool blank = true;
        for (std::string& f : fields) {
            f = text::strip(f);
            blank = blank && f.empty();
        }
        if (!blank) rows.push_back({number, std::move(fields)});
    }
    return rows;
}

namespace detail {

// The wanted headings only have to be a prefix of the first row, so extra columns to the right are
// tolerated. Removing the heading does not disturb the messages, since each line carries its own
// number.
std::vector<CsvLine> _check_header(std::string_view kind, std::vector<CsvLine> rows) {
    const auto& want = template_of(kind);
    if (rows.empty()) throw CsvImportError({"CSVが空です。"});
    const auto& head = rows.front().cells;
    if (head.size() < want.size() || !std::equal(want.begin(), want.end(), head.begin()))
        throw CsvImportError({"1行目の見出しが違います。ひな形と同じ「" + text::join(want, ",") +
                              "」にしてください。（今の見出し：" + text::join(head, ",") + "）"});
    rows.erase(rows.begin());
    return rows;
}

// Only the kind of space changes: full-width for names, half-width for kana. PlanMasters::helper
// applies the same rule to a typed name, so the two must stay in step.
std::string _normalize_name(std::string_view text, bool full_width) {
    return full_width ? text::replace_all(text, " ", "　") : text::replace_all(text, "　", " ");
}

std::string _to_half(std::string_view s) { return text::to_half(s, text::HalfMarks::List); }

}  // namespace detail

// ---- Codes, weeks and weekdays -----------------------------------------------------

CodeMatcher::CodeMatcher(const std::vector<std::string>& codes) : exact_(codes.begin(), codes.end()) {
    // Several codes can share one digit_value; keeping them all lets match notice that a number is
    // ambiguous.
    for (const std::string& c : codes)
        if (text::is_digits(c)) by_value_[digit_value(c)].push_back(c);
}

// An exact hit wins over a numeric one. By value, a code is accepted only when exactly one
// existing code has it; with two candidates the result is none rather than a guess.
std::optional<std::string> CodeMatcher::match(std::string_view code) const {
    std::string half = detail::_to_half(code);
    if (exact_.contains(half)) return half;
    if (!text::is_digits(half)) return std::nullopt;
    const auto it = by_value_.find(digit_value(half));
    if (it == by_value_.end() || it->second.size() != 1) return std::nullopt;
    return it->second.front();
}

// match looks up only the converted form, so a master code that _to_half would alter can be found
// only by this second lookup of the text as written.
std::optional<std::string> CodeMatcher::match_or_exact(std::string_view code) const {
    if (auto m = match(code)) return m;
    if (std::string as_written(code); exact_.contains(as_written)) return as_written;
    return std::nullopt;
}

std::optional<std::string> match_code(std::string_view code, const std::vector<std::string>& codes) {
    return CodeMatcher(codes).match(code);
}

namespace {

// A week range that a spreadsheet program took for a date: 1/5, 1月5日, 2024/1/5.
const std::regex& date_form() {
    // Group 1 is the month and group 2 the day; a year is matched but not captured. 月 and 日 are
    // several bytes in UTF-8, so they need the groups around them for the alternative and the "?"
    // to cover the whole character. "1-5" does not match and goes to week_range as it is.
    static const std::regex re("^(?:[0-9]{4}[/-])?([0-9]{1,2})(?:月|/)([0-9]{1,2})(?:日)?$");
    return re;
}

// The pattern passes one or two digits, so stoi can neither fail nor overflow here; "05" becomes
// "5".
std::string without_leading_zeros(const std::string& digits) { return std::to_string(std::stoi(digits)); }

// Pieces of the text between runs of commas and white space.
std::vector<std::string> split_pieces(std::string_view s) {
    // The last piece is the one being filled, and a separator opens a new one only when it is not
    // empty, which collapses runs. "1, 3," gives "1", "3" and an empty piece that is popped at the
    // end; text of separators alone gives no pieces.
    std::vector<std::string> pieces(1);
    for (char32_t cp : text::code_points(s)) {
        if (cp == U',' || text::is_space(cp)) {
            if (!pieces.back().empty()) pieces.emplace_back();
        } else {
            pieces.back() += text::encode(cp);
        }
    }
    if (pieces.back().empty()) pieces.pop_back();
    return pieces;
}

// One week or a range "a-b"; "～" (what "〜" becomes in code page 932) counts as a range mark too.
std::optional<std::pair<int, int>> week_range(std::string_view piece) {
    // Weeks are single digits from 1 to 5 and a range must not run backwards: "2-4" gives (2, 4)
    // and "3" gives (3, 3), while "4-2", "0", "1-6" and "12" are refused.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (piece.empty() || !digit(piece.front())) return std::nullopt;
    const int a = piece.front() - '0';
    std::string_view rest = piece.substr(1);
    if (rest.empty()) return (a >= 1 && a <= 5) ? std::optional(std::pair{a, a}) : std::nullopt;
    bool ranged = false;
    for (std::string_view mark : {"-", "~", "〜", "～"}) {
        if (rest.starts_with(mark)) {
            // The wave marks take several bytes, so the whole mark is removed, not one char.
            rest.remove_prefix(mark.size());
            ranged = true;
            break;
        }
    }
    if (!ranged || rest.size() != 1 || !digit(rest.front())) return std::nullopt;
    const int b = rest.front() - '0';
    if (a < 1 || a > b || b > 5) return std::nullopt;
    return std::pair{a, b};
}

}  // namespace

std::optional<std::vector<int>> parse_weeks(std::string_view typed) {
    std::string s = detail::_to_half(typed);
    s = text::replace_all(s, "・", ",");
    // 週 goes before the comparison with the words below, so "毎週" arrives there as "毎".
    s = text::strip(text::replace_all(s, "週", ""));
    if (s.empty()) return std::nullopt;
    std::smatch m;
    // A date is turned back into the range it was typed as: "2024/1/5" becomes "1-5" and gives
    // weeks 1 to 5. A real date such as "1/15" becomes "1-15", which week_range refuses.
    if (std::regex_match(s, m, date_form())) s = without_leading_zeros(m[1]) + "-" + without_leading_zeros(m[2]);
    static const std::set<std::string, std::less<>> kAll = {"毎", "毎週", "全", "全て", "すべて"};
    if (kAll.contains(s)) return std::vector<int>{1, 2, 3, 4, 5};
    // The set sorts and removes duplicates, so "3,1-2,3" gives 1, 2, 3. One unreadable piece
    // rejects the whole cell.
    std::set<int> weeks;
    for (const std::string& piece : split_pieces(s)) {
        const auto range = week_range(piece);
        if (!range) return std::nullopt;
        for (int w = range->first; w <= range->second; ++w) weeks.insert(w);
    }
    if (weeks.empty()) return std::nullopt;
    return std::vector<int>(weeks.begin(), weeks.end());
}

std::optional<std::vector<std::string>> parse_days(std::string_view typed) {
    // The longer word has to go first: removing 曜 alone from "月曜日" would leave "月日", and the
    // leftover 日 would be read as a day.
    std::string s = text::replace_all(typed, "曜日", "");
    for (std::string_view drop : {"曜", ",", "、", "・", " "}) s = text::replace_all(s, drop, "");
    if (s == "毎日") return std::vector<std::string>(PLAN_DAYS.begin(), PLAN_DAYS.end());
    // Relies on PLAN_DAYS beginning with the five working days.
    if (s == "平日") return std::vector<std::string>(PLAN_DAYS.begin(), PLAN_DAYS.begin() + 5);
    if (s.empty()) return std::nullopt;
    std::set<std::string> seen;
    for (char32_t cp : text::code_points(s)) {
        std::string day = text::encode(cp);
        if (!PLAN_DAY_ORDER.contains(day)) return std::nullopt;
        seen.insert(std::move(day));
    }
    // Walking PLAN_DAYS instead of the typed text puts the days in the fixed order, each once,
    // however they were typed.
    std::vector<std::string> days;
    for (const std::string& d : PLAN_DAYS)
        if (seen.contains(d)) days.push_back(d);
    return days;
}

// ---- People --------------------------------------------------------------------------

namespace {

struct PersonLine {
    std::string code;  // empty until numbered
    std::string name;
    std::string kana;
};

// Never shortens: with width 3, "7" becomes "007" and "1234" stays.
std::string zero_pad(std::string code, std::size_t width) {
    const std::size_t len = text::length(code);
    return len < width ? std::string(width - len, '0') + code : code;
}

// Numbers the lines without code after the greatest digit code, existing or in the file.
void number_codeless(std::vector<PersonLine>& lines, const std::vector<Person>& existing) {
    // Every code must be seen before the first one is handed out; otherwise a new number could
    // collide with a code written further down in the file.
    CodeNumbering numbering;
    for (const Person& p : existing) numbering.see(p.code);
    for (const PersonLine& l : lines) numbering.see(l.code);
    for (PersonLine& l : lines)
        if (l.code.empty()) l.code = numbering.next();
}

// The one width of the existing digit codes, when they all have the same.
std::optional<std::size_t> single_digit_width(const std::vector<Person>& existing) {
    // Codes that are not digits are ignored. "001" and "012" give 3; "01" beside "001", or no
    // digit codes at all, gives none, and check_people then pads nothing.
    std::set<std::size_t> widths;
    for (const Person& p : existing)
        if (text::is_digits(p.code)) widths.insert(text::length(p.code));
    if (widths.size() != 1) return std::nullopt;
    return *widths.begin();
}

// Returns the lines with codes in their final spelling, except that lines without a code stay
// empty for number_codeless. Faulty lines are skipped and reported together at the end.
std::vector<PersonLine> check_people(const std::vector<CsvLine>& data, const std::vector<Person>& existing) {
    std::vector<std::string> codes;
    for (const Person& p : existing) codes.push_back(p.code);
    const CodeMatcher matcher(codes);
    const auto width = single_digit_width(existing);

    std::vector<std::string> errors;
    std::vector<PersonLine> kept;
    std::set<std::string> seen;
    for (const CsvLine& l : data) {
        std::string code = cell(l, 0);
        const std::string& name = cell(l, 1);
        const std::string& kana = cell(l, 2);
        const std::string where = std::to_string(l.line) + "行目：";
        if (!code.empty()) {
            // Matching comes before padding so that an existing person keeps the stored spelling.
            // A new digit code is then brought to the common width, for example "7" to "007"
            // beside three-digit codes.
            if (auto m = matcher.match(code)) code = std::move(*m);
            if (width && text::is_digits(code)) code = zero_pad(std::move(code), *width);
        }
        if (name.empty()) {
            errors.push_back(where + "名前が空です" + (code.empty() ? "" : "（コードだけでなく名前も書いてください）"));
            continue;
        }
        // Compared after matching and padding, so "7" and "007" count as the same code where the
        // width is 3. Empty codes are kept out of the set, since several new people without a code
        // are allowed.
        if (!code.empty() && !seen.insert(code).second) {
            errors.push_back(where + "コード「" + code + "」がCSVの中で重複しています");
            continue;
        }
        kept.push_back({code, _normalize_name(name, true), _normalize_name(kana, false)});
    }
    // Faults go first: when every line is faulty, the user sees the reasons and not the message
    // that there is no data.
    if (!errors.empty()) throw CsvImportError(std::move(errors));
    if (kept.empty()) throw CsvImportError({kNoData});
    return kept;
}

// Writes the lines in one transaction: all or nothing.
std::pair<int, int> store_people(DB& db, PersonKind kind, const std::vector<PersonLine>& lines,
                                 const std::vector<Person>& existing) {
    // The map points into existing, which must stay alive and unchanged until the lines are
    // stored.
    std::unordered_map<std::string, const Person*> by_code;
    for (const Person& p : existing) by_code.emplace(p.code, &p);
    const std::string now = db.now_str();
    // Fetched once and then counted up locally; updates use no id.
    std::int64_t next_id = db.next_person_id(kind);
    int added = 0, updated = 0;
    auto tx = db.transaction();
    for (const PersonLine& l : lines) {
        // Plain equality is enough here because check_people has already replaced typed codes with
        // the stored spelling.
        if (const auto it = by_code.find(l.code); it != by_code.end()) {
            update_person_names(db, kind, *it->second, l.name, l.kana, now);
            ++updated;
        } else {
            insert_person(db, kind, next_id++, l.code, l.name, l.kana, now);
            ++added;
        }
    }
    tx.commit();
    return {added, updated};
}

}  // namespace

std::pair<int, int> import_people(DB& db, std::string_view kind, const fs::path& path) {
    const PersonKind people = person_kind(kind);
    const std::vector<CsvLine> data = _check_header(kind, read_rows(path));
    const std::vector<Person> existing = db.people(people);
    // Checking, numbering and storing all work from the same list of existing people, and
    // numbering needs the codes that the check has settled.
    std::vector<PersonLine> lines = check_people(data, existing);
    number_codeless(lines, existing);
    return store_people(db, people, lines, existing);
}

// ---- Plans ---------------------------------------------------------------------------

namespace {

// What a plan line is checked against.
class PlanMasters {
public:
    PlanMasters(const std::vector<Person>& users, const std::vector<Person>& helpers,
                const std::vector<ServiceType>& types)
        : user_matcher_(codes(users)), helper_matcher_(codes(helpers)) {
        for (const Person& u : users) user_names_.emplace(u.code, u.name);
        for (const Person& h : helpers) {
            helpers_by_name_.emplace(h.name, h.code);  // the first in id order stays
            helper_names_.emplace(h.code, h.name);
        }
        for (const ServiceType& st : types) type_names_.insert(st.name);
    }

    // The user's (code, master name), or none.
    std::optional<std::pair<std::string, std::string>> user(std::string_view code) const {
        const auto m = user_matcher_.match_or_exact(code);
        if (!m) return std::nullopt;
        // at cannot miss: the matcher returns only codes from the same list that filled
        // user_names_.
        return std::pair{*m, user_names_.at(*m)};
    }
    bool has_type(const std::string& name) const { return type_names_.contains(name); }
    // The helper's (code, master name), by name first, then by code.
    std::optional<std::pair<std::string, std::string>> helper(std::string_view typed) const {
        std::optional<std::string> code;
        // Names are compared with full-width spaces, the form in which import_people stores them,
        // so a name typed with a half-width space is still found.
        if (const auto it = helpers_by_name_.find(_normalize_name(typed, true)); it != helpers_by_name_.end())
            code = it->second;
        else
            code = helper_matcher_.match_or_exact(typed);
        if (!code) return std::nullopt;
        return std::pair{*code, helper_names_.at(*code)};
    }

private:
    static std::vector<std::string> codes(const std::vector<Person>& people) {
        std::vector<std::string> out;
        for (const Person& p : people) out.push_back(p.code);
        return out;
    }

    CodeMatcher user_matcher_, helper_matcher_;
    std::unordered_map<std::string, std::string> user_names_;
    std::unordered_map<std::string, std::string> helpers_by_name_;
    std::unordered_map<std::string, std::string> helper_names_;
    std::unordered_set<std::string> type_names_;
};

// The line as a checked plan line, or the texts of all its faults.
std::pair<PlanSlots, std::vector<std::string>> check_plan_line(const CsvLine& l, const PlanMasters& m) {
    // A short line yields empty cells, which fail the checks below like any other unreadable
    // value.
    const std::string &user_s = cell(l, 0), &weeks_s = cell(l, 1), &days_s = cell(l, 2), &typ = cell(l, 3),
                      &start_s = cell(l, 4), &end_s = cell(l, 5), &helper_s = cell(l, 6);
    // No check returns early, so one pass reports all faults of the line. The plan may be only
    // partly filled and is usable only when faults is empty.
    PlanSlots p;
    std::vector<std::string> faults;
    if (const auto u = m.user(user_s))
        std::tie(p.user_code, p.user_name) = *u;
    else
        faults.push_back("利用者コード「" + user_s + "」が利用者マスタにありません");
    if (auto w = parse_weeks(weeks_s))
        p.weeks = std::move(*w);
    else
        faults.push_back("週目「" + weeks_s + "」が読めません（例：1、1,3、1-5、毎週）");
    if (auto d = parse_days(days_s))
        p.days = std::move(*d);
    else
        faults.push_back("曜日「" + days_s + "」が読めません（例：月、月水金、平日、毎日）");
    if (m.has_type(typ))
        p.service_type = typ;
    else
        faults.push_back("種別「" + typ + "」が種別マスタにありません");
    const auto start = parse_time(start_s);
    const auto end = parse_time(end_s);
    if (!start) faults.push_back("開始「" + start_s + "」が時刻として読めません（例：9:00）");
    if (!end) faults.push_back("終了「" + end_s + "」が時刻として読めません（例：10:30）");
    // The order is tested only when both times were read, since dereferencing an empty optional is
    // undefined.
    if (start && end && !ends_after_start(*start, *end))
        faults.push_back("終了（" + *end + "）が開始（" + *start + "）より前になっています");
    if (start && end) std::tie(p.start, p.end) = std::pair{*start, *end};
    if (auto h = m.helper(helper_s))
        std::tie(p.helper_code, p.helper_name) = std::move(*h);
    else
        faults.push_back("ヘルパー「" + helper_s +
                         "」がヘルパーマスタにありません（名前かヘルパーコードで書いてください）");
    return {std::move(p), std::move(faults)};
}

}  // namespace

std::pair<int, int> import_plans(DB& db, const fs::path& path) {
    const std::vector<CsvLine> data = _check_header("plans", read_rows(path));
    // The masters are loaded once and serve every line; users and helpers have to be registered
    // before plans that name them.
    const PlanMasters masters(db.people(PersonKind::User), db.people(PersonKind::Helper), db.service_types());
    std::vector<std::string> errors;
    std::vector<PlanSlots> kept;
    for (const CsvLine& l : data) {
        auto [plan, faults] = check_plan_line(l, masters);
        // A line's faults are joined into one entry, so the error list has one item per faulty
        // line, in file order.
        if (faults.empty())
            kept.push_back(std::move(plan));
        else
            errors.push_back(std::to_string(l.line) + "行目：" + text::join(faults, "／"));
    }
    // One faulty line keeps the whole file from being registered, including the lines that passed.
    if (!errors.empty()) throw CsvImportError(std::move(errors));
    if (kept.empty()) throw CsvImportError({kNoData});
    // One transaction for the whole file: all or nothing, and one disk sync instead of one per line.
    return register_plan_slots(db, kept);
}

}  // namespace talvo
