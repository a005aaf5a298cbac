// Start-up's plugins in a build with the embedded interpreter.
#include <iostream>

#include "talvo/plugin_host/load.h"
#include "talvo/plugin_host/manager.h"
#include "talvo/support/errors.h"

namespace talvo::host {

const bool INTERPRETER_AVAILABLE = true;

std::unique_ptr<ui::PluginHost> load_plugins(DB& db) {
    auto manager = std::make_unique<Manager>(db);
    // A plugin never stops the program, not even when its folder cannot be made.
    try {
        manager->load_all();
    } catch (const std::exception& e) {
        manager->problems.push_back(message_of(e));
        std::cerr << "Talvo: 追加機能: " << message_of(e) << "\n";
    }
    return manager;
}

Trial trial_load(DB& db, const std::filesystem::path& folder, std::string_view public_key) {
    Manager manager(db);
    manager.load_all(folder, public_key);
    return {manager.menus.size(), manager.problems};
}

}  // namespace talvo::host
