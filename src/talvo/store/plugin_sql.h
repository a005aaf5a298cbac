#pragma once
// Plugin code's own SQL on the office's connection. The plugin host decides what plugin code may
// do; this runs each statement under that decision.
#include <functional>
#include <string_view>

#include "talvo/support/sqlite.h"

namespace talvo {

class DB;

namespace plugin_sql {

// An SQLite authorizer (see sqlite3_set_authorizer): `check` answers SQLITE_OK or SQLITE_DENY for
// each action of a statement, given `data`.
struct Authorizer {
    int (*check)(void* data, int action, const char* arg1, const char* arg2, const char* database,
                 const char* trigger) = nullptr;
    void* data = nullptr;
};

// Runs one statement with bound values under `authorizer` and hands each result row to `row`. The
// statement is prepared afresh (never a cached one) and stepped with the authorizer in place, since
// SQLite may prepare it again while stepping. A write is one unit of work begun and committed here,
// outside the authorizer, which may then refuse every transaction statement of plugin code; an
// error rolls it back.
void run(DB& db, std::string_view sql, const sqlite::Params& params, const Authorizer& authorizer, bool write,
         const std::function<void(const sqlite::Row&)>& row);

}  // namespace plugin_sql

}  // namespace talvo
