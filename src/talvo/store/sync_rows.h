#pragma once
// What the web sync reads of the tracked tables (the rows waiting to be sent, the tombstones,
// the local row of a received uid) and how it clears the marks of what the service took.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

class DB;

namespace sync_rows {

// A row that was marked when collected, with what was sent of it: its mark is cleared after the
// run only while both are unchanged (updated_at alone has one-second steps).
struct SentRow {
    std::int64_t id = 0;
    std::optional<std::string> updated_at;
    std::string content;
};
struct Tombstone {
    std::string kind, uid, deleted_at;  // kind: "shift" or "plan"
};

// A record as the sync sends it; the views live for the call. `content` is what is compared
// again before the mark is cleared, set only when the row is marked.
struct OutgoingRecord {
    std::int64_t id = 0;
    std::string_view uid, date, user_code, helper_code, start, end, service_type, note;
    std::optional<std::string_view> updated_at;
    bool dirty = false;
    std::string_view content;
};
struct OutgoingPlan {
    std::int64_t id = 0;
    std::string_view uid, user_code;
    std::int64_t week_no = 0;
    std::string_view day_name, service_type, start, end;
    std::optional<std::string_view> helper_code, updated_at;
    bool dirty = false;
    std::string_view content;
};

// The marked rows (every row when `all`) in id order, and how many there are.
void each_record(DB& db, bool all, const std::function<void(const OutgoingRecord&)>& visit);
void each_plan(DB& db, bool all, const std::function<void(const OutgoingPlan&)>& visit);
std::size_t record_count(DB& db, bool all);
std::size_t plan_count(DB& db, bool all);
// Every tombstone, oldest first.
std::vector<Tombstone> tombstones(DB& db);

// Clears the marks and tombstones of what the service took, unless the other connection changed
// them meanwhile; one transaction.
void acknowledge(DB& db, const std::vector<SentRow>& records, const std::vector<SentRow>& plans,
                 const std::vector<Tombstone>& tombstones);

// True when a deletion waits, or a marked record or plan row whose service user and helper both exist.
bool has_unsent_changes(DB& db);

// The local row of a received uid: its id, whether it waits to be sent, and the note (records)
// or the service user (plans).
struct LocalRecord {
    std::int64_t id = 0;
    bool dirty = false;
    std::string note;
};
struct LocalPlan {
    std::int64_t id = 0;
    bool dirty = false;
    std::string user_code;
};
std::optional<LocalRecord> record_by_uid(DB& db, std::string_view uid);
std::optional<LocalPlan> plan_by_uid(DB& db, std::string_view uid);
bool tombstoned(DB& db, std::string_view kind, std::string_view uid);

}  // namespace sync_rows

}  // namespace talvo
