#pragma once
// The schedule editor: a month's calendar with its day counts, the records of a day
// or of the whole month with their problems, a form that changes one record,
// deletion, the add-record dialog and an undo of the latest changes.
#include <cstdint>
#include <optional>
#include <string>

#include "talvo/rules/records.h"
#include "talvo/ui/schedule_undo.h"
#include "talvo/ui/widgets.h"
#include "talvo/ui/window.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace talvo::ui {

class FilterCombo;
class ScheduleCalendar;
class ScheduleList;
class ScheduleListModel;
class TimeCombo;

class ScheduleEditWin final : public Window {
    Q_OBJECT
public:
    explicit ScheduleEditWin(App* app);

    // What the add-record dialog and the main window call.
    void refresh();
    void select_day(int day);
    void focus_record(std::int64_t id);
    void update_counts();
    void push_undo(std::string label, Snapshot snapshot);

    // The window's own actions.
    void build_calendar();             // 表示
    void run_check(bool from_button);  // チェック
    void apply_change();               // 変更する
    void delete_selected();
    void undo();
    void open_add();
    // A record the add-record dialog wrote: undoable, shown and selected.
    void record_added(std::int64_t id, int day, bool overlaps);

    // The month in the pickers as they stand now.
    int year() const;
    int month() const;

    struct Day {
        int year, month, day;
    };
    const std::optional<Day>& selected_day() const { return selected_; }
    bool check_mode() const { return check_mode_; }
    const UndoStack& undo_stack() const { return undo_; }

    // The parts a test or the self-test drives.
    YearMonthPickers& pickers() { return pickers_; }
    ScheduleCalendar* calendar() const { return calendar_; }
    ScheduleList* list() const { return list_; }
    ScheduleListModel* model() const { return model_; }
    QLabel* day_label() const { return day_label_; }
    QLabel* banner() const { return banner_; }
    QCheckBox* whole_month() const { return whole_month_; }
    FilterCombo* helper_filter() const { return helper_filter_; }
    FilterCombo* user_filter() const { return user_filter_; }
    QPushButton* undo_button() const { return undo_button_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* build_left();
    QWidget* build_centre();
    QWidget* build_form();
    // `checked`: the problems of the picked month when a check has just found them.
    void fill_list(const std::vector<Problem>* checked = nullptr);
    void update_banner(int year, int month);
    void clear_form();
    void load_selected();
    void update_undo_button();

    YearMonthPickers pickers_;
    ScheduleCalendar* calendar_ = nullptr;
    QLabel* day_label_ = nullptr;
    QLabel* banner_ = nullptr;
    FilterCombo* helper_filter_ = nullptr;
    FilterCombo* user_filter_ = nullptr;
    QCheckBox* whole_month_ = nullptr;
    ScheduleListModel* model_ = nullptr;
    ScheduleList* list_ = nullptr;
    QComboBox* day_ = nullptr;
    TimeCombo* start_ = nullptr;
    TimeCombo* end_ = nullptr;
    QComboBox* type_ = nullptr;
    FilterCombo* user_ = nullptr;
    FilterCombo* helper_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QPushButton* undo_button_ = nullptr;

    std::optional<Day> selected_;
    bool check_mode_ = false;
    UndoStack undo_;
};

}  // namespace talvo::ui
