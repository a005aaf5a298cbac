#pragma once
// The schedule editor's month calendar: weekday heading and 6 × 7 day buttons, each
// showing its day and the number of records on it.
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "talvo/rules/times.h"

class QPushButton;

namespace talvo::ui {

class ScheduleCalendar final : public QWidget {
    Q_OBJECT
public:
    explicit ScheduleCalendar(QWidget* parent);

    // Runs with the day of the pressed button.
    std::function<void(int day)> on_day;

    // Lays out a month: `holidays` are its days that are public holidays.
    void build(const MonthGrid& grid, const std::set<int>& holidays, const std::map<int, int>& counts);
    // Rewrites the text of every button that holds a day; colours stay.
    void set_counts(const std::map<int, int>& counts);
    // The button showing `day` in SELECT_BG, every other one in the button face; 0 highlights none.
    void highlight(int day);

    // Buttons row by row, Sunday first.
    QPushButton* button(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }
    QString background(int index) const { return backgrounds_.at(static_cast<std::size_t>(index)); }
    QString text_color(int index) const { return text_colors_.at(static_cast<std::size_t>(index)); }
    // The system's button face, the background of unselected days.
    const QString& face() const { return face_; }
    static constexpr int CELLS = 42;

private:
    void paint(int index, const QString& background);

    std::array<QPushButton*, CELLS> buttons_{};
    std::array<int, CELLS> days_{};  // the day each button selects; 0 outside the month
    std::array<QString, CELLS> text_colors_{};
    std::array<QString, CELLS> backgrounds_{};
    QString face_;
};

// "{d}\n{n}件" when the day has records, else "{d}".
QString day_button_text(int day, int count);

}  // namespace talvo::ui
