#pragma once
// Statement text built from a table's or column's name; the store's own names only, never a caller's value.
#include <initializer_list>
#include <string>
#include <string_view>

namespace talvo::detail {

inline std::string sql(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

}  // namespace talvo::detail
