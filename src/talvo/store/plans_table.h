#pragma once
// The plans table: the one writer of weekly plan rows (the plan window's, an import's and the
// sync's, told apart by their write policy) and the reads of stored rows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/store/db.h"
#include "talvo/store/tracking.h"
#include "talvo/support/sqlite.h"

namespace talvo {

struct PlanRow {
    std::int64_t id = 0;
    std::string user_code;
    std::string user_name;
    std::optional<std::int64_t> seq;
    std::int64_t week_no = 0;
    std::string day_name;
    std::string service_type;
    std::string start;
    std::string end;
    std::string helper_name;
    std::optional<std::string> helper_code;
    std::optional<std::string> uid;
    std::optional<std::string> updated_at;
    std::int64_t dirty = 0;
};
PlanRow plan_from_row(const sqlite::Row& r);

// What a plan row holds besides its number and its sync columns.
struct PlanFields {
    std::string_view user_code, user_name;
    std::int64_t week_no = 0;
    std::string_view day_name, service_type, start, end, helper_name, helper_code;
};

// Writes plan rows: every insert, update and deletion of one goes through here. Part of the
// caller's transaction when one is open; each call otherwise commits on its own.
class PlanWriter {
public:
    // `office_rows`: how many office inserts are to come (their uids are drawn at once).
    explicit PlanWriter(DB& db, std::size_t office_rows = 1);

    std::int64_t insert(const PlanFields& fields, std::int64_t seq, const WritePolicy& policy = OfficeChange{});
    // Everything but the number and the uid.
    void update(std::int64_t id, const PlanFields& fields, const WritePolicy& policy = OfficeChange{});
    // The row's number, and its end and service type when given; written even when unchanged, so
    // that the sync sends the whole renumbered plan.
    void renumber(std::int64_t id, std::int64_t seq,
                  const std::optional<std::pair<std::string, std::string>>& end_and_type = std::nullopt);
    // A deletion leaves a tombstone unless the tracking is paused.
    void remove(std::int64_t id);

private:
    DB& db_;
    OfficeStamp stamp_;
};

namespace plans_table {

std::optional<PlanRow> by_id(DB& db, std::int64_t id);
// The first row (lowest id) of that slot.
std::optional<PlanRow> find_slot(DB& db, std::string_view user_code, std::int64_t week_no, std::string_view day_name,
                                 std::string_view start, std::string_view helper_code);
// A user's rows in display order (by number, then id).
std::vector<PlanRow> of_user(DB& db, std::string_view user_code);
std::optional<std::string> user_of(DB& db, std::int64_t id);

// Where a row stands in its user's week, as stored.
struct PlanPlace {
    std::int64_t id = 0;
    std::int64_t week_no = 0;    // as SQLite reads the stored value as a number
    bool week_is_whole = false;  // stored as a whole number

    std::string day_name, start;
    std::optional<std::string> helper_code;
};
// A user's rows in id order.
std::vector<PlanPlace> places_of_user(DB& db, std::string_view user_code);

// A row as month generation reads it; the views live for the call.
struct PlanLineView {
    std::string_view user_code, user_name, week_text;
    std::int64_t week_no = 0;
    std::string_view day_name, service_type, start, end, helper_name;
    std::optional<std::string_view> helper_code;
};
// Every row in id order.
void each_line(DB& db, const std::function<void(const PlanLineView&)>& visit);

}  // namespace plans_table

}  // namespace talvo
