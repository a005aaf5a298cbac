#pragma once
// The numbering of person codes: the codes the program hands out are digits only, one more than
// the greatest digit code, zero-padded to that code's width. Codes of another form are left alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// Numeric value of a digit code (ASCII or full-width digits) without leading zeros; "0" for all zeros.
std::string digit_value(std::string_view code);

// Hands out codes after the greatest digit code seen; the greater of two equal values is the longer text.
class CodeNumbering {
public:
    // Takes a code into account; codes that are not all digits do not count.
    void see(std::string_view code);
    // The next free code ("0001" when no digit code was seen); it counts as seen.
    std::string next();

private:
    struct Rank {
        std::string value;  // digits without leading zeros
        std::size_t width = 0;
        bool operator<(const Rank& o) const;
    };
    std::optional<Rank> top_;
};

}  // namespace talvo
