/*
 * One pass over the bytes with a depth counter and an in-string flag, so the check itself needs no
 * recursion however deep the text nests.
 */
#include "talvo/support/json_limits.h"

namespace talvo::json_limits {

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // With limit 2, "[[" passes and the third "[" makes depth 3, ending the scan
                // there.
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                // A stray closer stays at zero; the unsigned count would wrap, and "]][" would
                // count as too deep.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace talvo::json_limits
