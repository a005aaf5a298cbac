// Start-up's plugins in a build without the embedded interpreter: none run, and the plugin
// menu says why.
#include "talvo/plugin_host/load.h"
#include "talvo/plugins/catalogue.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"

namespace talvo::host {

const bool INTERPRETER_AVAILABLE = false;

namespace {

class NoInterpreter final : public ui::PluginHost {
public:
    NoInterpreter() { problems.emplace_back(NO_INTERPRETER); }
    std::vector<std::string> month_warnings(int, int) override { return {}; }
};

}  // namespace

std::unique_ptr<ui::PluginHost> load_plugins(DB&) { return std::make_unique<NoInterpreter>(); }

Trial trial_load(DB&, const std::filesystem::path& folder, std::string_view public_key) {
    Trial trial;
    for (const auto& name : package_names(folder)) {
        try {
            read_package(read_package_file(folder / files::utf8_path(name)), public_key);
            ++trial.menus;
        } catch (const std::exception& e) {
            trial.problems.push_back(name + "：" + message_of(e));
        }
    }
    return trial;
}

}  // namespace talvo::host
