/*
 * Runs SQL against a SQLite file through owning objects and reports a failed SQLite call as an
 * Error. Connection::query, query_one and scalar share one path: prepare() takes a statement from
 * a cache keyed by SQL text, bind_all() fills it, step() moves it on, and the results are copied
 * out before reset() invalidates them. Savepoint and Transaction rely on the connection's
 * autocommit state and savepoint count, so nested units must end in reverse order of their start.
 * References from prepare() end with close().
 */
#include "talvo/support/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

#include "talvo/support/files.h"

namespace talvo::sqlite {

Error::Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

// Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xFF gives 5, SQLITE_BUSY.
bool Error::busy() const noexcept {
    const int primary = code_ & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---- Value -----------------------------------------------------------------

std::string Value::text() const {
    struct V {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            char buf[64];
            // The "!" makes SQLite write a decimal point, so 2.0 gives "2.0", not "2"; fifteen
            // significant digits turn 0.1 + 0.2 into "0.3".
            sqlite3_snprintf(sizeof buf, buf, "%!.15g", d);
            return buf;
        }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(V{}, v_);
}

std::optional<std::string> Value::opt_text() const {
    if (is_null()) return std::nullopt;
    return text();
}

// Text is read up to the first character that cannot continue the number, so "12abc" gives 12 and
// "abc" 0; a real is cut towards zero, 2.9 giving 2.
std::int64_t Value::integer() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v_)) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}

std::optional<std::int64_t> Value::opt_integer() const {
    if (is_null()) return std::nullopt;
    return integer();
}

double Value::real() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    if (const auto* s = std::get_if<std::string>(&v_)) return std::strtod(s->c_str(), nullptr);
    return 0.0;
}

// ---- Row -------------------------------------------------------------------

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value& Row::operator[](std::string_view column) const {
    const auto& n = *names_;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (n[i] == column) return values_[i];
    throw std::out_of_range("no column " + std::string(column));
}

bool Row::has(std::string_view column) const {
    return std::find(names_->begin(), names_->end(), column) != names_->end();
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Connection& conn, std::string_view sql) : conn_(conn) {
    const int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) conn.raise(rc);
    // Text of just blanks or a comment compiles without an error but yields no statement to step.
    if (!stmt_) throw Error(SQLITE_MISUSE, "empty statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLITE_TRANSIENT makes SQLite copy the text, so the Value may go away right after the call.
Statement& Statement::bind(int index, const Value& v) {
    int rc;
    const auto& var = v.variant();
    if (const auto* i = std::get_if<std::int64_t>(&var))
        rc = sqlite3_bind_int64(stmt_, index, *i);
    else if (const auto* d = std::get_if<double>(&var))
        rc = sqlite3_bind_double(stmt_, index, *d);
    else if (const auto* s = std::get_if<std::string>(&var))
        rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else
        rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) conn_.raise(rc);
    return *this;
}

Statement& Statement::bind_text_view(int index, std::string_view text) {
    // A null pointer would bind NULL; empty text stays text.
    const char* data = text.data() ? text.data() : "";
    const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) conn_.raise(rc);
    return *this;
}

Statement& Statement::bind_all(const Params& params) {
    // An unbound parameter would silently read as NULL, so the counts must match.
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_))
        throw Error(SQLITE_RANGE, "wrong number of parameters");
    for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i) + 1, params[i]);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The reset ends the failed run, so a cached statement does not stay active while the
    // exception travels; the error message survives it for raise().
    sqlite3_reset(stmt_);
    conn_.raise(rc);
}

// sqlite3_reset alone keeps the bound values, so they are cleared too and none reaches the next
// run.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::run() {
    while (step()) {
    }
    reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const { return sqlite3_column_name(stmt_, i); }
bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::string Statement::column_text(int i) const { return std::string(column_view(i)); }

std::string_view Statement::column_view(int i) const {
    // sqlite3_column_text comes first because it may convert the value, and sqlite3_column_bytes
    // must count the converted form. A null pointer, as for NULL, gives an empty view.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

Value Statement::column_value(int i) const {
    // The type is asked before any read, since reading as text may convert the value and leave its
    // type undefined. A BLOB takes the default branch and becomes text with the same bytes.
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(column_int(i)));
        case SQLITE_FLOAT:
            return Value(column_double(i));
        case SQLITE_NULL:
            return Value();
        default:
            return Value(column_text(i));
    }
}

// Built once and then shared, so 1000 rows hold one list of names, which outlives the statement as
// long as a row needs it.
std::shared_ptr<const std::vector<std::string>> Statement::names() {
    if (!names_) {
        auto n = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < column_count(); ++i) n->push_back(column_name(i));
        names_ = std::move(n);
    }
    return names_;
}

