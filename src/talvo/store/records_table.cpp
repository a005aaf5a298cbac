/*
 * Turns records into SQL and back for the records table: single and bulk writes, snapshots for
 * undo, and reads that give whole records, chosen columns or views. The order of RECORD_FIELDS
 * ties these together, since the writer binds by position in it and the readers fill members by
 * it. Selections become SQL conditions through one helper, whose values have to be bound in the
 * order it appended them. Writes made of several statements sit in a transaction, so that an
 * exception halfway undoes them together.
 */
#include "talvo/store/records_table.h"

#include <algorithm>
#include <stdexcept>

#include "talvo/store/connection.h"
#include "talvo/store/record_key.h"

namespace talvo {

using sqlite::Statement;

namespace {

// The first eleven placeholders follow RECORD_FIELDS, then come uid and updated_at. The closing 1
// marks the row dirty as an office change; the received variant stores 0 instead.
constexpr const char* kInsertOffice =
    "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
    " user_name, helper_name, note, uid, updated_at, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";
constexpr const char* kInsertReceived =
    "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
    " user_name, helper_name, note, uid, updated_at, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";
// The uid is not in the list, so an updated record keeps the one it has. After the eleven fields
// come updated_at and, last, the id.
constexpr const char* kUpdateOffice =
    "UPDATE records SET \"key\" = ?, date = ?, user_code = ?, type_no = ?, start = ?, \"end\" = ?, helper_code = ?,"
    " service_type = ?, user_name = ?, helper_name = ?, note = ?, updated_at = ?, dirty = 1 WHERE id = ?";
constexpr const char* kUpdateReceived =
    "UPDATE records SET \"key\" = ?, date = ?, user_code = ?, type_no = ?, start = ?, \"end\" = ?, helper_code = ?,"
    " service_type = ?, user_name = ?, helper_name = ?, note = ?, updated_at = ?, dirty = 0 WHERE id = ?";

// Returns the last position bound, which is 11, so a caller goes on with ++i at 12.
int bind_fields(Statement& st, const RecordFields& fields) {
    int i = 0;
    for (const std::string_view v : fields) st.bind_text_view(++i, v);
    return i;
}

// Caller-given column names go into SQL only after this check against the table itself.
void check_record_columns(DB& db, const std::vector<std::string_view>& names) {
    const auto columns = conn_of(db).table_columns("records");
    for (const std::string_view name : names) {
        // The id is refused although it is a real column, so a column update cannot move a record
        // to another id.
        if (name == "id" || std::find(columns.begin(), columns.end(), name) == columns.end())
            throw std::invalid_argument("not a changeable column of records: " + std::string(name));
    }
}

// The double quotes are needed because key and end are SQL keywords as well as column names here.
std::string column_sql(std::string_view column) {
    std::string out(1, '"');
    out.append(column).push_back('"');
    return out;
}

// The selection as a condition on records (without WHERE), its values appended to `params`.
std::string where_of(const RecordSelection& sel, sqlite::Params& params) {
    // Both bounds are included, and comparing yyyy-mm-dd dates as text gives calendar order. With
    // two user codes the result is: date BETWEEN ? AND ? AND user_code IN (?, ?), and four values
    // are appended: first, last, then the codes.
    std::string where = "date BETWEEN ? AND ?";
    params.emplace_back(sel.first);
    params.emplace_back(sel.last);
    if (!sel.user_codes) return where;
    if (sel.user_codes->empty()) return where + " AND 0";  // an empty list selects no records
    // Only placeholders go into the text; the codes are bound.
    where += " AND user_code IN (?";
    // Starts at 1 because the opening text already holds the placeholder of the first code.
    for (std::size_t i = 1; i < sel.user_codes->size(); ++i) where += ", ?";
    where += ")";
    for (const auto& code : *sel.user_codes) params.emplace_back(code);
    return where;
}

// Keeps a NULL uid or updated_at apart from an empty text.
std::optional<std::string> opt_text(const Statement& st, int i) {
    if (st.column_is_null(i)) return std::nullopt;
    return st.column_text(i);
}

// A kept statement of `sql` with `params` bound.
Statement& prepared(DB& db, const std::string& sql, const sqlite::Params& params) {
    // Handed back bound but not yet stepped; the reader that steps it also resets it.
    Statement& st = conn_of(db).prepare(sql);
    st.bind_all(params);
    return st;
}

// Throws on a missing column, so a query that lacks a field fails at once instead of filling a
// member from the wrong position.
int column_index(const std::vector<std::string>& names, std::string_view column) {
    const auto it = std::find(names.begin(), names.end(), column);
    if (it == names.end()) throw std::out_of_range("no column " + std::string(column));
    return static_cast<int>(it - names.begin());
}

}  // namespace

// ---- Shapes -------------------------------------------------------------------------

Record record_from_row(const sqlite::Row& r) {
    // Finds every column by its name, so the column order of the query does not matter.
    // RecordColumns does the same lookup once for a whole result.
    Record rec;
    rec.id = r.integer("id");
    for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i) rec.*RECORD_MEMBERS[i] = r.text(RECORD_FIELDS[i]);
    rec.uid = r["uid"].opt_text();
    rec.updated_at = r["updated_at"].opt_text();
    rec.dirty = r.integer("dirty");
    return rec;
}

