#pragma once
// Code → name of every service user or helper, read lean for month generation.
#include <string>
#include <utility>
#include <vector>

namespace talvo {

class DB;

// (code, name) of every person, in id order.
std::vector<std::pair<std::string, std::string>> user_names(DB& db);
std::vector<std::pair<std::string, std::string>> helper_names(DB& db);

}  // namespace talvo
