#pragma once
// The self-test of a build: tries every component on a throw-away database in a fresh
// temporary folder, without showing a window, and writes one result per step as JSON.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/support/errors.h"

namespace talvo {
class DB;
}

namespace talvo::selftest {

// A step found something other than it expected; the message says what.
class ExpectationFailed : public Error {
public:
    using Error::Error;
};

// Runs every step in order (the windows need a QApplication), writes the results to
// `result_file`, replacing it, and returns whether every step succeeded.
bool run(const std::filesystem::path& result_file);

namespace detail {

// Signs a test package with `signing_key`, writes it into `work`/plugins and loads that folder
// twice: verified with `verify_key` it must load, with `other_key` it must be refused.
std::string check_plugin_signatures(DB& db, const std::filesystem::path& work, std::string_view signing_key,
                                    std::string_view verify_key, std::string_view other_key);

// What the modules loaded into the process say about where the plugin runtime came from;
// a distributed build (`frozen`) must carry its own.
struct ModuleFacts {
    bool frozen = false;
    std::filesystem::path executable;
    std::filesystem::path bundle_dir;  // empty: not a distributed build
    std::vector<std::filesystem::path> modules;
    bool python_on_path = false;
    bool interpreter = true;  // false: a build without the plugin interpreter loads no Python DLL
};
nlohmann::ordered_json check_modules(const ModuleFacts& facts);

}  // namespace detail

}  // namespace talvo::selftest
