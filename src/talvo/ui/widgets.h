#pragma once
// Small widgets and helpers the windows share: list views, year/month pickers,
// the type-to-filter people selector, the time selector and the note box.
#include <QComboBox>
#include <QTreeWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QBoxLayout;
class QLabel;
class QFrame;
class QPlainTextEdit;

namespace talvo {
class DB;
enum class PersonKind;
}

namespace talvo::ui {

// Half-width blanks to full-width (full_width true) or the reverse.
std::string normalize_space(std::string_view s, bool full_width);

// Without any half-width or full-width blank, for matching typed search text.
std::string without_blanks(std::string_view s);

// A label naming the field after it (its buddy), right-aligned by default.
QLabel* form_label(const QString& text, QWidget* buddy, Qt::Alignment align = Qt::AlignRight | Qt::AlignVCenter);

// Opens a file with the application the system associates with it; failures are ignored.
void open_file(const std::filesystem::path& path);

// Width of `chars` average characters of the widget's font, plus its frame.
int char_width(const QWidget* w, int chars);

// ---- List view --------------------------------------------------------------------

inline constexpr int ROW_HEIGHT = 26;

// A list view with column headings only. Each row carries a key (a database id).
class TreeList final : public QTreeWidget {
    Q_OBJECT
public:
    TreeList(QWidget* parent, const std::vector<QString>& columns, const std::vector<int>& widths, int height);

    QTreeWidgetItem* add_row(const std::vector<QString>& values, std::int64_t key);
    static std::int64_t key(const QTreeWidgetItem* item);
    std::optional<std::int64_t> selected_key() const;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void spread_widths();
    std::vector<int> widths_;
    int rows_;
};

// The column rule every list follows: each column starts at its given width; a
// column wider than 70 pixels stretches when the list grows, the others keep theirs.
void set_column_widths(QTreeView* view, const std::vector<int>& widths);
// Spreads the list's extra width over its stretching columns.
void spread_column_widths(QTreeView* view, const std::vector<int>& widths);
// Wide enough for every column and the scroll bar, high enough for `rows` rows.
QSize list_size_hint(const QTreeView* view, const std::vector<int>& widths, int rows);

enum class SelectMode { Single, Extended };

// A frame holding the list view and its vertical scroll bar; the caller places the frame.
std::pair<QFrame*, TreeList*> make_tree(QWidget* parent, const std::vector<QString>& columns,
                                        const std::vector<int>& widths, int height = 12,
                                        SelectMode selectmode = SelectMode::Single);

// ---- Year and month ---------------------------------------------------------------

struct YearMonthPickers {
    QComboBox* year = nullptr;
    QComboBox* month = nullptr;
    // The shown texts (a start year outside the choices is shown as well).
    QString year_text() const;
    QString month_text() const;
};

// Appends the year drop-down, "年", the month drop-down and "月" to `row`.
// A year or month of 0 means today's.
YearMonthPickers year_month_pickers(QBoxLayout* row, int year = 0, int month = 0);

// ---- People selector --------------------------------------------------------------

struct FilterItem {
    std::string label;                 // shown and typed
    std::optional<std::string> value;  // what the caller gets back (a person code)
    std::string search;                // extra text that typing may match
};

// An editable drop-down that narrows its choices while the user types and picks
// the only match when the user leaves it.
class FilterCombo final : public QComboBox {
    Q_OBJECT
public:
    FilterCombo(QWidget* parent, std::vector<FilterItem> items, int width = 18, bool allow_all = false);

    void set_items(std::vector<FilterItem> items);
    void on_change(std::function<void()> fn);
    std::optional<std::string> get_value() const;
    void set_value(const std::optional<std::string>& value);
    // Sets the shown text without running any callback.
    void set_text(const QString& text);
    QString text() const;

    const std::vector<FilterItem>& items() const { return items_; }
    // The labels the drop-down offers right now.
    QStringList choices() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void narrow();  // while typing
    void leave();   // focus leaves, or Return
    void set_choices(const QStringList& labels);
    QStringList all_labels() const;
    void changed();

    std::vector<FilterItem> items_;
    bool allow_all_;
    std::vector<std::function<void()>> callbacks_;
    bool in_base_focus_out_ = false;
};

// The items for the service users or the helpers, in display order.
std::vector<FilterItem> people_items(DB& db, PersonKind kind);

// ---- Time selector ----------------------------------------------------------------

class TimeCombo final : public QComboBox {
    Q_OBJECT
public:
    explicit TimeCombo(QWidget* parent, int width = 7);
    // HH:MM when the text reads as a time, else the text as typed (trimmed).
    std::string get_time();
    void set_text(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void normalize();
};

// ---- Note box ---------------------------------------------------------------------

QPlainTextEdit* note_box(QWidget* parent, int width = 36);
std::string note_text(const QPlainTextEdit* box);
void set_note(QPlainTextEdit* box, const std::optional<std::string>& text);

// Runs `fn` once, after the first paint of the watched window.
class FirstPaint final : public QObject {
public:
    FirstPaint(QWidget* watched, std::function<void()> fn);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> fn_;
};

}  // namespace talvo::ui
