/*
 * Checks a path against the database file and three names derived from it, comparing file identity
 * first and resolved paths second, without opening a file.
 */
#include "talvo/store/db_files.h"

#include <array>
#include <string>
#include <system_error>

namespace talvo {

namespace {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;  // hard links and symbolic links too
    // A companion that is absent from disk has no identity to compare, so the resolved paths
    // decide; weakly_canonical accepts a missing tail.
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) return false;
    const auto cb = std::filesystem::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

}  // namespace

bool is_database_file(const std::filesystem::path& db_file, const std::filesystem::path& candidate) {
    if (db_file.empty() || candidate.empty()) return false;
    const auto beside = [&](const char* suffix) {
        auto p = db_file;
        return p += suffix;
    };
    const std::array<std::filesystem::path, 4> files = {db_file, beside("-wal"), beside("-shm"), beside("-journal")};
    for (const auto& f : files)
        if (same_file(f, candidate)) return true;
    return false;
}

}  // namespace talvo
