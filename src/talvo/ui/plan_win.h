#pragma once
// The plan window: one service user's weekly plan at a time, registered in bulk
// (checked weeks × checked weekdays), changed row by row and deleted.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/ui/window.h"

class QCheckBox;
class QComboBox;
class QLayout;

namespace talvo {
class DB;
}

namespace talvo::ui {

class FilterCombo;
struct FilterItem;
class TimeCombo;
class TreeList;

class PlanWin final : public Window {
    Q_OBJECT
public:
    explicit PlanWin(App* app);

    // Shows the plan of the service user in the top selector.
    void show_plan();
    void register_plans();
    void change_plan();
    void delete_plans();
    // Closes the window with a warning when a master it needs is still empty.
    void check_ready();

    // The service user whose rows the list shows; none before the first show.
    const std::optional<std::string>& shown_user() const { return shown_user_; }

private:
    // The parts of the window, top to bottom.
    QLayout* build_user_row();
    QWidget* build_bulk_frame(const std::vector<FilterItem>& helper_items);
    QWidget* build_list();
    QWidget* build_edit_frame(const std::vector<FilterItem>& helper_items);

    void show_user(const std::string& code);
    void load_selected();
    std::vector<std::int64_t> selected_ids() const;

    std::vector<std::string> type_names_;
    std::optional<std::string> shown_user_;

    FilterCombo* user_;
    std::array<QCheckBox*, 5> weeks_{};
    std::array<QCheckBox*, 7> days_{};
    QComboBox* type_;
    TimeCombo* start_;
    TimeCombo* end_;
    FilterCombo* helper_;
    TreeList* tree_;
    QComboBox* edit_week_;
    QComboBox* edit_day_;
    QComboBox* edit_type_;
    TimeCombo* edit_start_;
    TimeCombo* edit_end_;
    FilterCombo* edit_helper_;
};

}  // namespace talvo::ui
