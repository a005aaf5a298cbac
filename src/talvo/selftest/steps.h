#pragma once
// The self-test's steps and what they share; each returns its detail or throws.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "talvo/store/db.h"

namespace talvo::selftest {

// The persons the steps store and look for again.
inline constexpr char HELPER_NAME[] = "中村　早紀";
inline constexpr char USER_NAME[] = "田中　健一";
// The month the steps plan, generate and print.
inline constexpr int YEAR = 2026;
inline constexpr int MONTH = 12;

struct Context {
    std::filesystem::path work;
    // Opened by the first step; the later steps fail on their own without it.
    std::unique_ptr<DB> db;
    DB& database();
};

using Detail = nlohmann::ordered_json;

Detail database_step(Context& ctx);
Detail plans_step(Context& ctx);
Detail excel_step(Context& ctx);
Detail print_step(Context& ctx);
Detail roster_step(Context& ctx);
Detail export_step(Context& ctx);
Detail sync_step(Context& ctx);
Detail plugin_step(Context& ctx);
Detail windows_step(Context& ctx);
Detail modules_step(Context& ctx);

// Raises ExpectationFailed with `failure` unless `condition` holds.
void expect(bool condition, std::string_view failure);

}  // namespace talvo::selftest
