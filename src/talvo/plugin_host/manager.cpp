/*
 * Runs plugin packages inside the embedded interpreter and keeps the menus and month checks they
 * register. Each package file is read and verified, executed as a fresh Python module, and given
 * an Api object whose calls append to the manager's lists. Meanwhile a background thread asks the
 * catalogue and installs newer packages; it touches no Python and only posts a result, which a
 * timer picks up on the thread that started the job, where new plugins are then loaded. A failure
 * in one package, or in one month check, becomes a message and the others carry on.
 */
#include "talvo/plugin_host/manager.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "talvo/plugin_host/host_objects.h"
#include "talvo/plugin_host/interpreter.h"
#include "talvo/plugins/catalogue.h"
#include "talvo/support/build_info.h"
#include "talvo/support/files.h"
#include "talvo/web/pairing.h"

namespace py = pybind11;

namespace talvo::host {
namespace fs = std::filesystem;

namespace {

constexpr int POLL_MS = 200;

// `api`, handed to each plugin's register().
struct Api {
    // Points at the manager's own cell, not at the manager, so an Api kept by Python code can see
    // that the manager has gone.
    std::shared_ptr<Manager*> manager;
    std::string plugin;
    py::object info;
    py::object db;

    // Each registration goes through here; once the destructor has emptied the cell, the plugin
    // gets a Python ValueError instead of a dangling reference.
    Manager& mgr() const {
        if (!*manager) throw py::value_error("the plugin manager has ended");
        return **manager;
    }
};

// The manifest as Python values, without loading the json module at start.
py::object to_py(const nlohmann::ordered_json& j) {
    // Signed and unsigned integers are separate cases so that both 64-bit ranges survive. Arrays
    // and objects recurse, and null ends up in the default as None.
    switch (j.type()) {
        case nlohmann::json::value_t::boolean:
            return py::bool_(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return py::int_(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return py::int_(j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return py::float_(j.get<double>());
        case nlohmann::json::value_t::string:
            return py::str(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            py::list out;
            for (const auto& v : j) out.append(to_py(v));
            return out;
        }
        case nlohmann::json::value_t::object: {
            py::dict out;
            for (const auto& [k, v] : j.items()) out[py::str(k)] = to_py(v);
            return out;
        }
        default:
            return py::none();
    }
}

// Binds the Api class into the module "talvo" once.
void bind_api() {
    auto talvo = py::module_::import("talvo");
    // Runs for every package, but pybind11 refuses to register the same C++ type twice, so the
    // attribute serves as the "already bound" mark.
    if (py::hasattr(talvo, "Api")) return;
    py::class_<Api>(talvo, "Api", "What a plugin's register(api) receives.")
        .def_readonly("info", &Api::info)
        .def_readonly("db", &Api::db)
        .def("add_menu",
             [](Api& api, const std::string& label, py::object callback) {
                 // The plugin name is copied and the callback holds a Python reference, so the
                 // entry works after the Api object is gone. A callback of None gives an entry
                 // that does nothing.
                 api.mgr().menus.push_back({label, [plugin = api.plugin, callback](ui::MainMenu& menu) {
                                                if (callback.is_none()) return;
                                                guard(plugin, menu.db, menu.prompter(), &menu,
                                                      [&] { callback(MainWindowRef{&menu}); });
                                            }});
             })
        .def("add_month_check", [](Api& api, py::object fn) {
            api.mgr().month_checks.push_back({api.plugin, std::move(fn), api.db});
        });
}

}  // namespace

Manager::Manager(DB& db_) : db(db_), self_(std::make_shared<Manager*>(this)) {}

// The cell is emptied first, so that Python code run by dropping these references can no longer
// reach the half-destroyed manager.
Manager::~Manager() {
    *self_ = nullptr;
    // Python objects go while the interpreter runs; the callbacks hold some of them.
    menus.clear();
    month_checks.clear();
}

Manager& Manager::load_all() {
    const auto folder = plugin_dir();
    load_all(folder);
    // Comes after the local packages, so that is_loaded() already knows them when the result
    // arrives.
    start_catalogue(folder, DEFAULT_WEB_URL, machine_code());
    return *this;
}

Manager& Manager::load_all(const fs::path& folder, std::string_view public_key) {
    for (const auto& name : package_names(folder)) load_file(folder / files::utf8_path(name), public_key);
    return *this;
}

// Confines a failure to its own file: reading, verifying, compiling and register() may all throw,
// and each ends as one line in problems plus a trace.
void Manager::load_file(const fs::path& file, std::string_view public_key) {
    const std::string name = files::utf8_text(file.filename());
    try {
        _load_one(name, read_package_file(file), public_key);
    } catch (const std::exception& e) {
        problems.push_back(name + "：" + error_text(e));
        write_trace(name, e);
    }
}

bool Manager::is_loaded(const std::string& id) const {
    return std::any_of(loaded.begin(), loaded.end(), [&](const auto& m) { return manifest_text(m, "id") == id; });
}

// Verification comes first, so neither the interpreter nor the plugin's code starts for a package
// that read_package refuses. Anything thrown here is left to the caller.
void Manager::_load_one(const std::string& name, const std::string& data, std::string_view public_key) {
    const Package package = read_package(data, public_key);
    const std::string id = manifest_text(package.manifest, "id");
    remember_plugin_name(id, manifest_text(package.manifest, "name", id));
    start_interpreter();
    bind_api();
    // A fresh module whose file is the package, its source kept so that tracebacks show the lines.
    const auto module_name = "talvo_plugin_" + id;
    // PyModule_New returns a new reference, so it is stolen rather than counted again; null means
    // that a Python error is set, which error_already_set carries on.
    auto module = py::reinterpret_steal<py::module_>(PyModule_New(module_name.c_str()));
    if (!module) throw py::error_already_set();
    module.attr("__file__") = name;
    // Entered before the code runs, so that the plugin can find its own module by name while it is
    // being executed.
    py::module_::import("sys").attr("modules")[py::str(module_name)] = module;
    remember_source(name, package.code);
    // Lives until the function returns, so the module body and register() both run within it.
    PluginCall call(db, manifest_text(package.manifest, "name", id));
    const auto builtins = py::module_::import("builtins");
    // The file name must equal the one given to remember_source, or tracebacks could not be
    // matched to the kept source.
    const py::object code = builtins.attr("compile")(py::bytes(package.code), name, "exec");
    builtins.attr("exec")(code, module.attr("__dict__"));
    const py::object info = to_py(package.manifest);
    Api api{self_, manifest_text(package.manifest, "name", id), info, py::cast(PluginDB(db, id))};
    const py::object register_fn = module.attr("register");
    register_fn(py::cast(std::move(api)));
    // Reached only when register() has returned, so a plugin that failed does not count as loaded.
    loaded.push_back(package.manifest);
}

// Lines added before a check fails are kept, and the failure adds one more. The result is iterated
// inside the try: None raises and lands in the catch, while a plain string "ab" would give two
// warnings, "a" and "b".
std::vector<std::string> Manager::month_warnings(int year, int month) {
    std::vector<std::string> out;
    for (const auto& check : month_checks) {
        PluginCall call(db, check.plugin);
        try {
            const py::object lines = check.fn(check.db, year, month, py::none(), py::none());
            for (const auto& line : lines) out.push_back(py::str(line));
        } catch (const std::exception& e) {
            write_trace(check.plugin, e);
            out.push_back("追加機能の確認ができませんでした（" + error_text(e) + "）");
        }
    }
    return out;
}

void Manager::start_catalogue(const fs::path& folder, const std::string& base_url, const std::string& code,
                              std::string_view public_key) {
    // One job at a time: the flag falls when the result is taken, not when the thread ends.
    if (base_url.empty() || catalogue_pending_) return;
    catalogue_pending_ = true;
    job_key_ = std::string(public_key);
    // Everything is captured by value and the manager not at all, so the thread shares no state
    // with it.
    catalogue_.start([folder, base_url, code, key = job_key_](std::stop_token stop,
                                                              const BackgroundTask<CatalogueResult>::Post& post) {
        http::Client client;
        // Declared after the client and so destroyed before it; a stop request can therefore never
        // call abort() on a dead client.
        const std::stop_callback abort(stop, [&client] { client.abort(); });
        CatalogueResult result;
        try {
            if (const auto list = fetch_list(code, base_url, &client)) {
                // A list without "plugins" gives a null value, for which install_from_list
                // installs nothing.
                const auto plugins = list->contains("plugins") ? list->at("plugins") : nlohmann::ordered_json();
                result.installed = install_from_list(plugins, folder, client_opener(client), key);
            }
        } catch (const std::exception& e) {
            result.error = message_of(e);
        }
        if (!stop.stop_requested()) post(std::move(result));
    });
    // The timer belongs to the calling thread and needs its event loop, which keeps the loading of
    // new plugins off the download thread.
    poll_ = std::make_unique<QTimer>();
    poll_->setInterval(POLL_MS);
    QObject::connect(poll_.get(), &QTimer::timeout, [this] { take_catalogue_result(); });
    poll_->start();
    catalogue_folder_ = folder;
}

bool Manager::catalogue_running() const { return catalogue_.running(); }

void Manager::take_catalogue_result() {
    const auto result = catalogue_.take();
    // Nothing there yet: the timer keeps running and asks again.
    if (!result) return;
    catalogue_pending_ = false;
    // Counted before the download error is added, so that the error alone is enough to call
    // menus_added.
    const std::size_t problems_before = problems.size();
    if (result->error) problems.push_back("追加機能のダウンロード：" + *result->error);
    // This may run inside the timer's own signal: it goes once the signal has returned.
    if (poll_) {
        poll_->stop();
        poll_.release()->deleteLater();
    }
    // A newer version of a plugin already running takes effect at the next start.
    const auto versions = installed_versions(catalogue_folder_);
    const std::size_t before = menus.size();
    for (const auto& id : result->installed) {
        // Skips an id already running, and one whose file is no longer found in the folder.
        if (is_loaded(id) || !versions.contains(id)) continue;
        // The file is read and verified again, with the same key the download was checked with.
        load_file(catalogue_folder_ / files::utf8_path(package_file_name(id, versions.at(id))), job_key_);
    }
    if ((menus.size() > before || problems.size() > problems_before) && menus_added) menus_added();
}

}  // namespace talvo::host
