/*
 * Builds the shared input widgets and keeps what they show in step with what callers read back. A
 * list works from one set of base widths: the constructor applies them, a resize spreads spare
 * room from them afresh, and the size hint adds them up. Both editable combo boxes tidy their text
 * on Return and on loss of focus, except when a drop-down opens. The people selector keeps its
 * full items apart from the choices on offer, so narrowing loses nothing, and its callbacks run
 * through run_guarded().
 */
#include "talvo/ui/widgets.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>
#include <numeric>

#include "talvo/platform/platform.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/support/clock.h"
#include "talvo/support/text.h"
#include "talvo/ui/window.h"

namespace talvo::ui {

namespace {

constexpr std::string_view HALF_BLANK = " ";
constexpr std::string_view FULL_BLANK = "\u3000";

std::string without_half_blanks(std::string_view s) { return text::replace_all(s, HALF_BLANK, ""); }

// An empty needle is found in every string, so narrow() and leave() deal with empty text before
// calling this.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Every list row is 26 pixels high, whatever the font.
class RowHeightDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(ROW_HEIGHT);
        return s;
    }
};

bool is_return(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// setEditable(true) must come first: it creates the line edit with a default completer, and
// setCompleter() does nothing on a box without a line edit.
void prepare_editable_combo(QComboBox* box, int width) {
    box->setEditable(true);
    // Typed text must stay as typed: no insertion on Return, no inline completion.
    box->setInsertPolicy(QComboBox::NoInsert);
    box->setCompleter(nullptr);
    box->setMinimumContentsLength(width);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
}

}  // namespace

std::string without_blanks(std::string_view s) { return text::replace_all(without_half_blanks(s), FULL_BLANK, ""); }

QLabel* form_label(const QString& text, QWidget* buddy, Qt::Alignment align) {
    auto* l = new QLabel(text);
    l->setAlignment(align);
    l->setBuddy(buddy);
    return l;
}

std::string normalize_space(std::string_view s, bool full_width) {
    return full_width ? text::replace_all(s, HALF_BLANK, FULL_BLANK) : text::replace_all(s, FULL_BLANK, HALF_BLANK);
}

void open_file(const std::filesystem::path& path) {
    try {
        platform::open_with_default_app(path);
    } catch (...) {
        // The user sees the file not open; there is nothing more to tell.
    }
}

// The unit is the digit 0: if that is 8 pixels wide, 7 characters give 8 * 7 + 10 = 66.
int char_width(const QWidget* w, int chars) {
    return w->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 10;
}

// ---- List view --------------------------------------------------------------------

TreeList::TreeList(QWidget* parent, const std::vector<QString>& columns, const std::vector<int>& widths, int height)
    : QTreeWidget(parent), widths_(widths), rows_(height) {
    // The columns must exist before set_column_widths() below, which addresses the header sections
    // by index.
    setColumnCount(static_cast<int>(columns.size()));
    QStringList labels;
    for (const auto& c : columns) labels << c;
    setHeaderLabels(labels);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setItemDelegate(new RowHeightDelegate(this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    header()->setStretchLastSection(false);
    header()->setDefaultAlignment(Qt::AlignCenter);
    header()->setSectionsMovable(false);
    set_column_widths(this, widths_);
}

QTreeWidgetItem* TreeList::add_row(const std::vector<QString>& values, std::int64_t k) {
    auto* item = new QTreeWidgetItem(this);
    for (int i = 0; i < static_cast<int>(values.size()); ++i) {
        item->setText(i, values[static_cast<std::size_t>(i)]);
        // Uses the same 70-pixel limit as the stretching rule. A value beyond the given widths
        // counts as wide, and testing that first keeps the index inside widths_.
        const bool wide = i >= static_cast<int>(widths_.size()) || widths_[static_cast<std::size_t>(i)] > 70;
        item->setTextAlignment(i, wide ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    }
    item->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(k));
    return item;
}

// The item must not be null. One without a stored key reads as 0, because an empty QVariant
// converts to 0.
std::int64_t TreeList::key(const QTreeWidgetItem* item) { return item->data(0, Qt::UserRole).toLongLong(); }

std::optional<std::int64_t> TreeList::selected_key() const {
    const auto items = selectedItems();
    if (items.isEmpty()) return std::nullopt;
    return key(items.constFirst());
}

QSize TreeList::sizeHint() const { return list_size_hint(this, widths_, rows_); }

void TreeList::resizeEvent(QResizeEvent* e) {
    QTreeWidget::resizeEvent(e);
    // This starts again from widths_, so a column the user has dragged returns to its computed
    // width at the next resize.
    spread_widths();
}

void TreeList::spread_widths() { spread_column_widths(this, widths_); }

void set_column_widths(QTreeView* view, const std::vector<int>& widths) {
    // The header would otherwise widen narrow columns to fit its own idea of a minimum.
    if (!widths.empty()) view->header()->setMinimumSectionSize(*std::min_element(widths.begin(), widths.end()));
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);  // a window narrower than its list scrolls
    for (std::size_t i = 0; i < widths.size(); ++i) {
        view->header()->setSectionResizeMode(static_cast<int>(i),
                                             widths[i] > 70 ? QHeaderView::Interactive : QHeaderView::Fixed);
        view->setColumnWidth(static_cast<int>(i), widths[i]);
    }
}

// Columns wider than 70 pixels share the extra width in proportion to their own.
void spread_column_widths(QTreeView* view, const std::vector<int>& widths) {
    // Example: widths 60, 100 and 200 in a viewport of 420 pixels leave 420 - 360 = 60 extra. The
    // stretching columns sum to 300, so 100 gains 60 * 100 / 300 = 20, 200 gains 40, and 60 stays.
    int stretch_sum = 0, base_sum = 0;
    for (int w : widths) {
        base_sum += w;
        if (w > 70) stretch_sum += w;
    }
    // A viewport narrower than the base sum gives 0, not a negative extra, so columns never shrink
    // below their base widths here.
    const int extra = std::max(0, view->viewport()->width() - base_sum);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        int w = widths[i];
        if (w > 70 && stretch_sum > 0) w += extra * w / stretch_sum;
        view->setColumnWidth(static_cast<int>(i), w);
    }
}