Row Statement::row() {
    std::vector<Value> values;
    const int n = column_count();
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(i));
    return Row(names(), std::move(values));
}

// ---- Connection ------------------------------------------------------------

Connection::Connection(const std::filesystem::path& path, Options options) {
    // Each connection is used by one thread only, so SQLite's own lock around every call (every
    // column of every row read) buys nothing.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(files::utf8_text(path).c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still gives a handle. Its message is copied before the close frees
        // it, and the close belongs here because a throwing constructor gets no destructor call.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, options.busy_timeout_ms);
}

Connection::~Connection() { close(); }

// The statements go first, since sqlite3_close_v2 keeps the connection alive until the last one is
// finalized.
void Connection::close() {
    if (!db_) return;
    cache_.clear();
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

// The message belongs to the latest SQLite call on this connection, so nothing may come between
// the failure and raise() that would overwrite it.
void Connection::raise(int rc) const { throw Error(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)); }

void Connection::execute(std::string_view sql, const Params& params) {
    Statement st(*this, sql);
    st.bind_all(params);
    while (st.step()) {
    }
}

// Stops at the first failing statement, while the effects of those before it stay unless an
// enclosing transaction is rolled back.
void Connection::execute_script(std::string_view sql) {
    const std::string s(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(rc, msg);
    }
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
    Statement& st = prepare(sql);
    st.bind_all(params);
    std::vector<Row> rows;
    while (st.step()) rows.push_back(st.row());
    st.reset();
    return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
    Statement& st = prepare(sql);
    st.bind_all(params);
    std::optional<Row> row;
    if (st.step()) row = st.row();
    st.reset();
    return row;
}

Value Connection::scalar(std::string_view sql, const Params& params) {
    Statement& st = prepare(sql);
    st.bind_all(params);
    Value v;
    // No row and a NULL in the first column both give a NULL Value.
    if (st.step()) v = st.column_value(0);
    st.reset();
    return v;
}

// Asking for the same text again resets the statement an earlier caller holds, even in the middle
// of its rows. The Statement is built before the map entry, so SQL that fails to compile is not
// cached.
Statement& Connection::prepare(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end())
        it = cache_.emplace(std::string(sql), std::make_unique<Statement>(*this, sql)).first;
    else
        it->second->reset();
    return *it->second;
}

void Connection::commit() {
    if (!sqlite3_get_autocommit(db_)) execute_script("COMMIT");
}

void Connection::rollback() {
    if (!sqlite3_get_autocommit(db_)) execute_script("ROLLBACK");
}

bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

std::vector<std::string> Connection::table_columns(std::string_view table) {
    std::vector<std::string> cols;
    for (const Row& r : query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {std::string(table)}))
        cols.push_back(r.text("name"));
    return cols;
}

// ---- Units of work ---------------------------------------------------------

Savepoint::Savepoint(Connection& conn) : conn_(conn), name_("talvo_unit_" + std::to_string(conn.savepoints_ + 1)) {
    // The first open savepoint is talvo_unit_1, one inside it talvo_unit_2. The count rises after
    // the statement succeeds, because a failed constructor has no destructor run to lower it.
    conn.execute_script("SAVEPOINT " + name_);
    ++conn.savepoints_;
}

// ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow.
Savepoint::~Savepoint() {
    if (done_) return;
    --conn_.savepoints_;
    try {
        // An error may already have ended the whole transaction; then there is nothing to undo.
        if (conn_.in_transaction()) conn_.execute_script("ROLLBACK TO " + name_ + "; RELEASE " + name_);
    } catch (...) {  // the error that left the scope is the one to report
    }
}

// RELEASE passes the work to the enclosing unit, which can still undo it; with no transaction
// around the savepoint it commits.
void Savepoint::commit() {
    --conn_.savepoints_;
    done_ = true;
    conn_.execute_script("RELEASE " + name_);
}

namespace {
const char* begin_statement(Behavior behavior) {
    switch (behavior) {
        case Behavior::Deferred:
            return "BEGIN DEFERRED";
        case Behavior::Exclusive:
            return "BEGIN EXCLUSIVE";
        case Behavior::Immediate:
            break;
    }
    return "BEGIN IMMEDIATE";
}
}  // namespace

Transaction::Transaction(Connection& conn, Behavior behavior) : conn_(conn) {
    if (conn.in_transaction())
        savepoint_.emplace(conn);
    else
        conn.execute_script(begin_statement(behavior));
}

Transaction::~Transaction() {
    if (done_ || savepoint_) return;  // a savepoint undoes itself
    try {
        conn_.rollback();
    } catch (...) {  // the error that left the scope is the one to report
    }
}

void Transaction::commit() {
    if (savepoint_)
        savepoint_->commit();
    else
        conn_.commit();
    // Set last, so that when COMMIT throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace talvo::sqlite
