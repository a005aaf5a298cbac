// Start-up: read the command line, then hand off or open the database.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "talvo/cli.h"
#include "talvo/db.h"
#include "talvo/startup.h"

namespace {

int open_and_prepare(const talvo::cli::Options& opts) {
    try {
        std::optional<std::filesystem::path> path;
        if (opts.db) path = *opts.db;
        auto db = talvo::open_office_db(path);
        // The main window joins here once it exists.
        db->close();
        return 0;
    } catch (const talvo::sqlite::Error& e) {
        std::cerr << talvo::open_error_message(opts.db.value_or(""), e) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "Talvo: 起動できませんでした: " << e.what() << "\n";
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = talvo::cli::parse(args);
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    if (!parsed.options) return parsed.exit_code;
    const auto& opts = *parsed.options;
    if (opts.finish_update) return 0;  // the update swapper joins here
    if (opts.selftest) return 1;       // the self-test joins here
    return open_and_prepare(opts);
}
