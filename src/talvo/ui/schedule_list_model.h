#pragma once
// The schedule editor's list: a table model over the shown records (a busy month
// has thousands, so rows are rendered on demand) and the view that shows it like
// every other list of the program.
#include <QAbstractTableModel>
#include <QTreeView>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvo/rules/month_queries.h"

namespace talvo::ui {

class ScheduleListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Row {
        ListedRecord record;
        std::string reason;  // empty when the record has no problem
    };

    // Headings and pixel widths of the columns.
    static const std::vector<QString>& headings();
    static const std::vector<int>& widths();

    explicit ScheduleListModel(QObject* parent);

    void set_rows(std::vector<Row> rows);
    const Row& row(int i) const { return rows_.at(static_cast<std::size_t>(i)); }
    std::optional<int> row_of(std::int64_t id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The text a cell shows.
    QString cell(int row, int column) const;

private:
    std::vector<Row> rows_;
    std::unordered_map<std::int64_t, int> index_of_;
};

// A list view with headings only, 26-pixel rows, centred fixed columns of 70 pixels or
// less and left-aligned columns above that which share any extra width.
class ScheduleList final : public QTreeView {
    Q_OBJECT
public:
    ScheduleList(QWidget* parent, ScheduleListModel* model, int visible_rows);

    // Keys (record ids) of the selected rows, in list order.
    std::vector<std::int64_t> selected_ids() const;
    // Selects exactly that row and scrolls it into view.
    void select_only(int row);

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    ScheduleListModel* model_;
    int rows_;
};

}  // namespace talvo::ui
