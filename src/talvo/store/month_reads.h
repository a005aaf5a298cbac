#pragma once
// Reads of the records of a span of dates that summarise rather than list them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo/store/people.h"

namespace talvo {

class DB;

// (date, number of records) for each date first..last (yyyy-mm-dd) that has records.
std::vector<std::pair<std::string, std::int64_t>> records_per_date(DB& db, std::string_view first,
                                                                   std::string_view last);
// The names, once each and in no particular order, under which people of the kind appear in the
// records dated first..last.
std::vector<std::string> names_in_records(DB& db, PersonKind kind, std::string_view first, std::string_view last);

}  // namespace talvo
