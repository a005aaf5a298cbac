#pragma once
// A thin RAII face of the SQLite C API: bound parameters only, rows read by
// column name, and units of work (Transaction, Savepoint, ReadSnapshot).
//
// A statement run outside any unit of work commits on its own, as SQLite does. Work of
// several statements opens a Transaction; work that may run inside a caller's unit (the
// sync's guarded transaction, a plugin's write) becomes a savepoint of it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talvo::sqlite {

// A database error; passes through every layer unchanged.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message);
    int code() const noexcept { return code_; }
    bool busy() const noexcept;

private:
    int code_;
};

// One SQLite value: NULL, integer, real or text.
class Value {
public:
    using Variant = std::variant<std::monostate, std::int64_t, double, std::string>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(int v) : v_(static_cast<std::int64_t>(v)) {}
    Value(long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    template <typename T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    const Variant& variant() const { return v_; }

    // Text form as SQLite would give it; empty for NULL.
    std::string text() const;
    std::optional<std::string> opt_text() const;
    // Integer value; 0 for NULL; text is read as SQLite's CAST would.
    std::int64_t integer() const;
    std::optional<std::int64_t> opt_integer() const;
    double real() const;

    bool operator==(const Value&) const = default;

private:
    Variant v_;
};

using Params = std::vector<Value>;

// A result row; values are read by column name.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);

    const Value& operator[](std::string_view column) const;  // throws on an unknown name
    bool has(std::string_view column) const;
    const Value& at(std::size_t i) const { return values_.at(i); }
    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *names_; }
    const std::vector<Value>& values() const { return values_; }

    std::string text(std::string_view column) const { return (*this)[column].text(); }
    std::int64_t integer(std::string_view column) const { return (*this)[column].integer(); }

    bool operator==(const Row& o) const { return columns() == o.columns() && values_ == o.values_; }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

class Connection;

// A prepared statement. Cached statements are reset by the connection before reuse.
class Statement {
public:
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const Value& v);  // 1-based
    // Text bound without a copy: it must stay unchanged until the statement is reset (bulk
    // inserts bind every field of every row).
    Statement& bind_text_view(int index, std::string_view text);
    Statement& bind_all(const Params& params);
    // Runs one step; true while a row is ready.
    bool step();
    void reset();
    // Runs a write to its end and readies the statement for its next row.
    void run();

    int column_count() const;
    std::string column_name(int i) const;
    bool column_is_null(int i) const;
    std::string column_text(int i) const;
    // The text of a column without a copy; valid until the next step or reset.
    std::string_view column_view(int i) const;
    std::int64_t column_int(int i) const;
    double column_double(int i) const;
    Value column_value(int i) const;
    // The current row with every column, read by name.
    Row row();
    std::shared_ptr<const std::vector<std::string>> names();

private:
    Connection& conn_;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<const std::vector<std::string>> names_;
};

class Connection {
public:
    struct Options {
        int busy_timeout_ms = 5000;
        bool create = true;
    };
    Connection(const std::filesystem::path& path, Options options);
    explicit Connection(const std::filesystem::path& path) : Connection(path, Options{}) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement.
    void execute(std::string_view sql, const Params& params = {});
    // Runs one or more statements without parameters.
    void execute_script(std::string_view sql);
    std::vector<Row> query(std::string_view sql, const Params& params = {});
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});
    // First column of the first row, or NULL.
    Value scalar(std::string_view sql, const Params& params = {});
    // A statement kept for reuse, reset and ready for binding.
    Statement& prepare(std::string_view sql);

    // Ends whatever transaction is open; no effect when none is.
    void commit();
    void rollback();
    bool in_transaction() const;
    std::int64_t last_insert_rowid() const;
    int changes() const;
    // Names of a table's columns in order.
    std::vector<std::string> table_columns(std::string_view table);
    void close();
    bool is_open() const { return db_ != nullptr; }

    sqlite3* handle() const { return db_; }
    [[noreturn]] void raise(int rc) const;

private:
    friend class Savepoint;

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
    int savepoints_ = 0;  // open savepoints, for their names
};

// How a transaction takes its locks. Deferred: the first read takes a snapshot and the first
// write the write lock. Immediate: the write lock at once, waiting through the busy timeout while
// another connection writes, instead of failing later on a stale snapshot. Exclusive: also keeps
// readers of other connections out.
enum class Behavior { Deferred, Immediate, Exclusive };

// A savepoint in the open transaction: commit() releases its work into the enclosing unit; a
// scope left any other way (an error) undoes this part only.
class Savepoint {
public:
    explicit Savepoint(Connection& conn);
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();
    void commit();

private:
    Connection& conn_;
    std::string name_;
    bool done_ = false;
};

// One unit of work, begun by the constructor with the given behaviour; commit() commits and a
// scope left any other way (an error) rolls back. Begun while a transaction is open, it is a
// Savepoint of it instead, so that work the caller has not committed yet is never committed
// from below; the enclosing transaction's behaviour then holds.
class Transaction {
public:
    explicit Transaction(Connection& conn, Behavior behavior = Behavior::Immediate);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();
    bool nested() const { return savepoint_.has_value(); }

private:
    Connection& conn_;
    std::optional<Savepoint> savepoint_;
    bool done_ = false;
};

// One state of the file for several reads, which another connection may otherwise change between
// two statements: a deferred transaction that is never committed (inside an open one, a
// savepoint, as any Transaction).
class ReadSnapshot {
public:
    explicit ReadSnapshot(Connection& conn) : tx_(conn, Behavior::Deferred) {}

private:
    Transaction tx_;
};

}  // namespace talvo::sqlite
