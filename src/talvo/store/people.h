#pragma once
// Service users and helpers: which table holds each kind, how plans and records name its people,
// and the writes and reads of people that the operations of DB do not cover.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

class DB;

enum class PersonKind { User, Helper };
inline constexpr PersonKind PERSON_KINDS[] = {PersonKind::User, PersonKind::Helper};

struct Person {
    std::int64_t id = 0;
    std::string code;
    std::string name;
    std::string kana;
    std::optional<std::string> updated_at;
    std::optional<std::string> web_id;
};

// The table of a kind and the columns by which plans and records name its people.
struct PersonTable {
    std::string_view table;
    std::string_view code_column;
    std::string_view name_column;
    std::string_view word;  // 利用者 or ヘルパー, as messages name the kind
};
const PersonTable& person_table(PersonKind kind);

// The kind whose table is "users" or "helpers"; nothing for any other name.
std::optional<PersonKind> find_person_kind(std::string_view table);
// The same, failing with an invalid-value error for any other name.
PersonKind person_kind(std::string_view table);

// Writes of a list of people (the CSV import) inside the caller's transaction.
// A known person's name and kana; plans and records that carry the person take a changed name.
void update_person_names(DB& db, PersonKind kind, const Person& before, std::string_view name, std::string_view kana,
                         std::string_view now);
void insert_person(DB& db, PersonKind kind, std::int64_t id, std::string_view code, std::string_view name,
                   std::string_view kana, std::string_view now);

// The codes of the other kind that meet a person: in records dated first..last and in any plan row.
std::vector<std::string> partner_codes(DB& db, PersonKind kind, std::string_view code, std::string_view first,
                                       std::string_view last);

// Web IDs.
bool has_missing_web_ids(DB& db, PersonKind kind);
std::set<std::string> taken_web_ids(DB& db, PersonKind kind);
// The system IDs of the people without a web ID, in table order.
std::vector<std::int64_t> ids_without_web_id(DB& db, PersonKind kind);
// Gives the person the web ID unless one was given meanwhile.
void set_missing_web_id(DB& db, PersonKind kind, std::int64_t id, std::string_view web_id);
void clear_web_ids(DB& db);

}  // namespace talvo
