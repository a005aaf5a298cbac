#pragma once
// The objects plugin code receives: the data store with read access (and writes to the
// plugin's own tables and settings), the main window, and the guard that keeps a plugin's
// error out of Qt's event loop.
#include <QPointer>
#include <functional>
#include <string>

#include "talvo/plugin_host/python.h"
#include "talvo/ui/main_menu.h"

namespace talvo {
class DB;
}

namespace talvo::host {

// `api.db`: reads anything by bound parameters; writes only tables and settings whose names
// begin with "plugin_{id}_", committed at once.
class PluginDB {
public:
    PluginDB(DB& db_, std::string plugin_id) : db(db_), prefix("plugin_" + plugin_id + "_") {}
    DB& db;
    std::string prefix;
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
// trace goes to standard error, and nothing reaches the event loop.
void guard(const std::string& plugin, ui::Prompter& prompter, QWidget* parent, const std::function<void()>& fn);

}  // namespace talvo::host
