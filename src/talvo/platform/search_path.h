#pragma once
// A list of folders as PATH gives it, in the system's own characters and separator.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace talvo::platform::detail {

// Whether one of the listed folders holds a regular file named `name`; empty entries are skipped.
template <class Char>
bool some_folder_holds(const std::basic_string<Char>& folders, Char separator, const std::filesystem::path& name) {
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        const std::size_t end = std::min(folders.find(separator, begin), folders.size());
        std::error_code ec;
        if (end > begin && std::filesystem::is_regular_file(
                               std::filesystem::path(folders.substr(begin, end - begin)) / name, ec))
            return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace talvo::platform::detail
