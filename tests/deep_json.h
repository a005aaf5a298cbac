#pragma once
// JSON text nested far deeper than any real message, built as text: building it as a value
// would recurse as deeply as the readers under test.
#include <cstddef>
#include <string>

namespace talvo::testing {

// The depth that ended every reader before they limited nesting.
inline constexpr std::size_t HOSTILE_DEPTH = 100'000;

// Arrays nested `depth` deep; with `open_only`, never closed.
inline std::string nested_arrays(std::size_t depth = HOSTILE_DEPTH, bool open_only = false) {
    return std::string(depth, '[') + (open_only ? std::string() : std::string(depth, ']'));
}

}  // namespace talvo::testing
