#pragma once
// Changes to the service type master.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvo {

class DB;

// Adds a service type (no id) or overwrites the one with `id`, and commits. The same
// name and category as another row is refused with an InvalidValueError; the same
// name under the other category is allowed. Returns true when a row was added.
bool save_service_type(DB& db, std::optional<std::int64_t> id, std::string_view name, std::string_view category);

// Deletes the service type and commits; plan rows and records keep its name as text.
void delete_service_type(DB& db, std::int64_t id);

// Service type name to the type number a record stores, as text: the 1-based position of the
// first type of that name, by id.
std::unordered_map<std::string, std::string> type_numbers(DB& db);

}  // namespace talvo
