#pragma once
// The plugin manager: loads the verified packages of the plugin folder into the embedded
// interpreter and keeps what they register. The catalogue is asked in the background; a
// package it brings for a plugin not loaded yet is loaded when its download ends.
#include <QTimer>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/plugin_host/python.h"
#include "talvo/plugins/package.h"
#include "talvo/support/background_task.h"
#include "talvo/ui/plugin_menu.h"

namespace talvo {
class DB;
}

namespace talvo::host {

// What the catalogue's thread hands back; the thread never touches the interpreter or a window.
struct CatalogueResult {
    std::vector<std::string> installed;
    std::optional<std::string> error;
};

class Manager final : public ui::PluginHost {
public:
    explicit Manager(DB& db);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    DB& db;
    struct MonthCheck {
        std::string plugin;
        pybind11::object fn;
        pybind11::object db;  // the plugin's api.db
    };
    std::vector<MonthCheck> month_checks;
    std::vector<nlohmann::ordered_json> loaded;
    // `problems` is the PluginHost's, so that the plugin menu window shows them.

    // The plugin folder: its packages now, the catalogue in the background (when the build
    // names a web service).
    Manager& load_all();
    // The packages of `folder` only, without asking the catalogue.
    Manager& load_all(const std::filesystem::path& folder, std::string_view public_key = PUBLIC_KEY);
    // Asks the catalogue at `base_url` on a thread of its own and installs into `folder`; the
    // user-interface thread loads new plugins when it ends. The manager's end aborts it.
    void start_catalogue(const std::filesystem::path& folder, const std::string& base_url, const std::string& code,
                         std::string_view public_key = PUBLIC_KEY);
    bool catalogue_running() const;
    // Takes the catalogue's result if it is there (the timer does this on its own).
    void take_catalogue_result();

    void _load_one(const std::string& name, const std::string& data, std::string_view public_key = PUBLIC_KEY);
    std::vector<std::string> month_warnings(int year, int month) override;

private:
    void load_file(const std::filesystem::path& file, std::string_view public_key);
    bool is_loaded(const std::string& id) const;

    // Shared with the plugins' Api objects, which may outlive the manager.
    std::shared_ptr<Manager*> self_;
    std::unique_ptr<QTimer> poll_;
    std::string job_key_;
    std::filesystem::path catalogue_folder_;
    bool catalogue_pending_ = false;
    BackgroundTask<CatalogueResult> catalogue_;  // last: aborted and joined first
};

}  // namespace talvo::host
