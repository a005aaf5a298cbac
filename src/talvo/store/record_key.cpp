/*
 * Builds record keys by joining six texts without separators, removing the dashes of an ISO date
 * where needed. Both other key functions end in the first make_key, so the order of the parts is
 * fixed there.
 */
#include "talvo/store/record_key.h"

#include <algorithm>

namespace talvo {

// For example, 2024-03-05 becomes 20240305; text without dashes comes back unchanged.
std::string compact_date(std::string_view iso) {
    std::string out(iso);
    out.erase(std::remove(out.begin(), out.end(), '-'), out.end());
    return out;
}

std::string make_key(std::string_view yyyymmdd, std::string_view user_code, std::string_view type_no,
                     std::string_view start, std::string_view end, std::string_view helper_code) {
    std::string key;
    key.reserve(yyyymmdd.size() + user_code.size() + type_no.size() + start.size() + end.size() + helper_code.size());
    key.append(yyyymmdd).append(user_code).append(type_no).append(start).append(end).append(helper_code);
    return key;
}

// An absent type number adds nothing to the key, whereas 0 adds the digit 0.
std::string make_key(std::string_view yyyymmdd, std::string_view user_code, std::optional<int> type_no,
                     std::string_view start, std::string_view end, std::string_view helper_code) {
    return make_key(yyyymmdd, user_code, type_no ? std::to_string(*type_no) : std::string(), start, end, helper_code);
}

std::string record_key(std::string_view iso_date, std::string_view user_code, std::string_view type_no,
                       std::string_view start, std::string_view end, std::string_view helper_code) {
    return make_key(compact_date(iso_date), user_code, type_no, start, end, helper_code);
}

}  // namespace talvo
