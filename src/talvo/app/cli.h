#pragma once
// The command line: options, help text and errors.
#include <optional>
#include <string>
#include <vector>

namespace talvo::cli {

struct Options {
    std::optional<std::string> db;
    std::optional<std::string> selftest;
    std::optional<std::string> finish_update;
};

// The outcome of reading the arguments: options to run with, or text to print and a status to exit with.
struct Parsed {
    std::optional<Options> options;
    std::string out;  // for standard output (help)
    std::string err;  // for standard error (usage and error)
    int exit_code = 0;
};

Parsed parse(const std::vector<std::string>& args, const std::string& prog = "talvo");
std::string usage(const std::string& prog);
std::string help(const std::string& prog);

}  // namespace talvo::cli
