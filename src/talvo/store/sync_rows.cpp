/*
 * Streams the records and plan rows to be sent to a visitor, and afterwards clears the marks of
 * the rows that were taken. The content text ties the two steps together: the each_ functions
 * compute it in SQL for marked rows, it comes back in a SentRow, and acknowledge computes it again
 * from the stored row and clears the mark only if both agree. The remaining functions look up rows
 * by uid, list tombstones and tell whether anything waits.
 */
#include "talvo/store/sync_rows.h"

#include <tuple>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"

namespace talvo::sync_rows {

using sqlite::Statement;

namespace {

// What a shift or plan object carries of its row, joined; compared again before the mark is cleared.
constexpr const char* RECORD_CONTENT =
    "date || char(31) || user_code || char(31) || helper_code || char(31) || start || char(31) || \"end\""
    " || char(31) || service_type || char(31) || note";
// In SQL a NULL joined with || makes the whole text NULL, which equals nothing, so without IFNULL
// a plan without a helper would keep its mark for good. The char(31) separators keep neighbouring
// values apart: "ab","c" and "a","bc" would otherwise join to the same text.
constexpr const char* PLAN_CONTENT =
    "user_code || char(31) || week_no || char(31) || day_name || char(31) || service_type || char(31) || start"
    " || char(31) || \"end\" || char(31) || IFNULL(helper_code, '')";

std::optional<std::string_view> opt_view(const Statement& st, int i) {
    if (st.column_is_null(i)) return std::nullopt;
    return st.column_view(i);
}

// A table name cannot be bound as a parameter, so it is joined into the text; the callers here
// pass literals only.
std::size_t count(DB& db, const char* table, bool all) {
    return static_cast<std::size_t>(
        conn_of(db).scalar(std::string("SELECT COUNT(*) FROM ") + table + (all ? "" : " WHERE dirty = 1")).integer());
}

// `sql` must select the id, the dirty flag and one text column in this order, because they fill
// the members of Local by position. The text is held in Local's own string before the reset. No
// row gives none.
template <typename Local>
std::optional<Local> by_uid(DB& db, const char* sql, std::string_view uid) {
    Statement& st = conn_of(db).prepare(sql);
    st.bind_text_view(1, uid);
    std::optional<Local> found;
    if (st.step()) found = Local{st.column_int(0), st.column_int(1) == 1, st.column_text(2)};
    st.reset();
    return found;
}

}  // namespace

void each_record(DB& db, bool all, const std::function<void(const OutgoingRecord&)>& visit) {
    Statement& st = conn_of(db).prepare(
        std::string("SELECT id, uid, date, user_code, helper_code, start, \"end\", service_type, note, updated_at,"
                    " dirty, CASE WHEN dirty = 1 THEN ") +
        RECORD_CONTENT + " END FROM records" + (all ? "" : " WHERE dirty = 1") + " ORDER BY id");
    // One object serves all rows and its views point into the statement's current row, so `visit`
    // must copy whatever it wants to keep.
    OutgoingRecord r;
    while (st.step()) {
        r.id = st.column_int(0);
        r.uid = st.column_view(1);
        r.date = st.column_view(2);
        r.user_code = st.column_view(3);
        r.helper_code = st.column_view(4);
        r.start = st.column_view(5);
        r.end = st.column_view(6);
        r.service_type = st.column_view(7);
        r.note = st.column_view(8);
        r.updated_at = opt_view(st, 9);
        r.dirty = st.column_int(10) == 1;
        // The CASE has no ELSE, so column 11 is NULL for an unmarked row and is not read.
        r.content = r.dirty ? st.column_view(11) : std::string_view();
        visit(r);
    }
    st.reset();
}

void each_plan(DB& db, bool all, const std::function<void(const OutgoingPlan&)>& visit) {
    Statement& st = conn_of(db).prepare(
        std::string("SELECT id, uid, user_code, week_no, day_name, service_type, start, \"end\", helper_code,"
                    " updated_at, dirty, CASE WHEN dirty = 1 THEN ") +
        PLAN_CONTENT + " END FROM plans" + (all ? "" : " WHERE dirty = 1") + " ORDER BY id");
    OutgoingPlan p;
    while (st.step()) {
        p.id = st.column_int(0);
        p.uid = st.column_view(1);
        p.user_code = st.column_view(2);
        p.week_no = st.column_int(3);
        p.day_name = st.column_view(4);
        p.service_type = st.column_view(5);
        p.start = st.column_view(6);
        p.end = st.column_view(7);
        // A missing helper stays none here, although the content text writes it as ''.
        p.helper_code = opt_view(st, 8);
        p.updated_at = opt_view(st, 9);
        p.dirty = st.column_int(10) == 1;
        p.content = p.dirty ? st.column_view(11) : std::string_view();
        visit(p);
    }
    st.reset();
}

std::size_t record_count(DB& db, bool all) { return count(db, "records", all); }
std::size_t plan_count(DB& db, bool all) { return count(db, "plans", all); }

std::vector<Tombstone> tombstones(DB& db) {
    std::vector<Tombstone> out;
    for (const auto& row : conn_of(db).query("SELECT kind, uid, deleted_at FROM sync_tombstones ORDER BY rowid"))
        out.push_back({row.text("kind"), row.text("uid"), row.text("deleted_at")});
    return out;
}

void acknowledge(DB& db, const std::vector<SentRow>& records, const std::vector<SentRow>& plans,
                 const std::vector<Tombstone>& tombstones) {
    sqlite::Transaction tx(conn_of(db));
    // Both tables go through the same steps; only the rows, the table name and the content
    // expression differ. The tuples hold pointers, so the vectors are not copied.
    for (const auto& [rows, table, content] :
         {std::tuple(&records, "records", RECORD_CONTENT), std::tuple(&plans, "plans", PLAN_CONTENT)}) {
        // IS also matches NULL with NULL, which = never does, so a row sent without a time can
        // still be cleared. If a note is edited in the same second as the previous change,
        // updated_at still matches but the content differs, and the mark stays for the next run.
        Statement& st = conn_of(db).prepare(std::string("UPDATE ") + table +
                                            " SET dirty = 0 WHERE id = ? AND dirty = 1 AND updated_at IS ? AND " +
                                            content + " = ?");
        for (const SentRow& r : *rows) {
            st.bind(1, r.id);
            if (r.updated_at)
                st.bind_text_view(2, *r.updated_at);
            else
                st.bind(2, nullptr);
            st.bind_text_view(3, r.content);
            // An UPDATE returns no rows; stepping until done is what carries it out.
            while (st.step()) {
            }
            st.reset();
        }
    }
    // Comparing deleted_at as well keeps a tombstone whose time is no longer the one that was
    // sent.
    Statement& del = conn_of(db).prepare("DELETE FROM sync_tombstones WHERE kind = ? AND uid = ? AND deleted_at = ?");
    for (const Tombstone& t : tombstones) {
        del.bind_text_view(1, t.kind).bind_text_view(2, t.uid).bind_text_view(3, t.deleted_at);
        while (del.step()) {
        }
        del.reset();
    }
    tx.commit();
}

// Marked rows whose user or helper code is unknown do not count. A plan with a NULL helper_code
// does not count either, since NULL equals no helper's code.
bool has_unsent_changes(DB& db) {
    static constexpr const char* sql =
        "SELECT EXISTS (SELECT 1 FROM sync_tombstones)"
        " OR EXISTS (SELECT 1 FROM records r WHERE r.dirty = 1"
        "   AND EXISTS (SELECT 1 FROM users u WHERE u.code = r.user_code)"
        "   AND EXISTS (SELECT 1 FROM helpers h WHERE h.code = r.helper_code))"
        " OR EXISTS (SELECT 1 FROM plans p WHERE p.dirty = 1"
        "   AND EXISTS (SELECT 1 FROM users u WHERE u.code = p.user_code)"
        "   AND EXISTS (SELECT 1 FROM helpers h WHERE h.code = p.helper_code))";
    return conn_of(db).scalar(sql).integer() != 0;
}

std::optional<LocalRecord> record_by_uid(DB& db, std::string_view uid) {
    return by_uid<LocalRecord>(db, "SELECT id, dirty, note FROM records WHERE uid = ?", uid);
}

std::optional<LocalPlan> plan_by_uid(DB& db, std::string_view uid) {
    return by_uid<LocalPlan>(db, "SELECT id, dirty, user_code FROM plans WHERE uid = ?", uid);
}

bool tombstoned(DB& db, std::string_view kind, std::string_view uid) {
    Statement& st = conn_of(db).prepare("SELECT 1 FROM sync_tombstones WHERE kind = ? AND uid = ?");
    st.bind_text_view(1, kind).bind_text_view(2, uid);
    const bool found = st.step();
    st.reset();
    return found;
}

}  // namespace talvo::sync_rows
