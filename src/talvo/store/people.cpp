/*
 * Reads and writes the two person tables and keeps the copies of a person's code and name in plans
 * and records in step with them. Table and column names come from person_table and are joined into
 * the SQL text, while values are bound, so one body serves both kinds. Changes to an existing
 * person write the person's own row first and then go through carry_person, which finds the
 * dependent rows by the old code. The writes for imported lists open no transaction themselves;
 * save_person opens its own.
 */
#include "talvo/store/people.h"

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/store/person_codes.h"
#include "talvo/store/sql_text.h"
#include "talvo/support/errors.h"

namespace talvo {

using detail::sql;
using sqlite::Row;

namespace {

// Filled by position: table, code column, name column, word. The two column names are those of
// plans and records; in the person tables themselves the columns are plainly code and name.
constexpr PersonTable kUsers{"users", "user_code", "user_name", "利用者"};
constexpr PersonTable kHelpers{"helpers", "helper_code", "helper_name", "ヘルパー"};

// NULL in updated_at or web_id stays an empty optional, apart from an empty string. A row read
// without a web_id column also gives an empty optional.
Person person_from(const Row& r) {
    return Person{r.integer("id"),
                  r.text("code"),
                  r.text("name"),
                  r.text("kana"),
                  r["updated_at"].opt_text(),
                  r.has("web_id") ? r["web_id"].opt_text() : std::nullopt};
}

// Runs a write kept in the connection's statement cache: a list of people repeats it per line.
void run(sqlite::Connection& conn, const std::string& text, const sqlite::Params& params) {
    sqlite::Statement& st = conn.prepare(text);
    st.bind_all(params);
    while (st.step()) {
    }
    // The statement stays cached for the next call, and SQLite refuses new bindings on one that
    // was stepped but not reset.
    st.reset();
}

}  // namespace

const PersonTable& person_table(PersonKind kind) { return kind == PersonKind::User ? kUsers : kHelpers; }

// Compares against the table names in person_table, so the accepted names cannot drift from those
// used in the SQL.
std::optional<PersonKind> find_person_kind(std::string_view table) {
    for (const PersonKind kind : PERSON_KINDS)
        if (person_table(kind).table == table) return kind;
    return std::nullopt;
}

PersonKind person_kind(std::string_view table) {
    if (const auto kind = find_person_kind(table)) return *kind;
    throw InvalidValueError("人の表は users か helpers です: " + std::string(table));
}

// ---- Operations of DB ---------------------------------------------------------------

std::vector<Person> DB::people(PersonKind kind) {
    std::vector<Person> out;
    for (const Row& r : conn.query(sql({"SELECT * FROM ", person_table(kind).table, " ORDER BY id"})))
        out.push_back(person_from(r));
    return out;
}

// The first sort term, kana = '', is 0 for a filled reading and 1 for an empty one, so people with
// an empty reading come last. Equal readings fall back to name and then id, which keeps the order
// stable between calls.
std::vector<Person> DB::people_sorted(PersonKind kind) {
    std::vector<Person> out;
    // BINARY collation compares UTF-8 bytes, which is code point order.
    for (const Row& r :
         conn.query(sql({"SELECT * FROM ", person_table(kind).table, " ORDER BY kana = '', kana, name, id"})))
        out.push_back(person_from(r));
    return out;
}

// An empty table gives 1, and ids 1, 2 and 5 give 6: gaps are not filled. Nothing is reserved, so
// two calls without an insert between them return the same id.
std::int64_t DB::next_person_id(PersonKind kind) {
    return conn.scalar(sql({"SELECT COALESCE(MAX(id), 0) + 1 FROM ", person_table(kind).table})).integer();
}

// The greatest value decides first and the width only between equal values: "0007" and "12" give
// "13", while "12" and "0012" give "0013". Only codes in this kind's table count, so a user and a
// helper may receive the same code.
std::string DB::next_person_code(PersonKind kind) {
    CodeNumbering numbering;
    for (const Row& r : conn.query(sql({"SELECT code FROM ", person_table(kind).table}))) numbering.see(r.text("code"));
    return numbering.next();
}

// If several rows share the code, the one with the lowest id is reported.
std::optional<std::int64_t> DB::code_owner(PersonKind kind, std::string_view code) {
    return conn
        .scalar(sql({"SELECT id FROM ", person_table(kind).table, " WHERE code = ? ORDER BY id LIMIT 1"}), {code})
        .opt_integer();
}

// The id decides the outcome: a row that has it is updated, otherwise a new row is inserted under
// that same id. The returned word tells the caller which of the two happened.
std::string DB::save_person(PersonKind kind, std::int64_t id, std::string_view code, std::string_view name,
                            std::string_view kana) {
    const auto& t = person_table(kind);
    // The person's own code passes, so a save that keeps the code is accepted. The check runs
    // before the transaction starts, so a refusal has written nothing.
    if (const auto owner = code_owner(kind, code); owner && *owner != id)
        throw InvalidValueError("コード「" + std::string(code) + "」は、すでに別の人に使われています");

    sqlite::Transaction tx(conn);
    // Must be read before the UPDATE below replaces it: plans and records still carry the old
    // code, and carry_person can find them only by that.
    const auto old = conn.query_one(sql({"SELECT code FROM ", t.table, " WHERE id = ?"}), {id});
    std::string result;
    if (old) {
        conn.execute(sql({"UPDATE ", t.table, " SET code = ?, name = ?, kana = ?, updated_at = ? WHERE id = ?"}),
                     {code, name, kana, now_str(), id});
        // Also when nothing changed: the rewrite marks the person's rows, so the sync resends them.
        carry_person(kind, old->text("code"), code, name);
        result = "update";
    } else {
        insert_person(*this, kind, id, code, name, kana, now_str());
        result = "insert";
    }
    tx.commit();
    return result;
}

// Code and name are written together, even if only one differs. For a user going from "0003" to
// "0013", the rows with user_code "0003" in both tables take the new code and name. A code that no
// row carries updates nothing.
void DB::carry_person(PersonKind kind, std::string_view old_code, std::string_view new_code,
                      std::string_view new_name) {
    const auto& t = person_table(kind);
    for (const std::string_view other : {"plans", "records"})
        run(conn,
            sql({"UPDATE ", other, " SET ", t.code_column, " = ?, ", t.name_column, " = ? WHERE ", t.code_column,
                 " = ?"}),
            {new_code, new_name, old_code});
    // Has to follow both updates, since the rows are now found under the new code. A change of
    // name alone skips it.
    if (old_code != new_code) rebuild_keys_for(t.code_column, new_code);
}

// Counts plan rows only; records that carry the code are not included.
std::int64_t DB::plan_count_for(PersonKind kind, std::string_view code) {
    return conn.scalar(sql({"SELECT COUNT(*) FROM plans WHERE ", person_table(kind).code_column, " = ?"}), {code})
        .integer();
}

// The statement names only the person's row, not the plans and records that carry the code. An id
// that does not exist deletes nothing.
void DB::delete_person(PersonKind kind, std::int64_t id) {
    conn.execute(sql({"DELETE FROM ", person_table(kind).table, " WHERE id = ?"}), {id});
}

// The column is joined into the SQL text, so pass only fixed names such as "code" and "name"; the
// value is bound. Several people can share a name, and then the lowest id wins.
std::optional<Person> DB::find_person(PersonKind kind, std::string_view column, std::string_view value) {
    auto row = conn.query_one(
        sql({"SELECT * FROM ", person_table(kind).table, " WHERE ", column, " = ? ORDER BY id LIMIT 1"}), {value});
    if (!row) return std::nullopt;
    return person_from(*row);
}

std::optional<Person> DB::find_helper(std::string_view code) { return find_person(PersonKind::Helper, "code", code); }
std::optional<Person> DB::find_user(std::string_view code) { return find_person(PersonKind::User, "code", code); }
std::optional<Person> DB::find_helper_by_name(std::string_view name) {
    return find_person(PersonKind::Helper, "name", name);
}
std::optional<Person> DB::find_user_by_name(std::string_view name) {
    return find_person(PersonKind::User, "name", name);
}

// ---- Lists of people ----------------------------------------------------------------

void update_person_names(DB& db, PersonKind kind, const Person& before, std::string_view name, std::string_view kana,
                         std::string_view now) {
    // The row is found by id and its code is not touched, which is why before.code serves below as
    // both the old and the new code.
    run(conn_of(db), sql({"UPDATE ", person_table(kind).table, " SET name = ?, kana = ?, updated_at = ? WHERE id = ?"}),
        {name, kana, now, before.id});
    // Only a new name: re-importing the same list must not make the sync resend every visit.
    if (before.name != name) db.carry_person(kind, before.code, before.code, name);
}

// Does not check whether the code is taken; save_person does so before it calls this.
void insert_person(DB& db, PersonKind kind, std::int64_t id, std::string_view code, std::string_view name,
                   std::string_view kana, std::string_view now) {
    run(conn_of(db),
        sql({"INSERT INTO ", person_table(kind).table, " (id, code, name, kana, updated_at) VALUES (?, ?, ?, ?, ?)"}),
        {id, code, name, kana, now});
}

std::vector<std::string> partner_codes(DB& db, PersonKind kind, std::string_view code, std::string_view first,
                                       std::string_view last) {
    const std::string_view own = person_table(kind).code_column;
    const std::string_view partner =
        person_table(kind == PersonKind::User ? PersonKind::Helper : PersonKind::User).code_column;
    std::vector<std::string> out;
    // UNION drops duplicates, so a partner found in both records and plans is listed once. The
    // dates limit only the records, as plan rows hold a week number and day name instead of a
    // date. Each half has its own placeholder for the person's code, hence code is bound twice.
    for (const Row& row : conn_of(db).query(sql({"SELECT ", partner, " AS code FROM records WHERE ", own,
                                                 " = ? AND date BETWEEN ? AND ? UNION SELECT ", partner,
                                                 " FROM plans WHERE ", own, " = ? AND ", partner, " IS NOT NULL"}),
                                            {code, first, last, code}))
        out.push_back(row.text("code"));
    return out;
}

// ---- Web IDs ------------------------------------------------------------------------

bool has_missing_web_ids(DB& db, PersonKind kind) {
    // NULL and the empty string both count as missing, and LIMIT 1 ends the search at the first
    // such person.
    return conn_of(db)
        .query_one(sql({"SELECT 1 FROM ", person_table(kind).table, " WHERE web_id IS NULL OR web_id = '' LIMIT 1"}))
        .has_value();
}

// Only NULL is left out, so an empty web_id, which the other queries treat as missing, puts an
// empty string in the set.
std::set<std::string> taken_web_ids(DB& db, PersonKind kind) {
    std::set<std::string> out;
    for (const Row& row :
         conn_of(db).query(sql({"SELECT web_id FROM ", person_table(kind).table, " WHERE web_id IS NOT NULL"})))
        out.insert(row.text("web_id"));
    return out;
}

std::vector<std::int64_t> ids_without_web_id(DB& db, PersonKind kind) {
    std::vector<std::int64_t> out;
    for (const Row& row : conn_of(db).query(
             sql({"SELECT id FROM ", person_table(kind).table, " WHERE web_id IS NULL OR web_id = '' ORDER BY id"})))
        out.push_back(row.integer("id"));
    return out;
}

// The test for a missing ID is part of the UPDATE itself, so no other write can come between test
// and change. A person who already has an ID matches no row and keeps it.
void set_missing_web_id(DB& db, PersonKind kind, std::int64_t id, std::string_view web_id) {
    conn_of(db).execute(
        sql({"UPDATE ", person_table(kind).table, " SET web_id = ? WHERE id = ? AND (web_id IS NULL OR web_id = '')"}),
        {web_id, id});
}

// Afterwards taken_web_ids is empty for both kinds, and ids_without_web_id lists everyone.
void clear_web_ids(DB& db) {
    for (const PersonKind kind : PERSON_KINDS)
        conn_of(db).execute(sql({"UPDATE ", person_table(kind).table, " SET web_id = NULL"}));
}

}  // namespace talvo
