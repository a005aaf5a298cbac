#pragma once
// What the tests put in place of the system's opener; shared by every system's platform unit.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "talvo/platform/platform.h"

namespace talvo::platform::detail {

struct OpenerHook {
    std::optional<bool> handled;       // set when a test opener took the file: whether it started
    std::vector<std::string> program;  // a test program to run instead of the system's opener
};

OpenerHook opener_hook(const std::filesystem::path& file, const OpenDone& done);

}  // namespace talvo::platform::detail
