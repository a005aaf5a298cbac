// `api.db` for plugin code: reads by bound parameters; writes confined to the plugin's own
// tables and settings by SQLite's authorizer, so that a plugin cannot change the office's data.
#include <pybind11/stl.h>
#include <sqlite3.h>

#include <iostream>
#include <optional>
#include <string_view>

#include "talvo/plugin_host/host_module.h"
#include "talvo/plugin_host/host_objects.h"
#include "talvo/store/db.h"
#include "talvo/store/plugin_sql.h"
#include "talvo/support/sqlite.h"

namespace py = pybind11;

namespace talvo::host {
namespace {

struct Access {
    const std::string* id;  // the plugin's id; null: reads only
};

bool own(const Access& a, const char* name) { return a.id && name && owned_by(*a.id, name); }

int authorize(void* data, int action, const char* arg1, const char* arg2, const char*, const char*) {
    const auto& a = *static_cast<const Access*>(data);
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            // RENAME TO would carry a plugin's table out of its names (or into another's).
            return arg2 && std::string_view(arg2) == "sqlite_rename_table" ? SQLITE_DENY : SQLITE_OK;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE: {
            // The schema table changes with the plugin's own CREATE and DROP, which are checked themselves.
            const std::string_view table = arg1 ? arg1 : "";
            if (a.id && (table == "sqlite_master" || table == "sqlite_schema")) return SQLITE_OK;
            return own(a, arg1) ? SQLITE_OK : SQLITE_DENY;
        }
        case SQLITE_CREATE_TABLE:
        case SQLITE_DROP_TABLE:
            return own(a, arg1) ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_CREATE_INDEX:
        case SQLITE_DROP_INDEX: {
            // arg1 is the index, arg2 its table; a constraint's index carries SQLite's own name.
            const bool autoindex = arg1 && std::string_view(arg1).starts_with("sqlite_autoindex_");
            return own(a, arg2) && (autoindex || own(a, arg1)) ? SQLITE_OK : SQLITE_DENY;
        }
        case SQLITE_REINDEX:
            // CREATE INDEX fills the new index with a REINDEX of it.
            return own(a, arg1) ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_ALTER_TABLE:
            return own(a, arg2) ? SQLITE_OK : SQLITE_DENY;
        default:
            // Transactions and savepoints among them: the host opens and ends the plugin's writes.
            return SQLITE_DENY;
    }
}

sqlite::Params to_params(const py::iterable& params) {
    sqlite::Params out;
    for (const auto& p : params) out.push_back(to_value(p));
    return out;
}

py::list run(PluginDB& self, const std::string& sql, const py::iterable& params, bool writable) {
    const auto values = to_params(params);
    // Writes are checked against the plugin's id; without one, reads only.
    Access a{writable ? &self.id : nullptr};
    py::list rows;
    plugin_sql::run(self.db, sql, values, {authorize, &a}, writable,
                    [&rows](const sqlite::Row& row) { rows.append(to_py(row)); });
    return rows;
}

void check_setting_key(const PluginDB& self, const std::string& key) {
    if (!owned_by(self.id, key))
        throw py::value_error("plugins may only write settings whose keys are " + self.prefix +
                              "{name}, the name without \"_\"");
}

}  // namespace

PluginCall::PluginCall(DB& db, std::string plugin)
    : db_(db), plugin_(std::move(plugin)), was_open_(db.in_transaction()) {}

PluginCall::~PluginCall() {
    try {
        finish();
    } catch (...) {  // the error that left the call is the one to report
    }
}

bool PluginCall::finish() {
    if (done_) return false;
    done_ = true;
    if (was_open_ || !db_.in_transaction()) return false;
    db_.rollback();
    std::cerr << "Talvo: 追加機能「" << plugin_ << "」: 閉じられていない書き込み（トランザクション）を取り消しました\n";
    std::cerr.flush();
    return true;
}

bool owned_by(std::string_view id, std::string_view name) {
    constexpr std::string_view PREFIX = "plugin_";
    if (!name.starts_with(PREFIX)) return false;
    const auto last = name.rfind('_');
    return last >= PREFIX.size() && last + 1 < name.size() && name.substr(PREFIX.size(), last - PREFIX.size()) == id;
}

py::object to_py(const sqlite::Value& v) {
    return std::visit(
        [](const auto& x) -> py::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return py::none();
            else
                return py::cast(x);
        },
        v.variant());
}

py::dict to_py(const sqlite::Row& row) {
    py::dict d;
    for (std::size_t i = 0; i < row.size(); ++i) d[py::str(row.columns()[i])] = to_py(row.at(i));
    return d;
}

sqlite::Value to_value(py::handle h) {
    if (h.is_none()) return {};
    if (py::isinstance<py::bool_>(h)) return static_cast<long long>(h.cast<bool>());
    if (py::isinstance<py::int_>(h)) return h.cast<long long>();
    if (py::isinstance<py::float_>(h)) return h.cast<double>();
    if (py::isinstance<py::str>(h)) return h.cast<std::string>();
    throw py::type_error("a parameter must be None, int, float or str");
}

void bind_db(py::module_& m) {
    py::class_<PluginDB>(m, "Database",
                         "The office's data: reads by bound parameters; writes to the plugin's own tables.")
        .def(
            "query",
            [](PluginDB& self, const std::string& sql, const py::iterable& params) {
                return run(self, sql, params, false);
            },
            py::arg("sql"), py::arg("params") = py::tuple())
        .def(
            "query_one",
            [](PluginDB& self, const std::string& sql, const py::iterable& params) -> py::object {
                auto rows = run(self, sql, params, false);
                return rows.empty() ? py::none() : py::object(rows[0]);
            },
            py::arg("sql"), py::arg("params") = py::tuple())
        .def(
            "execute",
            [](PluginDB& self, const std::string& sql, const py::iterable& params) {
                return run(self, sql, params, true);
            },
            py::arg("sql"), py::arg("params") = py::tuple())
        .def_property_readonly("table_prefix", [](const PluginDB& self) { return self.prefix; })
        .def(
            "get_setting",
            [](PluginDB& self, const std::string& key, std::optional<std::string> def) {
                return self.db.get_setting(key, std::move(def));
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("set_setting", [](PluginDB& self, const std::string& key, const std::string& value) {
            check_setting_key(self, key);
            self.db.set_setting(key, value);
        });
}

}  // namespace talvo::host
