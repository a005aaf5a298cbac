/*
 * Writes single plan rows through PlanWriter and reads them back as full rows, places or line
 * views. Each insert or update takes a policy that decides the sync columns: a received change
 * keeps the sender's time and is stored clean, while a local one is stamped and marked dirty. Both
 * statements share the order of their first nine fields, which bind_fields fills. The reads that
 * step a prepared statement themselves reset it when they are done.
 */
#include "talvo/store/plans_table.h"

#include "talvo/store/connection.h"

namespace talvo {

using sqlite::Statement;

namespace {

// The first nine columns must stay in the order bind_fields uses, here and in kUpdate. "end" is
// quoted because END is an SQL keyword.
constexpr const char* kInsert =
    "INSERT INTO plans (user_code, user_name, week_no, day_name, service_type, start, \"end\", helper_name,"
    " helper_code, seq, uid, updated_at, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdate =
    "UPDATE plans SET user_code = ?, user_name = ?, week_no = ?, day_name = ?, service_type = ?, start = ?,"
    " \"end\" = ?, helper_name = ?, helper_code = ?, updated_at = ?, dirty = ? WHERE id = ?";

// Binds the fields from 1 on; returns the last index used.
int bind_fields(Statement& st, const PlanFields& f) {
    // Three explicit bindings and six texts in the loop make the result 9, so callers continue at
    // parameter 10.
    st.bind_text_view(1, f.user_code).bind_text_view(2, f.user_name).bind(3, f.week_no);
    int i = 3;
    for (const std::string_view v : {f.day_name, f.service_type, f.start, f.end, f.helper_name, f.helper_code})
        st.bind_text_view(++i, v);
    return i;
}

}  // namespace

// seq, helper_code, uid and updated_at may be NULL and stay optional, so an unset seq remains
// distinct from 0.
PlanRow plan_from_row(const sqlite::Row& r) {
    PlanRow p;
    p.id = r.integer("id");
    p.user_code = r.text("user_code");
    p.user_name = r.text("user_name");
    p.seq = r["seq"].opt_integer();
    p.week_no = r.integer("week_no");
    p.day_name = r.text("day_name");
    p.service_type = r.text("service_type");
    p.start = r.text("start");
    p.end = r.text("end");
    p.helper_name = r.text("helper_name");
    p.helper_code = r["helper_code"].opt_text();
    p.uid = r["uid"].opt_text();
    p.updated_at = r["updated_at"].opt_text();
    p.dirty = r.integer("dirty");
    return p;
}

PlanWriter::PlanWriter(DB& db, std::size_t office_rows) : db_(db), stamp_(db, office_rows) {}


// A received change brings its own uid, so the row has the same identity here as at the sender; a
// local row draws a fresh one from stamp_. Returns the id of the new row.
std::int64_t PlanWriter::insert(const PlanFields& fields, std::int64_t seq, const WritePolicy& policy) {
    Statement& st = conn_of(db_).prepare(kInsert);
    // i is 10 here: seq is parameter 10, uid 11, updated_at 12 and dirty 13.
    const int i = bind_fields(st, fields) + 1;
    st.bind(i, seq);
    if (const auto* received = std::get_if<ReceivedChange>(&policy)) {
        st.bind_text_view(i + 1, received->uid()).bind_text_view(i + 2, received->updated_at()).bind(i + 3, 0);
        st.run();
    } else {
        // What the change tracking would give a new row, written at once to spare a second write.
        const Uid uid = stamp_.next_uid();
        // uid is a named local because view() points into its digits, which must last until the
        // statement has run.
        st.bind_text_view(i + 1, uid.view()).bind_text_view(i + 2, stamp_.now()).bind(i + 3, 1);
        st.run();
    }
    // The value belongs to the connection, so it is read before another insert can replace it.
    return conn_of(db_).last_insert_rowid();
}

// Leaves seq and uid as they are, so an edited row keeps its place in the list and its sync
// identity.
void PlanWriter::update(std::int64_t id, const PlanFields& fields, const WritePolicy& policy) {
    Statement& st = conn_of(db_).prepare(kUpdate);
    const int i = bind_fields(st, fields);
    const auto* received = std::get_if<ReceivedChange>(&policy);
    // With i at 9, updated_at is parameter 10, dirty 11 and the id 12.
    st.bind_text_view(i + 1, received ? received->updated_at() : stamp_.now()).bind(i + 2, received ? 0 : 1).bind(i + 3, id);
    st.run();
}

// Unlike update, the statements here set neither updated_at nor dirty. The pair holds the end time
// first and the service type second; without it only seq is written.
void PlanWriter::renumber(std::int64_t id, std::int64_t seq,
                          const std::optional<std::pair<std::string, std::string>>& end_and_type) {
    if (end_and_type) {
        Statement& up = conn_of(db_).prepare("UPDATE plans SET seq = ?, \"end\" = ?, service_type = ? WHERE id = ?");
        up.bind_all({seq, end_and_type->first, end_and_type->second, id});
        up.run();
    } else {
        Statement& up = conn_of(db_).prepare("UPDATE plans SET seq = ? WHERE id = ?");
        up.bind_all({seq, id});
        up.run();
    }
}

void PlanWriter::remove(std::int64_t id) {
    Statement& st = conn_of(db_).prepare("DELETE FROM plans WHERE id = ?");
    st.bind(1, id);
    st.run();
}

namespace plans_table {

std::optional<PlanRow> by_id(DB& db, std::int64_t id) {
    const auto row = conn_of(db).query_one("SELECT * FROM plans WHERE id = ?", {id});
    if (!row) return std::nullopt;
    return plan_from_row(*row);
}

// A NULL helper_code never equals the bound value, so plan rows stored without a helper code are
// not found, not even by an empty one. Among duplicates the lowest id is taken.
std::optional<PlanRow> find_slot(DB& db, std::string_view user_code, std::int64_t week_no, std::string_view day_name,
                                 std::string_view start, std::string_view helper_code) {
    const auto row = conn_of(db).query_one(
        "SELECT * FROM plans WHERE user_code = ? AND week_no = ? AND day_name = ? AND start = ? AND helper_code = ?"
        " ORDER BY id LIMIT 1",
        {user_code, week_no, day_name, start, helper_code});
    if (!row) return std::nullopt;
    return plan_from_row(*row);
}

// A row without seq sorts as 0, ahead of seq 1, and equal numbers fall back to id order.
std::vector<PlanRow> of_user(DB& db, std::string_view user_code) {
    std::vector<PlanRow> out;
    for (const sqlite::Row& r :
         conn_of(db).query("SELECT * FROM plans WHERE user_code = ? ORDER BY COALESCE(seq, 0), id", {user_code}))
        out.push_back(plan_from_row(r));
    return out;
}

std::optional<std::string> user_of(DB& db, std::int64_t id) {
    return conn_of(db).scalar("SELECT user_code FROM plans WHERE id = ?", {id}).opt_text();
}

std::vector<PlanPlace> places_of_user(DB& db, std::string_view user_code) {
    Statement& st = conn_of(db).prepare(
        "SELECT id, week_no, day_name, start, helper_code FROM plans WHERE user_code = ? ORDER BY id");
    st.bind_all({user_code});
    std::vector<PlanPlace> out;
    while (st.step()) {
        // SQLite can store a non-integer value in a week column, so the value's own type is kept:
        // week_is_whole tells the caller whether week_no was stored as an integer.
        const sqlite::Value week = st.column_value(1);
        PlanPlace& p = out.emplace_back();
        p.id = st.column_int(0);
        p.week_no = week.integer();
        p.week_is_whole = week.is_int();
        p.day_name = st.column_text(2);
        p.start = st.column_text(3);
        // NULL leaves helper_code unset, which keeps it apart from an empty code.
        if (!st.column_is_null(4)) p.helper_code = st.column_text(4);
    }
    st.reset();
    return out;
}

// One view object is refilled for each row, and its texts point into the statement's current row.
// They are valid only during the call to visit, which must copy whatever it wants to keep.
void each_line(DB& db, const std::function<void(const PlanLineView&)>& visit) {
    Statement& st = conn_of(db).prepare(
        "SELECT user_code, user_name, week_no, day_name, service_type, start, \"end\", helper_name, helper_code"
        " FROM plans ORDER BY id");
    PlanLineView v;
    while (st.step()) {
        v.user_code = st.column_view(0);
        v.user_name = st.column_view(1);
        v.week_no = st.column_int(2);
        // The same column again as text, so visit also sees how the stored value reads, not only
        // its integer form.
        v.week_text = st.column_view(2);
        v.day_name = st.column_view(3);
        v.service_type = st.column_view(4);
        v.start = st.column_view(5);
        v.end = st.column_view(6);
        v.helper_name = st.column_view(7);
        v.helper_code = st.column_is_null(8) ? std::nullopt : std::optional(st.column_view(8));
        visit(v);
    }
    st.reset();
}

}  // namespace plans_table

}  // namespace talvo
