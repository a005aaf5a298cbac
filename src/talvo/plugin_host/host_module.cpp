// The embedded module "talvo" with its submodules logic, print_html and ui, and the guard
// through which the program calls plugin code.
#include "talvo/plugin_host/host_module.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <iostream>
#include <map>
#include <mutex>

#include "talvo/outputs/print_html.h"
#include "talvo/plugin_host/host_objects.h"
#include "talvo/rules/month.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/support/files.h"

namespace py = pybind11;

namespace talvo::host {
namespace {

// calling_plugin_name() recognises plugin code by this prefix of its module name and takes the
// rest as the id: "talvo_plugin_abc" gives "abc".
constexpr std::string_view MODULE_PREFIX = "talvo_plugin_";

std::map<std::string, std::string>& plugin_names() {
    static std::map<std::string, std::string> names;  // id → name; user-interface thread only
    return names;
}

// RECORD_FIELDS and RECORD_MEMBERS are walked by one index, so they must keep the same order and
// length: entry i of the first is the key for the member at entry i of the second. The id stands
// outside both lists and is set by hand. The dict is a copy for the plugin; nothing here writes a
// change to it back.
py::dict record_dict(const Record& r) {
    py::dict d;
    d["id"] = r.id;
    for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i) d[RECORD_FIELDS[i]] = r.*RECORD_MEMBERS[i];
    return d;
}

// No person becomes None, so a plugin can test the result of find_user or find_helper for a code
// that nobody has.
py::object person_dict(const std::optional<Person>& p) {
    if (!p) return py::none();
    py::dict d;
    d["id"] = p->id;
    d["code"] = p->code;
    d["name"] = p->name;
    d["kana"] = p->kana;
    return d;
}

DB& db_of(PluginDB& db) { return db.db; }

// Both records and numbered_records read through here, so for the same month they list the same
// rows in the same order.
std::vector<NumberedRecord> month_rows(DB& db, int year, int month) {
    return numbered_records(db, month_selection(year, month));
}

}  // namespace

void remember_plugin_name(const std::string& id, const std::string& name) { plugin_names()[id] = name; }

namespace {
// The key must be the file name the plugin's code was compiled under, because a traceback asks
// linecache for lines by that name.
std::map<std::string, std::string>& plugin_sources() {
    static std::map<std::string, std::string> sources;
    return sources;
}

// Puts the remembered sources into linecache in its own entry form: size, modification time,
// lines, full name. A time of None makes linecache.checkcache leave the entry alone; with a real
// time it would look for the file on disk and could drop the entry. The lines keep their line
// ends, as linecache's own do.
void register_sources() {
    auto cache = py::module_::import("linecache").attr("cache");
    for (const auto& [file, code] : plugin_sources()) {
        const py::str text(code);
        cache[py::str(file)] = py::make_tuple(py::len(text), py::none(), text.attr("splitlines")(true), file);
    }
}
}  // namespace

// Storing a file again replaces its text, and the next trace shows the new lines, since
// write_trace registers all sources each time.
void remember_source(const std::string& file, const std::string& code) { plugin_sources()[file] = code; }

// A bound C++ function has no Python frame of its own, so the current globals are those of the
// Python code that called it. This works only during such a call and with the GIL held; from a Qt
// event with no Python running there is no frame and the result is empty.
std::string calling_plugin_name() {
    PyObject* globals = PyEval_GetGlobals();  // the frame of the plugin code that called us
    if (!globals) return {};
    // Both pointers are borrowed references and must not be released here.
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    if (!name || !PyUnicode_Check(name)) return {};
    const std::string module = PyUnicode_AsUTF8(name);
    // rfind with position 0 can match only at the start, so this tests for the prefix without
    // searching the whole name.
    if (module.rfind(MODULE_PREFIX, 0) != 0) return {};
    const std::string id = module.substr(MODULE_PREFIX.size());
    const auto it = plugin_names().find(id);
    return it == plugin_names().end() ? id : it->second;
}

// Takes str() of the Python exception value alone, because what() would add the type and the
// traceback to a text meant for a message box.
std::string error_text(const std::exception& e) {
    if (const auto* pe = dynamic_cast<const py::error_already_set*>(&e)) {
        py::gil_scoped_acquire gil;
        return py::str(pe->value());
    }
    return message_of(e);
}

void write_trace(const std::string& plugin, const std::exception& e) {
    std::cerr << "Talvo: 追加機能「" << plugin << "」: ";
    if (const auto* pe = dynamic_cast<const py::error_already_set*>(&e)) {
        py::gil_scoped_acquire gil;
        // An error need not have a traceback, and pybind11 cannot pass an empty object as an
        // argument, so each missing part goes to format_exception as None.
        const auto or_none = [](const py::object& o) -> py::object { return o ? o : py::none(); };
        try {
            // Must come before format_exception, which reads the source lines while it formats.
            register_sources();
            const auto lines =
                py::module_::import("traceback")
                    .attr("format_exception")(or_none(pe->type()), or_none(pe->value()), or_none(pe->trace()));
            // The heading's line is ended only once formatting has succeeded; if it fails, the
            // summary in the handler follows on the heading's own line.
            std::cerr << "\n";
            for (const auto& line : lines) std::cerr << line.cast<std::string>();
        } catch (const std::exception&) {
            std::cerr << pe->what() << "\n";  // the error's own summary
        }
    } else {
        std::cerr << message_of(e) << "\n";
    }
    std::cerr.flush();
}

