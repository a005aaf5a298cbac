// talvo.ui: message boxes, file dialogs and simple windows of the window base for plugin code.
// Every Python object here refers to its widget weakly: a closed window leaves it empty, and
// using it then raises instead of touching freed memory.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "talvo/platform/platform.h"
#include "talvo/plugin_host/host_module.h"
#include "talvo/plugin_host/host_objects.h"
#include "talvo/support/files.h"
#include "talvo/ui/window.h"

namespace py = pybind11;

namespace talvo::host {
namespace {

using ui::qs;
using ui::str;

// A window that plugin code builds row by row.
class PluginWindow final : public ui::Window {
public:
    PluginWindow(ui::App* owner, const QString& title, std::string plugin_name)
        : ui::Window(owner, title), plugin(std::move(plugin_name)) {}
    // Kept from the moment the window is made, since a click arriving from the event loop has no
    // plugin frame from which calling_plugin_name() could learn it. guard() uses it to name the
    // plugin in its messages.
    std::string plugin;
};

// The one gate from a Python object to its widget: a widget that is gone raises ValueError in the
// plugin. The raw pointer is good only for the moment, so take it anew after anything that may run
// the event loop or plugin code, and do not store it.
template <class W>
W* alive(const QPointer<W>& w) {
    if (!w) throw py::value_error("the window is closed");
    return w.data();
}

// Python gets these small structs by value and they own nothing: dropping the Python object leaves
// the widget on screen, and the death of the widget only empties the pointer.
struct WindowRef {
    QPointer<PluginWindow> w;
};
// The window is kept beside the row because a button in the row needs the window's plugin name,
// store and prompter for guard(), which the plain row widget does not have.
struct RowRef {
    QPointer<PluginWindow> window;
    QPointer<QWidget> row;
};
struct LabelRef {
    QPointer<QLabel> w;
};
struct EntryRef {
    QPointer<QLineEdit> w;
};
struct ButtonRef {
    QPointer<QPushButton> w;
};
struct TableRef {
    QPointer<QTreeWidget> w;
};

// Where a dialog or window of plugin code belongs.
struct Owner {
    // For the main window both are the same object. For a plugin window app is the application
    // object the window belongs to, while parent is the window itself, so that dialogs open over
    // it.
    ui::App* app;
    QWidget* parent;
};

// Callers use this before they make or show anything, so a closed owner raises ValueError and any
// other object TypeError with nothing half done.
Owner owner_of(py::handle owner) {
    if (py::isinstance<MainWindowRef>(owner)) {
        auto* menu = alive(owner.cast<MainWindowRef&>().menu);
        return {menu, menu};
    }
    if (py::isinstance<WindowRef>(owner)) {
        auto* w = alive(owner.cast<WindowRef&>().w);
        return {w->app, w};
    }
    throw py::type_error("the owner must be the main window or a window of talvo.ui");
}

ui::FileRequest file_request(const std::string& title, const std::string& suggested,
                             const std::vector<std::pair<std::string, std::string>>& filters,
                             const std::string& suffix) {
    ui::FileRequest req;
    req.title = qs(title);
    req.suggested_name = qs(suggested);
    req.default_suffix = qs(suffix);
    for (const auto& [desc, pattern] : filters) req.filters.emplace_back(qs(desc), qs(pattern));
    // Only the exact suffix "csv" selects Csv. Everything else counts as a workbook, including the
    // empty suffix that open_file_dialog passes, whatever its filters say.
    req.kind = suffix == "csv" ? ui::FileKind::Csv : ui::FileKind::Workbook;
    return req;
}

// An empty path is how a cancelled dialog is reported; plugin code sees None.
py::object path_or_none(const QString& path) {
    if (path.isEmpty()) return py::none();
    return py::str(str(path));
}

// Widgets go into the window's column, or side by side into a row.
QBoxLayout* layout_of(QWidget* host) { return static_cast<QBoxLayout*>(host->layout()); }

LabelRef add_label(QWidget* host, const std::string& text) {
    auto* l = new QLabel(qs(text), host);
    l->setFont(ui::FONT());
    // The host must already have a box layout, since layout_of() casts without checking: a window
    // has its column, and a row gets its QHBoxLayout when it is made. The parent given to the
    // constructor makes Qt delete the label with its host.
    layout_of(host)->addWidget(l);
    return {l};
}

EntryRef add_entry(QWidget* host, const std::string& text, int width) {
    auto* e = new QLineEdit(qs(text), host);
    e->setFont(ui::FONT());
    // The width counts characters, measured by the digit 0, so the font must be set first. With a
    // digit 7 pixels wide, a width of 10 gives 7 * 10 + 12 = 82 pixels. Zero or less leaves the
    // width to the layout.
    if (width > 0) e->setFixedWidth(e->fontMetrics().horizontalAdvance(QLatin1Char('0')) * width + 12);
    layout_of(host)->addWidget(e);
    return {e};
}

// window supplies what guard() needs, host is where the button is placed; they are the same for a
// button put straight into the window's column.
ButtonRef add_button(PluginWindow* window, QWidget* host, const std::string& text, py::object fn) {
    auto* b = new QPushButton(qs(text), host);
    b->setFont(ui::FONT());
    layout_of(host)->addWidget(b);
    QPointer<PluginWindow> w(window);
    // The button is also the context object, so the connection ends with it. The lambda holds a
    // reference to the Python function, which keeps it alive as long as the connection, even if
    // the plugin keeps none.
    QObject::connect(b, &QPushButton::clicked, b, [w, fn = std::move(fn)] {
        if (!w || fn.is_none()) return;
        // The callback runs under guard(), because a Python exception must not pass through Qt's
        // signal code. Its return value is dropped.
        guard(w->plugin, w->db, w->prompter(), w, [&] { fn(); });
    });
    return {b};
}

void bind_widgets(py::module_& m) {
    py::class_<LabelRef>(m, "Label")
        .def_property(
            "text", [](LabelRef& l) { return str(alive(l.w)->text()); },
            [](LabelRef& l, const std::string& t) { alive(l.w)->setText(qs(t)); });
    py::class_<EntryRef>(m, "Entry")
        .def_property(
            "text", [](EntryRef& e) { return str(alive(e.w)->text()); },
            [](EntryRef& e, const std::string& t) { alive(e.w)->setText(qs(t)); });
    // click() runs the callback before it returns and does nothing on a disabled button. An error
    // in the callback is shown by guard() and does not come back to the code that called click().
    py::class_<ButtonRef>(m, "Button")
        .def_property(
            "enabled", [](ButtonRef& b) { return alive(b.w)->isEnabled(); },
            [](ButtonRef& b, bool on) { alive(b.w)->setEnabled(on); })
        .def("click", [](ButtonRef& b) { alive(b.w)->click(); });
    py::class_<TableRef>(m, "Table")
        .def("set_rows",
             [](TableRef& t, const std::vector<std::vector<std::string>>& rows) {
                 auto* tree = alive(t.w);
                 // The rows are replaced as a whole: clear() deletes the old items, and with them
                 // the current row, and the tree owns the new ones.
                 tree->clear();
                 for (const auto& row : rows) {
                     QStringList cells;
                     for (const auto& c : row) cells << qs(c);
                     tree->addTopLevelItem(new QTreeWidgetItem(cells));
                 }
             })
        .def_property_readonly("rows",
                               [](TableRef& t) {
                                   auto* tree = alive(t.w);
                                   std::vector<std::vector<std::string>> out;
                                   for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                                       std::vector<std::string> row;
                                       // Each row is read to the full number of columns, so a
                                       // short one comes back filled up: ["a"] in a table of three
                                       // columns reads as ["a", "", ""].
                                       for (int c = 0; c < tree->columnCount(); ++c)
                                           row.push_back(str(tree->topLevelItem(i)->text(c)));
                                       out.push_back(std::move(row));
                                   }
                                   return out;
                               })
        .def_property(
            "selected",
            [](TableRef& t) -> py::object {
                auto* tree = alive(t.w);
                // Without a current row the index is -1, which becomes None, so that row 0 and no
                // selection stay distinct.
                const int i = tree->indexOfTopLevelItem(tree->currentItem());
                if (i < 0) return py::none();
                return py::int_(i);
            },
            [](TableRef& t, int i) { alive(t.w)->setCurrentItem(alive(t.w)->topLevelItem(i)); });
}

void bind_windows(py::module_& m) {
    // It has no methods: plugin code can only pass it on as an owner, which owner_of() resolves.
    py::class_<MainWindowRef>(m, "MainWindow", "The main window, handed to menu callbacks.");
    py::class_<RowRef>(m, "Row")
        .def("label", [](RowRef& r, const std::string& text) { return add_label(alive(r.row), text); })
        .def(
            "entry", [](RowRef& r, const std::string& text, int width) { return add_entry(alive(r.row), text, width); },
            py::arg("text") = "", py::arg("width") = 0)
        .def("button", [](RowRef& r, const std::string& text,
                          py::object fn) { return add_button(alive(r.window), alive(r.row), text, std::move(fn)); })
        .def("stretch", [](RowRef& r) { layout_of(alive(r.row))->addStretch(1); });
    py::class_<WindowRef>(m, "Window", "A child window of the main window, modal, closed by Escape.")
        .def(py::init([](py::object owner, const std::string& title) {
                 const Owner o = owner_of(owner);
                 // Must be asked here, while the plugin's own code is the caller; it is empty when
                 // the calling module is not a plugin's.
                 std::string plugin = calling_plugin_name();
                 // Only app is passed, so a window opened from another plugin window gets that
                 // window's app as its owner and not the window itself. The returned reference
                 // does not own the new window.
                 return WindowRef{new PluginWindow(o.app, qs(title), std::move(plugin))};
             }),
             py::arg("owner"), py::arg("title"))
        .def_property_readonly("title", [](WindowRef& w) { return str(alive(w.w)->windowTitle()); })
        .def_property_readonly("is_open", [](WindowRef& w) { return !w.w.isNull(); })
        .def("label", [](WindowRef& w, const std::string& text) { return add_label(alive(w.w), text); })
        .def(
            "entry",
            [](WindowRef& w, const std::string& text, int width) { return add_entry(alive(w.w), text, width); },
            py::arg("text") = "", py::arg("width") = 0)
        .def("button", [](WindowRef& w, const std::string& text,
                          py::object fn) { return add_button(alive(w.w), alive(w.w), text, std::move(fn)); })
        .def("row",
             [](WindowRef& w) {
                 auto* win = alive(w.w);
                 auto* row = new QWidget(win);
                 // Constructing the layout with the row installs it there, where layout_of() finds
                 // it for the widgets added later.
                 auto* lay = new QHBoxLayout(row);
                 // No margin at the sides, so that a row lines up with widgets placed straight
                 // into the column.
                 lay->setContentsMargins(0, 2, 0, 2);
                 win->root_layout()->addWidget(row);
                 return RowRef{win, row};
             })
        .def(
            "table",
            [](WindowRef& w, const std::vector<std::string>& columns, const std::vector<int>& widths) {
                auto* win = alive(w.w);
                auto* tree = new QTreeWidget(win);
                // The tree serves as a flat table, so the space for expanding arrows is removed.
                tree->setRootIsDecorated(false);
                tree->setFont(ui::FONT());
                QStringList headers;
                for (const auto& c : columns) headers << qs(c);
                // This also sets the number of columns, so it must come before the widths are
                // applied.
                tree->setHeaderLabels(headers);
                // The sum becomes a minimum width: columns of 80 and 120 with a frame of 1 and a
                // scroll bar of 16 need 200 + 2 + 16 = 218 pixels. With no widths given, the sum
                // stays 0 and no minimum is set.
                int total = 0;
                for (std::size_t i = 0; i < widths.size(); ++i) {
                    tree->setColumnWidth(static_cast<int>(i), widths[i]);
                    total += widths[i];
                }
                // Every column at its width, the last one included, beside a vertical scroll bar.
                if (total > 0)
                    tree->setMinimumWidth(total + 2 * tree->frameWidth() +
                                          tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree));
                // The stretch of 1 gives the table the spare height, while labels, entries and
                // rows are added without one.
                win->root_layout()->addWidget(tree, 1);
                return TableRef{tree};
            },
            py::arg("columns"), py::arg("widths") = std::vector<int>{})
        .def("close_row", [](WindowRef& w) { alive(w.w)->add_close_row(); })
        .def("status",
             [](WindowRef& w, const std::string& text) {
                 auto* win = alive(w.w);
                 // The bar is made at the first message and found again by its object name, so
                 // later calls reuse it. Without the name each message would add another bar.
                 if (!win->findChild<QLabel*>(QStringLiteral("plugin_status"))) {
                     auto* bar = win->status_bar(win);
                     bar->setObjectName(QStringLiteral("plugin_status"));
                     win->root_layout()->addWidget(bar);
                 }
                 win->flash(qs(text));
             })
        .def("show",
             [](WindowRef& w) {
                 auto* win = alive(w.w);
                 // Done at the last moment because the widgets are added one by one before show();
                 // one added afterwards is not covered by this pass.
                 ui::order_tabs(win);
                 win->present();
             })
        .def("close", [](WindowRef& w) {
            // Closing twice is allowed: unlike the other methods this one does not go through
            // alive(), so a window already gone is simply passed over.
            if (w.w) w.w->destroy();
        });
}