// The views point into the given row, which has to outlive them. The list must stay in
// RECORD_FIELDS order, because bind_fields goes by position alone.
RecordFields record_fields(const RecordRow& r) {
    return {r.key,
            r.date,
            r.user_code,
            r.type_no,
            r.start,
            r.end,
            r.helper_code,
            r.service_type,
            r.user_name,
            r.helper_name,
            r.note ? std::string_view(*r.note) : std::string_view()};
}

namespace detail {

// The statement has to return every column of a record, since each name is resolved to its
// position here and a missing one throws.
RecordColumns::RecordColumns(Statement& st) {
    const auto names = st.names();
    const auto at = [&](std::string_view c) { return column_index(*names, c); };
    for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i) fields_[i] = at(RECORD_FIELDS[i]);
    id_ = at("id");
    uid_ = at("uid");
    updated_at_ = at("updated_at");
    dirty_ = at("dirty");
}

// Fills the members of Record only; those that a derived type adds keep their initial values.
void RecordColumns::fill(Record& r, const Statement& st) const {
    r.id = st.column_int(id_);
    for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i) r.*RECORD_MEMBERS[i] = st.column_text(fields_[i]);
    r.uid = opt_text(st, uid_);
    r.updated_at = opt_text(st, updated_at_);
    r.dirty = st.column_int(dirty_);
}

// The selection sits in a subquery that yields only ids, and the outer query then fetches the full
// rows by id. The values belong to the subquery's placeholders, as the outer query has none.
Statement& select_records_by_id(DB& db, const std::optional<RecordSelection>& selection) {
    if (!selection) return conn_of(db).prepare("SELECT * FROM records ORDER BY id");
    sqlite::Params params;
    const std::string where = where_of(*selection, params);
    return prepared(db, "SELECT * FROM records WHERE id IN (SELECT id FROM records WHERE " + where + ") ORDER BY id",
                    params);
}

}  // namespace detail

// ---- The writer -----------------------------------------------------------------------

RecordWriter::RecordWriter(DB& db, std::size_t office_rows) : db_(db), stamp_(db, office_rows) {}


// Binds the fields, then the uid and the time. A received change brings its own, while an office
// change uses up one uid of the stamp. Returns the rowid SQLite gave the new record.
std::int64_t RecordWriter::insert(const RecordFields& fields, const WritePolicy& policy) {
    const auto* received = std::get_if<ReceivedChange>(&policy);
    Statement& st = conn_of(db_).prepare(received ? kInsertReceived : kInsertOffice);
    int i = bind_fields(st, fields);
    if (received) {
        st.bind_text_view(++i, received->uid());
        st.bind_text_view(++i, received->updated_at());
        st.run();
    } else {
        // What the change tracking would give a new row, written at once to spare a second write.
        const Uid uid = stamp_.next_uid();
        st.bind_text_view(++i, uid.view());
        st.bind_text_view(++i, stamp_.now());
        st.run();
    }
    return conn_of(db_).last_insert_rowid();
}

// Stores the key as it stands in the fields; unlike update_columns, nothing is rebuilt here. An id
// that no record has matches no row.
void RecordWriter::update(std::int64_t id, const RecordFields& fields, const WritePolicy& policy) {
    const auto* received = std::get_if<ReceivedChange>(&policy);
    Statement& st = conn_of(db_).prepare(received ? kUpdateReceived : kUpdateOffice);
    int i = bind_fields(st, fields);
    st.bind_text_view(++i, received ? received->updated_at() : stamp_.now());
    st.bind(++i, id);
    st.run();
}

