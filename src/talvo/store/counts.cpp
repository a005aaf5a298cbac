#include "talvo/store/counts.h"

#include "talvo/store/db.h"
#include "talvo/support/errors.h"

namespace talvo {

namespace {

long long count(DB& db, const char* table) {
    // Table names come from the fixed lists of this file only.
    return db.conn.scalar(std::string("SELECT COUNT(*) FROM ") + table).integer();
}

const char* people_table(std::string_view table) {
    if (table == "users") return "users";
    if (table == "helpers") return "helpers";
    throw InvalidValueError("人の表は users か helpers です: " + std::string(table));
}

}  // namespace

std::map<std::string, long long> progress_counts(DB& db, std::string_view from_date) {
    std::map<std::string, long long> out;
    for (const char* table : {"helpers", "users", "plans"}) out[table] = count(db, table);
    out["records"] = db.conn.scalar("SELECT COUNT(*) FROM records WHERE date >= ?", {std::string(from_date)}).integer();
    return out;
}

std::vector<std::string> missing_masters(DB& db) {
    std::vector<std::string> missing;
    if (count(db, "users") == 0) missing.emplace_back("利用者マスタ");
    if (count(db, "helpers") == 0) missing.emplace_back("ヘルパーマスタ");
    return missing;
}

std::optional<Person> person_by_id(DB& db, std::string_view table, std::int64_t id) {
    const auto row = db.conn.query_one(
        std::string("SELECT id, code, name, kana FROM ") + people_table(table) + " WHERE id = ?", {id});
    if (!row) return std::nullopt;
    Person p;
    p.id = row->integer("id");
    p.code = row->text("code");
    p.name = row->text("name");
    p.kana = row->text("kana");
    return p;
}

std::set<std::string> planned_user_codes(DB& db) {
    std::set<std::string> codes;
    for (const auto& r : db.conn.query("SELECT DISTINCT user_code FROM plans")) codes.insert(r.text("user_code"));
    return codes;
}

}  // namespace talvo