void guard(const std::string& plugin, DB& db, ui::Prompter& prompter, QWidget* parent,
           const std::function<void()>& fn) {
    // Built before fn() runs, so that it notes whether a transaction was already open. When fn()
    // returns normally, its destructor does the check for a transaction left open.
    PluginCall call(db, plugin);
    try {
        fn();
    } catch (const std::exception& e) {
        call.finish();  // before the warning waits for the user
        write_trace(plugin, e);
        prompter.warn(parent,
                      QString::fromStdString("追加機能「" + plugin + "」でエラーが起きました。\n\n" + error_text(e)),
                      QString::fromUtf8(ui::DEFAULT_TITLE));
    }
}

// pybind11/stl.h must stay included in this unit: without it the vectors used here would still
// compile but fail with a TypeError when called.
void bind_logic(py::module_& logic) {
    logic.def("month_range", &month_range, "(first, last) days of a month as yyyy-mm-dd");
    logic.def("to_minutes", &to_minutes, "minutes since midnight of H:M");
    logic.def("parse_time", &parse_time, "a typed time as HH:MM, or None");
    logic.def("check_times", &check_times, "(start, end) as HH:MM; raises when the end is not after the start");
    logic.def("last_day_of", &last_day_of);
    logic.def("weekday_names", [] { return std::vector<std::string>(WEEKDAY_NAMES.begin(), WEEKDAY_NAMES.end()); });
    // The plain form of the month's rows; the sequence numbers are left out, and numbered_records
    // adds them to the same dict.
    logic.def("records", [](PluginDB& db, int year, int month) {
        py::list out;
        for (auto& r : month_rows(db_of(db), year, month)) out.append(record_dict(r));
        return out;
    });
    logic.def("numbered_records", [](PluginDB& db, int year, int month) {
        py::list out;
        for (auto& r : month_rows(db_of(db), year, month)) {
            auto d = record_dict(r);
            d["user_seq"] = r.user_seq;
            d["helper_seq"] = r.helper_seq;
            d["record_seq"] = r.record_seq;
            d["record_seq2"] = r.record_seq2;
            out.append(d);
        }
        return out;
    });
    logic.def("find_problems", [](PluginDB& db, int year, int month) {
        py::list out;
        for (const auto& p : find_problems(db_of(db), year, month))
            out.append(py::make_tuple(record_dict(p.record), p.reason));
        return out;
    });
    logic.def("people", [](PluginDB& db, const std::string& table) {
        // Only a known table word gets through; any other text raises ValueError in Python before
        // the store is asked.
        const auto kind = find_person_kind(table);
        if (!kind) throw py::value_error("table must be 'users' or 'helpers'");
        py::list out;
        for (const auto& p : db_of(db).people_sorted(*kind)) out.append(person_dict(p));
        return out;
    });
    logic.def("find_user",
              [](PluginDB& db, const std::string& code) { return person_dict(db_of(db).find_user(code)); });
    logic.def("find_helper",
              [](PluginDB& db, const std::string& code) { return person_dict(db_of(db).find_helper(code)); });
    logic.def("service_types", [](PluginDB& db) {
        py::list out;
        for (const auto& t : db_of(db).service_types())
            out.append(py::dict(py::arg("name") = t.name, py::arg("category") = t.category));
        return out;
    });
}

void bind_print_html(py::module_& print_html) {
    print_html.def("escape", &detail::_escape, "&, <, >, \" and ' as character references");
    print_html.def("doc", &detail::_doc, py::arg("title"), py::arg("body"), py::arg("orientation") = "landscape",
                   py::arg("cell_height") = "auto", py::arg("row_height") = "auto",
                   "a whole printable document with the program's style sheet");
    print_html.def("calendar_html", [](PluginDB& db, int year, int month, const std::vector<std::string>& names,
                                       const std::string& kind) {
        const auto people = find_person_kind(kind);
        if (!people) throw py::value_error("kind must be 'users' or 'helpers'");
        return calendar_html(db_of(db), year, month, names,
                             *people == PersonKind::User ? CalendarKind::user : CalendarKind::helper);
    });
    print_html.def("daicho_html",
                   [](PluginDB& db, int year, int month) { return daicho_html(db_of(db), year, month); });
    print_html.def(
        "open_in_browser",
        [](const std::string& text, const std::string& file_name) {
            // The path goes out as UTF-8 text, the form that talvo.ui's open_file takes back.
            return files::utf8_text(open_in_browser(text, file_name));
        },
        "writes the page into the print folder, opens it and returns its path");
}

}  // namespace talvo::host

PYBIND11_EMBEDDED_MODULE(talvo, m) {
    m.doc() = "The host environment of Talvo's plugins (docs/plugins.md).";
    // Database is registered before the submodules so that the signatures pybind11 writes for
    // their functions show its Python name and not the C++ type.
    talvo::host::bind_db(m);
    auto modules = py::module_::import("sys").attr("modules");
    const auto sub = [&](const char* name, void (*bind)(py::module_&)) {
        auto s = m.def_submodule(name);
        bind(s);
        // "import talvo.logic" is answered from sys.modules; talvo is built in and has no folder
        // in which Python could look for a submodule.
        modules[py::str(std::string("talvo.") + name)] = s;
    };
    sub("logic", talvo::host::bind_logic);
    sub("print_html", talvo::host::bind_print_html);
    sub("ui", talvo::host::bind_ui);
}
