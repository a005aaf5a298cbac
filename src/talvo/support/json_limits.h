#pragma once
// Limits on JSON that comes from outside, checked on the bytes before anything is parsed: the
// parser, copies and destruction of nlohmann's values recurse once per level of nesting, so a
// deep enough document ends the process.
#include <cstddef>
#include <string_view>

namespace talvo::json_limits {

// Far above any message the program or the web service writes (those nest a few levels).
inline constexpr std::size_t MAX_DEPTH = 512;

// Whether no array or object in `text` nests deeper than `limit` levels. Brackets inside strings
// do not count; text that is not JSON passes when its brackets stay within the limit, and the
// parser then refuses it.
bool nesting_within(std::string_view text, std::size_t limit = MAX_DEPTH);

}  // namespace talvo::json_limits