void bind_dialogs(py::module_& m) {
    m.def(
        "info",
        [](py::object owner, const std::string& msg, const std::string& title) {
            const Owner o = owner_of(owner);
            o.app->prompter().info(o.parent, qs(msg), qs(title));
        },
        py::arg("owner"), py::arg("message"), py::arg("title") = ui::DEFAULT_TITLE);
    m.def(
        "warn",
        [](py::object owner, const std::string& msg, const std::string& title) {
            const Owner o = owner_of(owner);
            o.app->prompter().warn(o.parent, qs(msg), qs(title));
        },
        py::arg("owner"), py::arg("message"), py::arg("title") = ui::DEFAULT_TITLE);
    m.def(
        "ask",
        [](py::object owner, const std::string& msg, const std::string& title) {
            const Owner o = owner_of(owner);
            return o.app->prompter().ask(o.parent, qs(msg), qs(title));
        },
        py::arg("owner"), py::arg("message"), py::arg("title") = ui::DEFAULT_TITLE);
    using Filters = std::vector<std::pair<std::string, std::string>>;
    // The default filter for both file dialogs; pybind11 converts it to a Python object once, when
    // the functions are bound.
    const Filters workbook = {{"Excel ブック", "*.xlsx"}};
    m.def(
        "save_file_dialog",
        [](py::object owner, const std::string& title, const std::string& suggested, const Filters& filters,
           const std::string& suffix) {
            const Owner o = owner_of(owner);
            // The suffix does two things: it is the request's default suffix, and through
            // file_request() it decides between the Csv and Workbook kinds.
            return path_or_none(o.app->ask_save_path(o.parent, file_request(title, suggested, filters, suffix)));
        },
        py::arg("owner"), py::arg("title"), py::arg("suggested_name") = "", py::arg("filters") = workbook,
        py::arg("default_suffix") = "xlsx", "the chosen path, or None when cancelled");
    m.def(
        "open_file_dialog",
        [](py::object owner, const std::string& title, const Filters& filters) {
            const Owner o = owner_of(owner);
            return path_or_none(o.app->ask_open_path(o.parent, file_request(title, "", filters, "")));
        },
        py::arg("owner"), py::arg("title"), py::arg("filters") = workbook, "the chosen path, or None when cancelled");
    // Needs no owner, so it also works after the plugin's windows are closed. The text is read as
    // UTF-8 on every system.
    m.def(
        "open_file", [](const std::string& path) { return platform::open_with_default_app(files::utf8_path(path)); },
        "opens a file with its associated application; False when nothing could be started");
}

}  // namespace

void bind_ui(py::module_& m) {
    // Label, Entry, Button and Table are registered before the windows whose methods return them,
    // so that the signatures pybind11 writes show their Python names.
    bind_widgets(m);
    bind_windows(m);
    bind_dialogs(m);
}

}  // namespace talvo::host
