#pragma once
// A thin face of libzip for archives held in memory.
#include <cstdint>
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

// The most bytes read_members inflates, per member and for all the members read together.
// The defaults suit archives the program wrote itself; outside archives pass their own.
struct Limits {
    std::uint64_t member = std::uint64_t{64} << 20;
    std::uint64_t total = std::uint64_t{256} << 20;
    // Opening an archive costs memory per entry of its directory, members not read included.
    std::uint64_t entries = 0xFFFF;
};

// The members of `data` named in `names` that the archive holds, by name, read in the order
// of `names`; none when `data` is not a ZIP archive (an empty buffer included), a member
// cannot be read, or a member declares or inflates to more than `limits` allow. The
// declared sizes (and the number of entries) are checked before anything is inflated, and inflating stops at the
// declared size: a header's size is never trusted for an allocation.
std::optional<std::map<std::string, std::string>> read_members(std::string_view data,
                                                               const std::vector<std::string>& names,
                                                               const Limits& limits = {});

enum class Method { deflate, store };

// A ZIP archive of the members in the order given, each compressed with `method`.
std::string write_archive(const std::vector<std::pair<std::string, std::string>>& members,
                          Method method = Method::deflate);

}  // namespace talvo::zip
