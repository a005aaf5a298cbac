#pragma once
// Shared test fixtures: a temporary folder and a fresh database in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "talvo/db.h"

namespace talvo::testing {

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("talvo-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A fixture with a new, seeded database.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<DB>(dir / "talvo.db");
        db->seed_defaults();
    }
    DB& d() { return *db; }

    TempDir dir;
    std::unique_ptr<DB> db;
};

}  // namespace talvo::testing
