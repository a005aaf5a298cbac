/*
 * Reads code and name pairs by stepping a prepared statement directly instead of collecting rows
 * first. Each pair is copied into strings before the next step, because SQLite's column text lasts
 * only until then.
 */
#include "talvo/store/person_names.h"

#include "talvo/store/connection.h"
#include "talvo/store/db.h"

namespace talvo {

namespace {

std::vector<std::pair<std::string, std::string>> names(DB& db, const char* sql) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite::Statement& st = conn_of(db).prepare(sql);
    while (st.step()) out.emplace_back(st.column_view(0), st.column_view(1));
    st.reset();
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> user_names(DB& db) {
    return names(db, "SELECT code, name FROM users ORDER BY id");
}

std::vector<std::pair<std::string, std::string>> helper_names(DB& db) {
    return names(db, "SELECT code, name FROM helpers ORDER BY id");
}

}  // namespace talvo
