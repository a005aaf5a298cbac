#include "talvo/store/service_types.h"

#include <string>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"

namespace talvo {

bool save_service_type(DB& db, std::optional<std::int64_t> id, std::string_view name, std::string_view category) {
    sqlite::Transaction tx(conn_of(db));  // no other connection adds the same pair between the check and the write
    // Ids start at 1, so -1 stands for "no row" when adding.
    const auto same = conn_of(db)
                          .scalar("SELECT COUNT(*) FROM service_types WHERE name = ? AND category = ? AND id <> ?",
                                  {std::string(name), std::string(category), id.value_or(-1)})
                          .integer();
    if (same > 0) throw InvalidValueError("同じ種別・区分の組み合わせが既に登録されています");
    if (id)
        conn_of(db).execute("UPDATE service_types SET name = ?, category = ? WHERE id = ?",
                            {std::string(name), std::string(category), *id});
    else
        conn_of(db).execute("INSERT INTO service_types (name, category) VALUES (?, ?)",
                            {std::string(name), std::string(category)});
    tx.commit();
    return !id;
}

void delete_service_type(DB& db, std::int64_t id) {
    sqlite::Transaction tx(conn_of(db));
    conn_of(db).execute("DELETE FROM service_types WHERE id = ?", {id});
    tx.commit();
}

std::unordered_map<std::string, std::string> type_numbers(DB& db) {
    std::unordered_map<std::string, std::string> out;
    int n = 0;
    for (const auto& t : db.service_types()) out.emplace(t.name, std::to_string(++n));  // the first of a name counts
    return out;
}

}  // namespace talvo
