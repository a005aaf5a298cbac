#include "talvo/store/person_codes.h"

#include "talvo/support/text.h"

namespace talvo {

namespace {

// Decimal text plus one, as long as it needs to be.
std::string increment(std::string v) {
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return v;
        }
        *it = '0';
    }
    return "1" + v;
}

}  // namespace

std::string digit_value(std::string_view code) {
    const std::string v = text::ascii_digits(code);
    const auto nz = v.find_first_not_of('0');
    return nz == std::string::npos ? "0" : v.substr(nz);
}

bool CodeNumbering::Rank::operator<(const Rank& o) const {
    // Values have no leading zeros, so the shorter one is the smaller.
    if (value.size() != o.value.size()) return value.size() < o.value.size();
    if (value != o.value) return value < o.value;
    return width < o.width;
}

void CodeNumbering::see(std::string_view code) {
    if (!text::is_digits(code)) return;
    Rank r{digit_value(code), text::length(code)};
    if (!top_ || *top_ < r) top_ = std::move(r);
}

std::string CodeNumbering::next() {
    if (!top_) top_ = Rank{"0", 4};
    top_->value = increment(std::move(top_->value));
    const std::size_t len = top_->value.size();
    return len < top_->width ? std::string(top_->width - len, '0') + top_->value : top_->value;
}

}  // namespace talvo