// Checks the names, then changes the columns and rebuilds the key in one transaction, so that a
// new date, for instance, is not committed with the old key. Changing start and note gives SET
// "start" = ?, "note" = ? WHERE id = ?, with the id as the third value.
void RecordWriter::update_columns(std::int64_t id, const std::vector<std::pair<std::string, sqlite::Value>>& changes) {
    std::vector<std::string_view> names;
    for (const auto& [name, value] : changes) names.push_back(name);
    check_record_columns(db_, names);

    sqlite::Transaction tx(conn_of(db_));
    // Without changes the SET list would be empty and the SQL invalid; the key is still rebuilt
    // below.
    if (!changes.empty()) {
        std::string sql = "UPDATE records SET ";
        sqlite::Params params;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            sql += (i ? ", " : "") + column_sql(changes[i].first) + " = ?";
            params.push_back(changes[i].second);
        }
        sql += " WHERE id = ?";
        params.emplace_back(id);
        conn_of(db_).execute(sql, params);
    }
    // Comes after the update because the key is made from the stored values. A key given among the
    // changes is therefore overwritten.
    regenerate_key(id);
    tx.commit();
}

// Reads back the six columns that make up the key and stores the joined result. The uid,
// updated_at and dirty columns are not set by this statement itself.
void RecordWriter::regenerate_key(std::int64_t id) {
    sqlite::Transaction tx(conn_of(db_));
    const auto r = conn_of(db_).query_one(
        "SELECT date, user_code, type_no, start, \"end\", helper_code FROM records WHERE id = ?", {id});
    // No such record: nothing has been written, so leaving without a commit loses nothing.
    if (!r) return;
    conn_of(db_).execute("UPDATE records SET \"key\" = ? WHERE id = ?",
                         {record_key(r->text("date"), r->text("user_code"), r->text("type_no"), r->text("start"),
                                     r->text("end"), r->text("helper_code")),
                          id});
    tx.commit();
}

void RecordWriter::remove(std::int64_t id) {
    Statement& st = conn_of(db_).prepare("DELETE FROM records WHERE id = ?");
    st.bind(1, id);
    st.run();
}

std::int64_t RecordWriter::remove(const RecordSelection& selection) {
    sqlite::Params params;
    Statement& st = conn_of(db_).prepare("DELETE FROM records WHERE " + where_of(selection, params));
    st.bind_all(params);
    // Stepping to the end is what carries out the deletion; there are no rows to use.
    while (st.step()) {
    }
    // Read straight after the deletion, since the next write on this connection would replace the
    // count. Rows that triggers touch are not part of it.
    const std::int64_t deleted = conn_of(db_).changes();
    st.reset();
    return deleted;
}

void insert_record_fields(DB& db, std::size_t count, const std::function<RecordFields(std::size_t)>& fields_of) {
    // Inside the caller's transaction no savepoint of our own: under an open savepoint every
    // insert's statement journal is cut back by walking the savepoint's whole in-memory journal,
    // which makes a month or a restored year quadratic. The caller's unit undoes a failure.
    std::optional<sqlite::Transaction> tx;
    if (!conn_of(db).in_transaction()) tx.emplace(conn_of(db));
    RecordWriter writer(db, count);
    // The indexes are asked for once each, in ascending order, and a record is inserted before the
    // next one is requested.
    for (std::size_t r = 0; r < count; ++r) writer.insert(fields_of(r));
    if (tx) tx->commit();
}

// Runs tombstones, deletion, inserts and index build in a fixed order inside one transaction. The
// tombstones have to come first, because they are read from the uids that the deletion takes away.
void replace_all_record_fields(DB& db, std::size_t count, const std::function<RecordFields(std::size_t)>& fields_of,
                               const std::function<void()>& inserted) {
    sqlite::Transaction tx(conn_of(db));
    // What the triggers would leave, set-wise: one tombstone per deleted record, and every new
    // row with a fresh uid, marked changed (the writer writes those values itself).
    conn_of(db).execute(
        "INSERT OR REPLACE INTO sync_tombstones (kind, uid, deleted_at)"
        " SELECT 'shift', uid, datetime('now', 'localtime') FROM records WHERE uid IS NOT NULL ORDER BY uid");
    db.suspend_record_tracking();
    // Emptied before its indexes are dropped: a whole-table delete clears their pages at once,
    // while dropping a full index copies every page of it to the statement journal in memory.
    conn_of(db).execute("DELETE FROM records");
    // The indexes are built once from the finished table; a failure rolls their drop back too.
    db.suspend_record_indexes();
    // Finds the transaction above open and so joins it instead of beginning its own.
    insert_record_fields(db, count, fields_of);
    // Runs before the commit, so an exception from the callback undoes the whole replacement, the
    // deletion included. An empty function is skipped.
    if (inserted) inserted();
    db.resume_record_indexes();
    db.resume_record_tracking();
    tx.commit();
}

