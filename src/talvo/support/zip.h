#pragma once
// A thin face of libzip for archives held in memory.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::zip {

// The library failed while writing an archive.
class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The members of `data` named in `names` that the archive holds, by name; none when
// `data` is not a ZIP archive (an empty buffer included) or a member cannot be read.
std::optional<std::map<std::string, std::string>> read_members(std::string_view data,
                                                               const std::vector<std::string>& names);

enum class Method { deflate, store };

// A ZIP archive of the members in the order given, each compressed with `method`.
std::string write_archive(const std::vector<std::pair<std::string, std::string>>& members,
                          Method method = Method::deflate);

}  // namespace talvo::zip
