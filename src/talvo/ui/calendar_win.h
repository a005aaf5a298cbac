#pragma once
// The calendar window: pick a month and any of its service users or helpers, then
// print their calendars through the browser or save them as one workbook.
#include "talvo/outputs/excel_out.h"
#include "talvo/ui/widgets.h"
#include "talvo/ui/window.h"

class QListWidget;

namespace talvo::ui {

class CalendarWin final : public Window {
    Q_OBJECT
public:
    enum class How { print, save };

    explicit CalendarWin(App* app);

    // Shows the people of the month in the pickers.
    void load();
    void make(CalendarKind kind, How how);

    YearMonthPickers& pickers() { return pickers_; }
    QListWidget* list(CalendarKind kind) const { return kind == CalendarKind::user ? users_ : helpers_; }

private:
    QWidget* build_column(CalendarKind kind);

    YearMonthPickers pickers_;
    QListWidget* users_ = nullptr;
    QListWidget* helpers_ = nullptr;
};

}  // namespace talvo::ui
