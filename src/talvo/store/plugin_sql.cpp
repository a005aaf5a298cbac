/*
 * Runs one SQL statement of plugin code with the caller's authorizer set on the shared connection,
 * handing over each result row while the statement is still being stepped.
 */
#include "talvo/store/plugin_sql.h"

#include <sqlite3.h>

#include <optional>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"

namespace talvo::plugin_sql {
namespace {

// The authorizer in place for one statement's life.
class Authorized {
public:
    Authorized(sqlite::Connection& conn, const Authorizer& a) : conn_(conn) {
        sqlite3_set_authorizer(conn_.handle(), a.check, a.data);
    }
    // A connection has one authorizer slot, and a null callback empties it.
    ~Authorized() { sqlite3_set_authorizer(conn_.handle(), nullptr, nullptr); }
    Authorized(const Authorized&) = delete;
    Authorized& operator=(const Authorized&) = delete;

private:
    sqlite::Connection& conn_;
};

}  // namespace

void run(DB& db, std::string_view sql, const sqlite::Params& params, const Authorizer& authorizer, bool write,
         const std::function<void(const sqlite::Row&)>& row) {
    auto& conn = conn_of(db);
    std::optional<sqlite::Transaction> unit;
    if (write) unit.emplace(conn);
    {
        // Declared before the statement, so the statement is destroyed first, then the authorizer
        // removed, both before the commit.
        Authorized guard(conn, authorizer);
        sqlite::Statement st(conn, sql);
        st.bind_all(params);
        while (st.step()) row(st.row());
    }
    if (unit) unit->commit();
}

}  // namespace talvo::plugin_sql
