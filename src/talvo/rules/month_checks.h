#pragma once
// Where the month warnings of the add-ons come from. The plugin manager is one;
// tests use a fake. No source means no warnings.
#include <string>
#include <vector>

namespace talvo {

class MonthWarnings {
public:
    virtual ~MonthWarnings() = default;
    // Warnings for the records now saved in that month, in the order the checks give them.
    virtual std::vector<std::string> month_warnings(int year, int month) = 0;
};

}  // namespace talvo
