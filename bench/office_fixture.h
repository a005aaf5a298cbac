#pragma once
// An office-scale database for the benchmarks: 1,000 service users, 300 helpers,
// 15 plan rows per user and about a year of records.
#include <filesystem>

namespace talvo::bench {

struct OfficeSize {
    int users = 1000;
    int helpers = 300;
    int plans_per_user = 15;
    int record_months = 12;  // months of records generated from the plans, from 2026-01
};

// Builds the office database at `file` (replacing it) and returns the number of records.
long long build_office(const std::filesystem::path& file, const OfficeSize& size = {});

// An office database under `name` in bench_dir(), built on the first call for that name.
const std::filesystem::path& office_db(const char* name = "office.db", const OfficeSize& size = {});

// A temporary folder for one benchmark program, removed at exit.
std::filesystem::path bench_dir();

}  // namespace talvo::bench
