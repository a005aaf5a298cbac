/*
 * Draws a month as weekday headings over a fixed set of 42 push buttons, made once in the
 * constructor and refilled by build() for each month. build() records in days_ which day a button
 * stands for, and a press hands that day to on_day. set_counts() and highlight() instead read the
 * day back from the button's own text, so they work on whatever month build() laid out last. Text
 * colours are kept apart from backgrounds, which lets a highlight change without losing the red of
 * Sundays and holidays.
 */
#include "talvo/ui/schedule_calendar.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "talvo/rules/times.h"
#include "talvo/ui/window.h"

namespace talvo::ui {

namespace {
constexpr char SUNDAY_FG[] = "#C00000";
constexpr char SATURDAY_FG[] = "#0040C0";
}  // namespace

// The day stays alone on the first line: set_counts() and highlight() cut the text at the line
// break to get it back. Day 12 with 3 records gives "12", a break, then "3件".
QString day_button_text(int day, int count) {
    return count > 0 ? QStringLiteral("%1\n%2件").arg(day).arg(count) : QString::number(day);
}

ScheduleCalendar::ScheduleCalendar(QWidget* parent) : QWidget(parent) {
    face_ = palette().color(QPalette::Button).name();
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(1);

    for (int c = 0; c < 7; ++c) {
        auto* head = new QLabel(qs(WEEKDAY_NAMES[static_cast<std::size_t>(c)]), this);
        head->setFont(FONT_B());
        head->setAlignment(Qt::AlignCenter);
        const char* color = c == 0 ? SUNDAY_FG : c == 6 ? SATURDAY_FG : "black";
        head->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(color)));
        grid->addWidget(head, 0, c);
    }

    const QFontMetrics fm(FONT());
    const QSize cell(fm.horizontalAdvance(QLatin1Char('0')) * 4 + 16, fm.lineSpacing() * 2 + 10);
    for (int i = 0; i < CELLS; ++i) {
        auto* b = new QPushButton(this);
        b->setFont(FONT());
        b->setFixedSize(cell);
        b->setEnabled(false);
        buttons_[static_cast<std::size_t>(i)] = b;
        text_colors_[static_cast<std::size_t>(i)] = QStringLiteral("black");
        grid->addWidget(b, 1 + i / 7, i % 7);
        // days_ is read at the press, not here, so this one connection serves each month that
        // build() lays out.
        connect(b, &QPushButton::clicked, this, [this, i] {
            const int day = days_[static_cast<std::size_t>(i)];
            if (day > 0 && on_day) run_guarded(this, [this, day] { on_day(day); });
        });
        paint(i, face_);
    }
}

// Takes the text colour from text_colors_, so a changed colour has to be stored there before the
// call.
void ScheduleCalendar::paint(int index, const QString& background) {
    const auto i = static_cast<std::size_t>(index);
    backgrounds_[i] = background;
    // A style sheet, so that the background shows under every widget style.
    buttons_[i]->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 2px groove #A0A0A0; }")
                                   .arg(background, text_colors_[i]));
}

void ScheduleCalendar::build(const MonthGrid& grid, const std::set<int>& holidays, const std::map<int, int>& counts) {
    for (int i = 0; i < CELLS; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const int col = i % 7;
        const int day = grid[static_cast<std::size_t>(i / 7)][static_cast<std::size_t>(col)];
        days_[k] = day;
        auto* b = buttons_[k];
        if (day == 0) {
            b->setText({});
            b->setEnabled(false);
            text_colors_[k] = QStringLiteral("black");
        } else {
            const auto it = counts.find(day);
            b->setText(day_button_text(day, it == counts.end() ? 0 : it->second));
            b->setEnabled(true);
            // Red is tested first: a holiday on a Saturday is red, not blue.
            const bool red = col == 0 || holidays.contains(day);
            text_colors_[k] = QLatin1String(red ? SUNDAY_FG : col == 6 ? SATURDAY_FG : "black");
        }
        paint(i, face_);
    }
}

void ScheduleCalendar::set_counts(const std::map<int, int>& counts) {
    for (auto* b : buttons_) {
        const QString t = b->text();
        if (t.isEmpty()) continue;
        const int day = t.section(QLatin1Char('\n'), 0, 0).toInt();
        const auto it = counts.find(day);
        b->setText(day_button_text(day, it == counts.end() ? 0 : it->second));
    }
}

void ScheduleCalendar::highlight(int day) {
    const QString first_line = QString::number(day);
    for (int i = 0; i < CELLS; ++i) {
        const QString t = buttons_[static_cast<std::size_t>(i)]->text();
        // The whole first line is compared, so day 1 does not also match 11 or 21.
        const bool chosen = day > 0 && !t.isEmpty() && t.section(QLatin1Char('\n'), 0, 0) == first_line;
        paint(i, chosen ? QString::fromLatin1(SELECT_BG) : face_);
    }
}

}  // namespace talvo::ui
