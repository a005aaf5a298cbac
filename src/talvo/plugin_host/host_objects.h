#pragma once
// The objects plugin code receives: the data store with read access (and writes to the
// plugin's own tables and settings), the main window, and the guard that keeps a plugin's
// error out of Qt's event loop.
#include <QPointer>
#include <functional>
#include <string>
#include <string_view>

#include "talvo/plugin_host/python.h"
#include "talvo/ui/main_menu.h"

namespace talvo {
class DB;
}

namespace talvo::host {

// `api.db`: reads anything by bound parameters; writes only the plugin's own tables, indexes
// and settings, committed at once. No transaction statements.
class PluginDB {
public:
    PluginDB(DB& db_, std::string plugin_id) : db(db_), id(std::move(plugin_id)), prefix("plugin_" + id + "_") {}
    DB& db;
    std::string id;
    std::string prefix;
};

// Whether a table, index or setting key belongs to plugin `id`: it is "plugin_{id}_{name}"
// with a name that is not empty and holds no "_". Ids may hold "_" ("service_hours"), so the
// id runs up to the last "_": plugin "probe" does not own "plugin_probe_x_t", which could be
// plugin "probe_x"'s.
bool owned_by(std::string_view id, std::string_view name);

// Ends a call into plugin code on the office's connection: a transaction the call left open
// (and that was not open before it) is rolled back and said on standard error, so that the
// program's own writes reach the file and other connections are not locked out.
class PluginCall {
public:
    PluginCall(DB& db, std::string plugin);
    ~PluginCall();
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;
    // Does the check now; true when something was rolled back.
    bool finish();

private:
    DB& db_;
    std::string plugin_;
    bool was_open_;
    bool done_ = false;
};

// The main window as plugin code sees it: the owner of its windows and dialogs.
struct MainWindowRef {
    QPointer<ui::MainMenu> menu;
};

// The name of the plugin for messages: the manifest's "name", else its id.
void remember_plugin_name(const std::string& id, const std::string& name);
// Keeps a plugin's source so that its traces show the lines. linecache is loaded only when a
// trace is written: importing it at start cost a fifth of the interpreter's start.
void remember_source(const std::string& file, const std::string& code);
// The name of the plugin whose code is calling into the host now; empty outside plugin code.
std::string calling_plugin_name();

// The text of a Python error ("division by zero") or of any other error.
std::string error_text(const std::exception& e);
// Writes the error's trace (the Python traceback when there is one) to standard error.
void write_trace(const std::string& plugin, const std::exception& e);

// Runs a plugin's callback: an error becomes a warning over `parent` naming the plugin, its
// trace goes to standard error, and nothing reaches the event loop; a transaction the
// callback left open on `db` is rolled back (PluginCall).
void guard(const std::string& plugin, DB& db, ui::Prompter& prompter, QWidget* parent, const std::function<void()>& fn);

}  // namespace talvo::host
