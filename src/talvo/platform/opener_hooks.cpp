/*
 * Keeps the tests' replacements for the system's opener behind one mutex. A test function, when
 * set, settles the opening by its answer; otherwise opener_hook returns a copy of the test
 * program, empty unless one was set.
 */
#include "talvo/platform/opener_hooks.h"

#include <functional>
#include <mutex>

namespace talvo::platform {

namespace {
std::mutex opener_mutex;
std::function<bool(const std::filesystem::path&)> test_opener;
std::vector<std::string> test_program;
}  // namespace

namespace detail {

OpenerHook opener_hook(const std::filesystem::path& file, const OpenDone& done) {
    std::lock_guard lock(opener_mutex);
    if (test_opener) {
        const bool started = test_opener(file);
        // A refused start never reaches done, as OpenDone promises.
        if (started && done) done(true);
        return {started, {}};
    }
    return {std::nullopt, test_program};
}

}  // namespace detail

void set_opener_for_tests(std::function<bool(const std::filesystem::path&)> opener) {
    std::lock_guard lock(opener_mutex);
    test_opener = std::move(opener);
}

void set_opener_program_for_tests(std::vector<std::string> program) {
    std::lock_guard lock(opener_mutex);
    test_program = std::move(program);
}

}  // namespace talvo::platform
