/*
 * Holds the weekday tables and the text forms of keys and dates, with Sunday as 1 in one numbering
 * and Monday as 1 in the plan order.
 */
#include "talvo/logic.h"

#include <cstdio>

namespace talvo {

const std::map<std::string, int, std::less<>> VB_WEEKDAY = {
    {"日", 1}, {"月", 2}, {"火", 3}, {"水", 4}, {"木", 5}, {"金", 6}, {"土", 7}};
const std::map<std::string, int, std::less<>> PLAN_DAY_ORDER = {
    {"月", 1}, {"火", 2}, {"水", 3}, {"木", 4}, {"金", 5}, {"土", 6}, {"日", 7}};
const std::array<std::string, 7> PLAN_DAYS = {"月", "火", "水", "木", "金", "土", "日"};
// A name sits at its VB_WEEKDAY number less one, so 火, number 3, is at index 2.
const std::array<std::string, 7> WEEKDAY_NAMES = {"日", "月", "火", "水", "木", "金", "土"};

std::string make_key(std::string_view yyyymmdd, std::string_view user_code, std::string_view type_no,
                     std::string_view start, std::string_view end, std::string_view helper_code) {
    std::string key;
    key.reserve(yyyymmdd.size() + user_code.size() + type_no.size() + start.size() + end.size() +
                helper_code.size());
    key.append(yyyymmdd).append(user_code).append(type_no).append(start).append(end).append(helper_code);
    return key;
}

std::string make_key(std::string_view yyyymmdd, std::string_view user_code, std::optional<int> type_no,
                     std::string_view start, std::string_view end, std::string_view helper_code) {
    // An absent type number adds nothing to the key, not even a 0.
    return make_key(yyyymmdd, user_code, type_no ? std::to_string(*type_no) : std::string(), start, end,
                    helper_code);
}

std::string iso_date(std::chrono::year_month_day d) {
    char buf[16];
    // Zero padding gives ten characters for a four-digit year, such as 2024-05-07, so comparing
    // these texts as strings also orders them by date.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

}  // namespace talvo
