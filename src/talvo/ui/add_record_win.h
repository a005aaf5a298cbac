#pragma once
// The small dialog over the schedule editor that adds one record by hand.
#include <QPointer>
#include <optional>

#include "talvo/ui/window.h"

class QComboBox;
class QPlainTextEdit;

namespace talvo::ui {

class FilterCombo;
class TimeCombo;

class AddRecordWin final : public Window {
    Q_OBJECT
public:
    // `day` preselects a day of that month; none starts at the 1st.
    // `editor` is the window that opened the dialog and gets the input back.
    AddRecordWin(App* app, QWidget* editor, int year, int month, std::optional<int> day);

    void add();
    // Closes and hands the input back to the editor.
    void destroy() override;

signals:
    // A record was written on `day` of the dialog's month; `overlaps` when it
    // collides with another record. Sent after the dialog has closed.
    void record_added(qint64 id, int day, bool overlaps);

private:
    QPointer<QWidget> editor_;
    int year_;
    int month_;
    QComboBox* day_;
    TimeCombo* start_;
    TimeCombo* end_;
    QComboBox* type_;
    FilterCombo* user_;
    FilterCombo* helper_;
    QPlainTextEdit* note_;
};

}  // namespace talvo::ui