// ---- Undo ------------------------------------------------------------------------------

Snapshot snapshot_records(DB& db, const std::vector<std::int64_t>& ids) {
    // Holds one entry per id in the given order. An id without a record is kept with no row, which
    // tells restore_records to delete whatever has been stored there since.
    Snapshot snap;
    snap.reserve(ids.size());
    for (const std::int64_t id : ids)
        snap.emplace_back(id, conn_of(db).query_one("SELECT * FROM records WHERE id = ?", {id}));
    return snap;
}

void restore_records(DB& db, const Snapshot& snapshot) {
    // All rows are checked before the transaction begins, so an unknown column in the last one
    // stops the restore before the first is touched.
    for (const auto& [id, row] : snapshot)
        if (row) {
            std::vector<std::string_view> names(row->columns().begin(), row->columns().end());
            // The check refuses id, which the insert below does need, so it is left out of the
            // checked names only.
            names.erase(std::remove(names.begin(), names.end(), "id"), names.end());
            check_record_columns(db, names);
        }

    auto& conn = conn_of(db);
    sqlite::Transaction tx(conn);
    for (const auto& [id, row] : snapshot) {
        // The deletion comes first in either case: a row to be restored needs its id free, and an
        // id that had no record must end up without one.
        Statement& del = conn.prepare("DELETE FROM records WHERE id = ?");
        del.bind_all({id});
        del.run();
        if (!row) continue;
        // Every column goes back, id and uid included: the uid withdraws the deletion's tombstone.
        std::string cols, marks;
        for (const std::string& c : row->columns()) {
            cols += (cols.empty() ? "" : ", ") + column_sql(c);
            marks += marks.empty() ? "?" : ", ?";
        }
        // Columns id, key and date would give ("id", "key", "date") VALUES (?, ?, ?), with the
        // row's values bound in that same order.
        Statement& ins = conn.prepare("INSERT INTO records (" + cols + ") VALUES (" + marks + ")");
        ins.bind_all(row->values());
        ins.run();
    }
    tx.commit();
}

// ---- Reads -----------------------------------------------------------------------------

