/*
 * Exchanges plans and records with the web version through JSON files in which persons appear only
 * by web ID. For the export, missing IDs are filled in first, then plans and records are
 * translated from person codes to IDs. Reading goes the other way: the file is checked, its IDs
 * are looked up among this database's persons, and month rows with codes, names and record keys
 * are returned without being stored. In both directions unknown persons are collected and reported
 * together, and one of them is enough to refuse the whole file.
 */
#include "talvo/web/pc_export.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "talvo/rules/month.h"
#include "talvo/rules/times.h"
#include "talvo/store/plans_table.h"
#include "talvo/store/record_key.h"
#include "talvo/store/records_table.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/json_limits.h"
#include "talvo/support/text.h"
#include "talvo/web/errors.h"
#include "talvo/web/ids.h"

namespace talvo {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// An unknown code and a person whose ID is still "" give the same answer, so callers have one case
// to report.
std::optional<std::string> web_id_of(const detail::CodeToWebId& ids, const std::string& code) {
    const auto it = ids.find(code);
    if (it == ids.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

ordered_json web_ids_of(DB& db, PersonKind kind) {
    auto out = ordered_json::array();
    for (const auto& person : db.people(kind)) out.push_back(person.web_id.value_or(""));
    return out;
}

ordered_json service_type_names(DB& db) {
    auto out = ordered_json::array();
    std::set<std::string> seen;
    // Several types may share a name; insert() reports whether it is new, so each name goes out
    // once, at its first place.
    for (const auto& type : db.service_types())
        if (seen.insert(type.name).second) out.push_back(type.name);
    return out;
}

// Digits only, exactly `width` of them.
std::optional<int> fixed_number(std::string_view s, std::size_t width) {
    long long value = 0;
    // The digit test refuses signs and blanks that a number parser might accept: with width 2,
    // "07" gives 7, while "7" and "+7" give none. Callers ask for at most 4 digits, so the cast to
    // int cannot overflow.
    if (s.size() != width || !text::is_digits(s) || !text::parse_int(s, value)) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::chrono::year_month_day> read_iso_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    const auto y = fixed_number(s.substr(0, 4), 4);
    const auto m = fixed_number(s.substr(5, 2), 2);
    const auto d = fixed_number(s.substr(8, 2), 2);
    if (!y || !m || !d) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    // The calendar decides about the day: 2024-02-29 passes, 2025-02-29 does not.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Both parts need two digits, so "09:05" passes and "9:05" does not; "24:00" is refused as well,
// also as an end time.
bool is_hhmm(std::string_view s) {
    if (s.size() != 5 || s[2] != ':') return false;
    const auto h = fixed_number(s.substr(0, 2), 2);
    const auto m = fixed_number(s.substr(3, 2), 2);
    return h && m && *h < 24 && *m < 60;
}

WebSyncError format_error(std::string_view detail) {
    return WebSyncError({"ファイルの形式が正しくありません（" + std::string(detail) + "）"});
}

ordered_json parse_web_month(std::string content) {
    if (std::string_view(content).starts_with(BOM)) content.erase(0, BOM.size());
    // Depth is checked on the raw text, before a tree is built from it.
    if (!json_limits::nesting_within(content)) throw format_error("入れ子が深すぎます");
    try {
        return ordered_json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        // Not only syntax: a number beyond the range of double is refused too.
        throw format_error(e.what());
    }
}

// A missing member and null both read as "". Any other type than a string raises the library's
// type_error, which read_web_month() turns into a format error.
std::string text_field(const ordered_json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    return it->get<std::string>();
}

std::map<std::string, Person> people_by_web_id(DB& db, PersonKind kind) {
    std::map<std::string, Person> out;
    for (auto& person : db.people(kind))
        if (person.web_id && !person.web_id->empty()) out.emplace(*person.web_id, person);
    return out;
}

std::pair<int, int> year_and_month(const ordered_json& file) {
    const auto it = file.find("month");
    // A month that is not a string is kept as its JSON text, so that the message can show it: the
    // number 202405 has 6 characters and is refused, the string "2024-05" gives 2024 and 5.
    const std::string month = it == file.end() ? std::string() : it->is_string() ? it->get<std::string>() : it->dump();
    const auto y = month.size() == 7 && month[4] == '-' ? fixed_number(month.substr(0, 4), 4) : std::nullopt;
    const auto m = month.size() == 7 ? fixed_number(month.substr(5, 2), 2) : std::nullopt;
    if (!y || !m || *m < 1 || *m > 12) throw InvalidValueError("月の形が正しくありません（" + month + "）");
    return {*y, *m};
}

// The month row of one received record, once its persons are known.
RecordRow month_row(DB& db, std::size_t number, const ordered_json& object, const Person& user, const Person& helper) {
    const std::string n = std::to_string(number);
    const std::string raw_date = text_field(object, "date");
    const auto date = read_iso_date(raw_date);
    if (!date) throw InvalidValueError(n + "件目：日付の形が正しくありません（" + raw_date + "）");
    RecordRow row;
    row.date = iso_date(*date);
    row.start = text_field(object, "start");
    row.end = text_field(object, "end");
    if (!is_hhmm(row.start) || !is_hhmm(row.end))
        throw InvalidValueError(n + "件目：時刻の形が正しくありません（" + row.start + "〜" + row.end + "）");
    row.service_type = text_field(object, "service_type");
    // A service type this database does not know is no error: the row keeps its name and gets no
    // number.
    if (const auto no = row.service_type.empty() ? std::nullopt : db.type_no(row.service_type))
        row.type_no = std::to_string(*no);
    row.user_code = user.code;
    row.helper_code = helper.code;
    row.user_name = user.name;
    row.helper_name = helper.name;
    // Built last, because the key takes in the date, codes, type number and times set above; a
    // field changed after this would no longer match it.
    row.key = record_key(row.date, row.user_code, row.type_no, row.start, row.end, row.helper_code);
    return row;
}

}  // namespace

ordered_json build_pc_export(DB& db) {
    {
        // Committed before the ID maps and plan lines are read: a person still without an ID, or a
        // plan line without a helper code, would end up among the problems below.
        auto tx = db.transaction();
        ensure_web_ids(db);
        db.fill_plan_helper_codes();
        tx.commit();
    }
    const auto [user_ids, helper_ids] = detail::_maps(db);
    std::vector<std::string> problems;

    auto plans = ordered_json::array();
    plans_table::each_line(db, [&](const plans_table::PlanLineView& r) {
        const auto user = web_id_of(user_ids, std::string(r.user_code));
        const auto helper = web_id_of(helper_ids, std::string(r.helper_code.value_or("")));
        if (!user || !helper) {
            problems.push_back("計画：" + std::string(r.user_name) + " の " + std::to_string(r.week_no) + "週目" +
                               std::string(r.day_name) + "曜（ヘルパー " + std::string(r.helper_name) + "）");
            // Leaves only this line out; the walk goes on, so that one message can name every
            // problem.
            return;
        }
        plans.push_back(ordered_json{{"user_pid", *user},
                                     {"week_no", r.week_no},
                                     {"day_name", r.day_name},
                                     {"service_type", r.service_type},
                                     {"start", r.start},
                                     {"end", r.end},
                                     {"helper_pid", *helper}});
    });

    auto records = ordered_json::array();
    std::set<std::string> months;
    for (const Record& r : records_table::by_date(db)) {
        const auto user = web_id_of(user_ids, r.user_code);
        const auto helper = web_id_of(helper_ids, r.helper_code);
        if (!user || !helper) {
            problems.push_back("予定：" + r.date + " " + r.start + " " + r.user_name + "（ヘルパー " + r.helper_name +
                               "）");
            continue;
        }
        records.push_back(ordered_json{{"date", r.date},
                                       {"user_pid", *user},
                                       {"helper_pid", *helper},
                                       {"start", r.start},
                                       {"end", r.end},
                                       {"service_type", r.service_type}});
        // The first 7 characters are the month, "2025-03" for "2025-03-14"; the set drops repeats
        // and keeps the months in ascending order.
        months.insert(r.date.substr(0, 7));
    }
    // Nothing has been written to a file yet, so export_pc_file() leaves its target untouched in
    // this case.
    if (!problems.empty()) throw WebSyncError(std::move(problems));

    ordered_json out;
    out["type"] = "talvo_pc_export";
    out["version"] = 2;
    out["exported_at"] = db.now_str();
    // Creates and stores a key when there is none, so this step too can write to the database.
    out["roster_key"] = roster_key(db);
    // Everyone is listed, also persons without a plan or record.
    out["users"] = web_ids_of(db, PersonKind::User);
    out["helpers"] = web_ids_of(db, PersonKind::Helper);
    out["service_types"] = service_type_names(db);
    out["plans"] = std::move(plans);
    out["records"] = std::move(records);
    out["months"] = ordered_json(std::vector<std::string>(months.begin(), months.end()));
    return out;
}

ordered_json export_pc_file(DB& db, const std::filesystem::path& path) {
    auto out = build_pc_export(db);
    // Bytes that are not UTF-8 are written as the replacement character instead of raising an
    // error; the returned object still holds them as they were.
    files::write_file(path, out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
    return out;
}

WebMonth read_web_month(DB& db, const std::filesystem::path& path) {
    const auto file = parse_web_month(files::read_file(path, WEB_MONTH_MAX_BYTES));
    // find() serves only objects here; an array or plain value takes the same end() as a missing
    // type, so the test below covers both without reading through end().
    const auto type = file.is_object() ? file.find("type") : file.end();
    if (type == file.end() || *type != "talvo_web_month")
        throw WebSyncError(
            {"WEBの「PC（Talvo）とのデータ連携」→「WEB → PC（書き出し）」でダウンロードしたファイルを選んでくだ"
             "さい。"});
    WebMonth out;
    std::tie(out.year, out.month) = year_and_month(file);
    const auto users = people_by_web_id(db, PersonKind::User);
    const auto helpers = people_by_web_id(db, PersonKind::Helper);
    std::vector<std::string> problems;
    try {
        const auto& records = file.at("records");
        // Iterating would also accept an object or a single value, so the array is asked for
        // explicitly.
        if (!records.is_array()) throw format_error("records");
        std::size_t number = 0;
        for (const auto& object : records) {
            // Counted before any check, so skipped records keep their number and messages match
            // the order in the file.
            ++number;
            const auto user_pid = object.at("user_pid").get<std::string>();
            const auto helper_pid = object.at("helper_pid").get<std::string>();
            const auto user = users.find(user_pid);
            const auto helper = helpers.find(helper_pid);
            if (user == users.end() || helper == helpers.end()) {
                problems.push_back(std::to_string(number) + "件目：利用者ID " + user_pid + "・ヘルパーID " +
                                   helper_pid + " がこのPCにありません");
                continue;
            }
            // An InvalidValueError from here is not a library exception and passes the handler
            // below unchanged.
            out.rows.push_back(month_row(db, number, object, user->second, helper->second));
        }
    } catch (const nlohmann::json::exception& e) {
        // A file of the right type whose records have the wrong shape.
        throw format_error(e.what());
    }
    if (!problems.empty()) {
        // The hint follows the list as its last line: after new IDs were issued, a file made with
        // the former ones matches nobody here.
        problems.push_back("（IDを付け直した後なら、先にPCから「WEBへ書き出し」を行ってください）");
        throw WebSyncError(std::move(problems));
    }
    return out;
}

}  // namespace talvo
