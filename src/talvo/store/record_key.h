#pragma once
// The record key: yyyymmdd, user code, type number, start, end and helper code run
// together. The store rebuilds keys after a person's code changes; the rules make them.
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// yyyymmdd of a yyyy-mm-dd date (the dashes removed).
std::string compact_date(std::string_view iso);

std::string make_key(std::string_view yyyymmdd, std::string_view user_code, std::string_view type_no,
                     std::string_view start, std::string_view end, std::string_view helper_code);
std::string make_key(std::string_view yyyymmdd, std::string_view user_code, std::optional<int> type_no,
                     std::string_view start, std::string_view end, std::string_view helper_code);
// The key of a record dated yyyy-mm-dd.
std::string record_key(std::string_view iso_date, std::string_view user_code, std::string_view type_no,
                       std::string_view start, std::string_view end, std::string_view helper_code);

}  // namespace talvo