namespace records_table {

// Gives nothing when no record has the id. The SQL text is built on the first call and reused
// afterwards.
std::optional<Record> by_id(DB& db, std::int64_t id) {
    // Columns by position: the month check reads thousands of records one by one.
    static const std::string sql = [] {
        std::string s = "SELECT id";
        for (const char* f : RECORD_FIELDS) s += ", " + column_sql(f);
        return s + ", uid, updated_at, dirty FROM records WHERE id = ?";
    }();
    Statement& st = conn_of(db).prepare(sql);
    st.bind(1, id);
    std::optional<Record> out;
    if (st.step()) {
        Record& r = out.emplace();
        r.id = st.column_int(0);
        // The positions follow the SELECT above: id is 0, the eleven fields are 1 to 11, uid is
        // 12, updated_at 13 and dirty 14. A change to one list needs the same change in the other.
        int i = 0;
        for (const auto member : RECORD_MEMBERS) r.*member = st.column_text(++i);
        r.uid = opt_text(st, ++i);
        r.updated_at = opt_text(st, ++i);
        r.dirty = st.column_int(++i);
    }
    st.reset();
    return out;
}

std::vector<Record> on_date(DB& db, std::string_view date) {
    return detail::read_records<Record>(
        prepared(db, "SELECT * FROM records WHERE date = ? ORDER BY start, \"end\", id", {date}));
}

std::vector<Record> by_date(DB& db, const std::optional<RecordSelection>& selection) {
    sqlite::Params params;
    // Without a selection there is neither a condition nor a value to bind, so the whole table is
    // read.
    const std::string where = selection ? " WHERE " + where_of(*selection, params) : std::string();
    return detail::read_records<Record>(
        prepared(db, "SELECT * FROM records" + where + " ORDER BY date, start, \"end\", id", params));
}

std::int64_t count(DB& db, const std::optional<RecordSelection>& selection) {
    if (!selection) return conn_of(db).scalar("SELECT COUNT(*) FROM records").integer();
    sqlite::Params params;
    // Built before the call so that the values are in place when they are bound.
    const std::string where = where_of(*selection, params);
    return conn_of(db).scalar("SELECT COUNT(*) FROM records WHERE " + where, params).integer();
}

std::vector<std::int64_t> ids(DB& db, const RecordSelection& selection) {
    sqlite::Params params;
    Statement& find = conn_of(db).prepare("SELECT id FROM records WHERE " + where_of(selection, params));
    find.bind_all(params);
    std::vector<std::int64_t> out;
    while (find.step()) out.push_back(find.column_int(0));
    find.reset();
    // The query asks for no order, so the ids are sorted here into the ascending order that
    // read_columns expects.
    std::sort(out.begin(), out.end());
    return out;
}

// Groups nearby ids into ranges and reads each range with the same statement. Ids 3, 5 and 30 give
// two ranges: 5 - 3 = 2 is within 16, so 3 and 5 are read together, while 30 - 5 = 25 starts a new
// one. An empty list visits nothing.
void read_columns(DB& db, const std::vector<std::int64_t>& ids, std::span<const char* const> columns,
                  const std::function<void(std::int64_t id, std::span<const std::string_view> texts)>& visit) {
    // Ids this far apart are read in one range.
    constexpr std::int64_t kLongestSkip = 16;
    std::string sql = "SELECT id";
    for (const char* c : columns) sql += ", " + column_sql(c);
    sql += " FROM records WHERE id BETWEEN ? AND ?";
    Statement& read = conn_of(db).prepare(sql);
    // One buffer serves all rows, so a visitor has to copy the texts it wants to keep.
    std::vector<std::string_view> texts(columns.size());
    for (std::size_t from = 0; from < ids.size();) {
        std::size_t to = from + 1;
        while (to < ids.size() && ids[to] - ids[to - 1] <= kLongestSkip) ++to;
        read.reset();
        read.bind(1, ids[from]);
        read.bind(2, ids[to - 1]);
        // Rows of the range that were not asked for are stepped over. The count is tested before
        // the step, so reading stops right after the last wanted id.
        for (std::size_t wanted = from; wanted < to && read.step();)
            if (read.column_int(0) == ids[wanted]) {
                ++wanted;
                // Shifted by one because the id takes column 0.
                for (std::size_t c = 0; c < columns.size(); ++c) texts[c] = read.column_view(static_cast<int>(c) + 1);
                visit(read.column_int(0), texts);
            }
        from = to;
    }
    read.reset();
}

std::unordered_map<std::string, std::string> notes_by_key(DB& db, const RecordSelection& selection) {
    sqlite::Params params;
    // The test for a non-empty note also drops NULL notes, since a comparison with NULL is not
    // true.
    Statement& read =
        conn_of(db).prepare("SELECT \"key\", note FROM records WHERE id IN (SELECT id FROM records WHERE " +
                            where_of(selection, params) + ") AND note <> '' ORDER BY id");
    read.bind_all(params);
    // Rows arrive by ascending id and a later one replaces an earlier entry, so records that share
    // a key leave the newest id's note.
    std::unordered_map<std::string, std::string> out;
    while (read.step()) out.insert_or_assign(read.column_text(0), read.column_text(1));
    read.reset();
    return out;
}

void each_fields(DB& db, const std::function<void(const RecordFields&)>& visit) {
    std::string sql = "SELECT ";
    for (std::size_t f = 0; f < RECORD_FIELDS.size(); ++f) sql += (f ? ", " : "") + column_sql(RECORD_FIELDS[f]);
    sql += " FROM records ORDER BY id";
    Statement& st = conn_of(db).prepare(sql);
    RecordFields fields;
    while (st.step()) {
        // The columns were selected in RECORD_FIELDS order, so column f is field f. The same array
        // is refilled for the next row.
        for (std::size_t f = 0; f < fields.size(); ++f) fields[f] = st.column_view(static_cast<int>(f));
        visit(fields);
    }
    st.reset();
}

// On an empty table MAX yields NULL, which becomes no date. The greatest text is the latest day
// because the dates are yyyy-mm-dd.
std::optional<std::string> latest_date(DB& db) {
    return conn_of(db).scalar("SELECT MAX(date) FROM records").opt_text();
}

}  // namespace records_table

}  // namespace talvo