QSize list_size_hint(const QTreeView* view, const std::vector<int>& widths, int rows) {
    const int w = std::accumulate(widths.begin(), widths.end(), 0) + 2 * view->frameWidth() +
                  view->verticalScrollBar()->sizeHint().width();
    // The height is for the given number of rows, however many the list holds: 12 rows take 12 *
    // 26 = 312 pixels plus header and frame.
    const int h = view->header()->sizeHint().height() + rows * ROW_HEIGHT + 2 * view->frameWidth();
    return {w, h};
}

std::pair<QFrame*, TreeList*> make_tree(QWidget* parent, const std::vector<QString>& columns,
                                        const std::vector<int>& widths, int height, SelectMode selectmode) {
    auto* frame = new QFrame(parent);
    auto* lay = new QVBoxLayout(frame);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* tree = new TreeList(frame, columns, widths, height);
    tree->setSelectionMode(selectmode == SelectMode::Single ? QAbstractItemView::SingleSelection
                                                            : QAbstractItemView::ExtendedSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    lay->addWidget(tree);
    return {frame, tree};
}

// ---- Year and month ---------------------------------------------------------------

QString YearMonthPickers::year_text() const {
    // Without a current entry a read-only box has an empty currentText(), and the value sits in
    // the placeholder set by picker(). Once the user picks an entry, the placeholder no longer
    // counts.
    return year->currentIndex() >= 0 ? year->currentText() : year->placeholderText();
}

QString YearMonthPickers::month_text() const {
    return month->currentIndex() >= 0 ? month->currentText() : month->placeholderText();
}

namespace {
// A read-only drop-down showing `value`, also when it is not one of the choices.
QComboBox* picker(const QStringList& choices, int value, int width) {
    auto* box = new QComboBox;
    box->addItems(choices);
    box->setMinimumContentsLength(width);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Example: value 2019 with choices that start at 2023 gives -1. Filling the box has already
    // selected its first entry, so the index must be set even to -1 for the placeholder 2019 to
    // show.
    const int i = box->findText(QString::number(value));
    box->setCurrentIndex(i);
    if (i < 0) box->setPlaceholderText(QString::number(value));
    return box;
}
}  // namespace

YearMonthPickers year_month_pickers(QBoxLayout* row, int year, int month) {
    // The date is read once so that year and month agree even at midnight. Each 0 is replaced on
    // its own: year 2024 with month 0 means the current month in 2024.
    const auto today = clock::today();
    if (year == 0) year = static_cast<int>(today.year());
    if (month == 0) month = static_cast<int>(static_cast<unsigned>(today.month()));
    QStringList years, months;
    for (int y : year_choices()) years << QString::number(y);
    for (int m = 1; m <= 12; ++m) months << QString::number(m);
    YearMonthPickers p;
    p.year = picker(years, year, 6);
    p.month = picker(months, month, 4);
    row->addWidget(p.year);
    row->addWidget(new QLabel(QStringLiteral("年")));
    row->addWidget(p.month);
    row->addWidget(new QLabel(QStringLiteral("月")));
    return p;
}

// ---- People selector --------------------------------------------------------------

FilterCombo::FilterCombo(QWidget* parent, std::vector<FilterItem> items, int width, bool allow_all)
    : QComboBox(parent), allow_all_(allow_all) {
    // This must come before the calls below, which need the line edit that it creates.
    prepare_editable_combo(this, width);
    set_items(std::move(items));
    set_text({});
    // textEdited comes from the user's typing and not from setText(), so set_choices() and
    // set_text() do not start another narrowing.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { narrow(); });
    // Picking a choice from the open list; the base class also reports a typed
    // exact label when editing finishes, which must not count as a pick.
    connect(this, &QComboBox::activated, this, [this] {
        if (!in_base_focus_out_) changed();
    });
}

void FilterCombo::set_items(std::vector<FilterItem> items) {
    items_.clear();
    // This entry has no value, so get_value() returns nullopt for it just as for text that matches
    // no label.
    if (allow_all_) items_.push_back({ALL, std::nullopt, {}});
    for (auto& it : items) items_.push_back(std::move(it));
    set_choices(all_labels());
}

void FilterCombo::on_change(std::function<void()> fn) { callbacks_.push_back(std::move(fn)); }

QString FilterCombo::text() const { return lineEdit()->text(); }

void FilterCombo::set_text(const QString& t) {
    // Clearing the index also empties the line edit, so the text must be set after it.
    const QSignalBlocker block(this);
    setCurrentIndex(-1);
    setEditText(t);
}

std::optional<std::string> FilterCombo::get_value() const {
    const std::string t = text::strip(str(text()));
    // When two items share a label, the value of the first is returned.
    for (const auto& it : items_)
        if (it.label == t) return it.value;
    return std::nullopt;
}

void FilterCombo::set_value(const std::optional<std::string>& value) {
    // nullopt selects the ALL entry where there is one, since that comes first and has no value. A
    // value that is not found empties the text.
    for (const auto& it : items_) {
        if (it.value == value) return set_text(qs(it.label));
    }
    set_text({});
}

QStringList FilterCombo::choices() const {
    QStringList out;
    for (int i = 0; i < count(); ++i) out << itemText(i);
    return out;
}

QStringList FilterCombo::all_labels() const {
    QStringList out;
    for (const auto& it : items_) out << qs(it.label);
    return out;
}

// Replaces the drop-down's choices and keeps the typed text and cursor as they are.
void FilterCombo::set_choices(const QStringList& labels) {
    // clear() and addItems() both change the line edit, so text and cursor are saved first.
    // Filling the empty box selects its first entry, hence the reset to -1 before the text
    // returns. setEditText() moves the cursor to the end, so the position is restored last.
    const QString t = lineEdit()->text();
    const int pos = lineEdit()->cursorPosition();
    const QSignalBlocker block(this);
    clear();
    addItems(labels);
    setCurrentIndex(-1);
    setEditText(t);
    lineEdit()->setCursorPosition(pos);
}

void FilterCombo::narrow() {
    // Label and search text are matched as one string without blanks, and case counts. Example:
    // label "A B" with search "x12" becomes "ABx12", so typing "B x" finds it.
    const std::string typed = without_blanks(text::strip(str(text())));
    if (typed.empty()) return set_choices(all_labels());
    QStringList labels;
    for (const auto& it : items_)
        if (contains(without_blanks(it.label + it.search), typed)) labels << qs(it.label);
    set_choices(labels);
}

void FilterCombo::leave() {
    const std::string t = text::strip(str(text()));
    for (const auto& it : items_) {
        // The text already names an item, so nothing new is picked: the callbacks do not run and
        // only the narrowing is undone.
        if (it.label == t) return set_choices(all_labels());
    }
    // Only half-width blanks are dropped here: a full-width blank typed or left
    // out must match the label as it stands.
    const FilterItem* only = nullptr;
    int found = 0;
    if (!t.empty()) {
        const std::string needle = without_half_blanks(t);
        for (const auto& it : items_) {
            if (contains(without_half_blanks(it.label + it.search), needle)) {
                only = &it;
                ++found;
            }
        }
    }
    // With no match or several, the text stays as typed and get_value() returns nullopt. For a
    // single match the text is set before changed(), so callbacks read the new value. A callback
    // may replace items_, so the pointer must not be used after that call.
    if (found == 1) {
        set_text(qs(only->label));
        changed();
    }
    set_choices(all_labels());
}

void FilterCombo::changed() {
    const auto callbacks = callbacks_;  // a callback may add further callbacks
    // Each callback has its own guard, so an exception in one does not keep the next from running.
    for (const auto& fn : callbacks) run_guarded(this, fn);
}

void FilterCombo::keyPressEvent(QKeyEvent* e) {
    if (is_return(e->key())) {
        leave();
        e->accept();
        return;
    }
    QComboBox::keyPressEvent(e);
}

void FilterCombo::focusOutEvent(QFocusEvent* e) {
    // The flag covers just the base class call. leave() runs after it is cleared and calls
    // changed() directly, so its own pick is still reported.
    in_base_focus_out_ = true;
    QComboBox::focusOutEvent(e);
    in_base_focus_out_ = false;
    // Opening the drop-down takes the focus too; that is no leaving.
    if (e->reason() != Qt::PopupFocusReason) leave();
}

std::vector<FilterItem> people_items(DB& db, PersonKind kind) {
    std::vector<FilterItem> out;
    for (const auto& p : db.people_sorted(kind)) out.push_back({p.name, p.code, p.kana + p.code});
    return out;
}

// ---- Time selector ----------------------------------------------------------------

TimeCombo::TimeCombo(QWidget* parent, int width) : QComboBox(parent) {
    prepare_editable_combo(this, width);
    for (const auto& t : TIMES()) addItem(qs(t));
    set_text({});
}

void TimeCombo::set_text(const QString& t) {
    const QSignalBlocker block(this);
    setCurrentIndex(-1);
    setEditText(t);
}

void TimeCombo::normalize() {
    if (const auto t = parse_time(str(lineEdit()->text()))) set_text(qs(*t));
}

std::string TimeCombo::get_time() {
    // This rewrites the shown text as well, so a caller gets the normal form even if the focus has
    // not left yet. The result can be empty or not a time, which the caller must check.
    normalize();
    return text::strip(str(lineEdit()->text()));
}

void TimeCombo::keyPressEvent(QKeyEvent* e) {
    if (is_return(e->key())) {
        run_guarded(this, [this] { normalize(); });
        e->accept();
        return;
    }
    QComboBox::keyPressEvent(e);
}

void TimeCombo::focusOutEvent(QFocusEvent* e) {
    QComboBox::focusOutEvent(e);
    if (e->reason() != Qt::PopupFocusReason) run_guarded(this, [this] { normalize(); });
}

// ---- Note box ---------------------------------------------------------------------

QPlainTextEdit* note_box(QWidget* parent, int width) {
    auto* box = new QPlainTextEdit(parent);
    box->setFont(FONT());
    box->setWordWrapMode(QTextOption::WrapAnywhere);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the next field, as in every other box: a tab in a note would reach
    // the ledger and the phones.
    box->setTabChangesFocus(true);
    box->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid #7A7A7A; }"));
    // The font must be set before it is measured here. Example with a 0 of 8 pixels, line spacing
    // 20 and margin 4: width 36 gives 288 + 8 + 4 = 300 pixels, and two lines give 40 + 8 + 4 =
    // 52.
    const QFontMetrics fm(box->font());
    const int margin = static_cast<int>(box->document()->documentMargin());
    box->setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * width + 2 * margin + 4);
    box->setFixedHeight(fm.lineSpacing() * 2 + 2 * margin + 4);
    return box;
}

std::string note_text(const QPlainTextEdit* box) { return text::strip(str(box->toPlainText())); }

// A missing note and an empty one look the same, and note_text() cannot tell them apart
// afterwards.
void set_note(QPlainTextEdit* box, const std::optional<std::string>& t) { box->setPlainText(qs(t.value_or(""))); }

FirstPaint::FirstPaint(QWidget* watched, std::function<void()> fn) : QObject(watched), fn_(std::move(fn)) {
    watched->installEventFilter(this);
}

bool FirstPaint::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && fn_) {
        // The filter is taken down before fn runs, because fn may start an event loop of its own,
        // as a dialog does, and further paint events must not run it again. fn_ is cleared
        // explicitly since a moved-from std::function has no specified content.
        watched->removeEventFilter(this);
        auto fn = std::move(fn_);
        fn_ = nullptr;
        fn();
    }
    // Returning false lets the event go on to the widget.
    return false;
}

}  // namespace talvo::ui
