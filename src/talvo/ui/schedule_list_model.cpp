/*
 * Shows schedule records as a flat table whose rows carry a record and the reason for its problem,
 * if there is one. A caller hands over the full set through set_rows, which also maps record ids
 * to row numbers; the view then asks the model for text, colour and alignment as it draws.
 * Selection travels as record ids: selected_ids turns rows into ids, and row_of with select_only
 * leads back from an id to a row. Headings, widths and the cases in cell share one column order,
 * so a new or moved column must change in all three.
 */
#include "talvo/ui/schedule_list_model.h"

#include <QColor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>
#include <algorithm>
#include <numeric>

#include "talvo/rules/month_queries.h"
#include "talvo/ui/widgets.h"
#include "talvo/ui/window.h"

namespace talvo::ui {

const std::vector<QString>& ScheduleListModel::headings() {
    static const std::vector<QString> h = {QStringLiteral("日"),   QStringLiteral("開始"),   QStringLiteral("終了"),
                                           QStringLiteral("種別"), QStringLiteral("利用者"), QStringLiteral("ヘルパー"),
                                           QStringLiteral("備考"), QStringLiteral("注意")};
    return h;
}

// Widths do more than size the columns: data centres a column of 70 or less and left-aligns a
// wider one. The last width is measured from the font at the first call and then kept, so that
// call needs a running Qt GUI application.
const std::vector<int>& ScheduleListModel::widths() {
    // The reasons column holds the longest reason on one line, with the cell's margins.
    static const std::vector<int> w = {
        40,  60,
        60,  60,
        130, 130,
        220, std::max(110, QFontMetrics(FONT()).horizontalAdvance(QStringLiteral("ヘルパー重複・利用者重複")) + 16)};
    return w;
}

ScheduleListModel::ScheduleListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Resetting the model makes attached views drop their selection and current row, so a caller that
// wants to keep them must note the ids first and look them up again with row_of.
void ScheduleListModel::set_rows(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    index_of_.clear();
    index_of_.reserve(rows_.size());
    // Row numbers in the map hold only until the next set_rows. If an id occurs twice, emplace
    // keeps the first row.
    for (std::size_t i = 0; i < rows_.size(); ++i) index_of_.emplace(rows_[i].record.id, static_cast<int>(i));
    endResetModel();
}

std::optional<int> ScheduleListModel::row_of(std::int64_t id) const {
    const auto it = index_of_.find(id);
    if (it == index_of_.end()) return std::nullopt;
    return it->second;
}

int ScheduleListModel::rowCount(const QModelIndex& parent) const {
    // Rows have no children; without the zero for a valid parent, the tree view would find the
    // whole table again under each row.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ScheduleListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headings().size());
}

QString ScheduleListModel::cell(int row, int column) const {
    const Row& r = rows_.at(static_cast<std::size_t>(row));
    const ListedRecord& rec = r.record;
    switch (column) {
        // For example, "2024-05-07" gives "07" and shows as 7; a text under ten characters shows
        // unchanged.
        case 0:
            // Dates are yyyy-mm-dd; the day shows as a plain number.
            return rec.date.size() >= 10 ? QString::number(qs(rec.date).mid(8, 2).toInt()) : qs(rec.date);
        case 1:
            return qs(rec.start);
        case 2:
            return qs(rec.end);
        case 3:
            return qs(rec.service_type);
        case 4:
            return qs(rec.user_name);
        case 5:
            return qs(rec.helper_name);
        case 6:
            return qs(one_line_note(rec.note));
        case 7:
            return qs(r.reason);
        default:
            return {};
    }
}

QVariant ScheduleListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int c = index.column();
    switch (role) {
        case Qt::DisplayRole:
            return cell(index.row(), c);
        case Qt::BackgroundRole:
            // The reason belongs to the row, so the colour fills all its cells, not just the
            // reasons column.
            if (!rows_[static_cast<std::size_t>(index.row())].reason.empty()) return QColor(QLatin1String(OVERLAP_BG));
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(widths().at(static_cast<std::size_t>(c)) > 70
                                           ? Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter)
                                           : Qt::Alignment(Qt::AlignCenter));
        case Qt::SizeHintRole:
            return QSize(widths().at(static_cast<std::size_t>(c)), ROW_HEIGHT);
        default:
            return {};
    }
}

QVariant ScheduleListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) return headings()[static_cast<std::size_t>(section)];
    return {};
}

// ---- View ---------------------------------------------------------------------------

ScheduleList::ScheduleList(QWidget* parent, ScheduleListModel* model, int visible_rows)
    : QTreeView(parent), model_(model), rows_(visible_rows) {
    setModel(model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);  // the view then asks one row for its height, not thousands
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Extra width is shared out in resizeEvent, so the header must not give it to the last column.
    header()->setStretchLastSection(false);
    header()->setDefaultAlignment(Qt::AlignCenter);
    header()->setSectionsMovable(false);
    set_column_widths(this, ScheduleListModel::widths());
}

// The selection model promises no order for its rows, hence the sort: rows picked as 5, 2, 9
// return the ids of 2, 5, 9.
std::vector<std::int64_t> ScheduleList::selected_ids() const {
    std::vector<int> rows;
    for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (int r : rows) ids.push_back(model_->row(r).record.id);
    return ids;
}

void ScheduleList::select_only(int row) {
    const QModelIndex index = model_->index(row, 0);
    // Moves the current index along with the selection, so keyboard steps continue from this row.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

QSize ScheduleList::sizeHint() const { return list_size_hint(this, ScheduleListModel::widths(), rows_); }

void ScheduleList::resizeEvent(QResizeEvent* e) {
    QTreeView::resizeEvent(e);
    spread_column_widths(this, ScheduleListModel::widths());
}

}  // namespace talvo::ui
