#pragma once
// The schedule creation window: makes a month's records from the weekly plans, for
// every service user or only for chosen ones, and shows the add-ons' month warnings.
#include <string>
#include <vector>

#include "talvo/ui/widgets.h"
#include "talvo/ui/window.h"

class QListWidget;
class QRadioButton;

namespace talvo::ui {

class ScheduleCreateWin final : public Window {
    Q_OBJECT
public:
    explicit ScheduleCreateWin(App* app);

    void create();

    // The codes of the listed service users, parallel to the list's names.
    const std::vector<std::string>& listed_codes() const { return codes_; }

private:
    void show_month_warnings(int year, int month);

    YearMonthPickers month_;
    QRadioButton* all_;
    QRadioButton* chosen_;
    QListWidget* list_;
    std::vector<std::string> codes_;
};

}  // namespace talvo::ui
