#pragma once
// The plugin host as start-up sees it: the plugins of the plugin folder, loaded, or the reason
// this build has none.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/ui/plugin_menu.h"

namespace talvo {
class DB;
}

namespace talvo::host {

// False in a build without the embedded interpreter: plugins are verified but never run.
extern const bool INTERPRETER_AVAILABLE;

// Shown in the plugin menu of a build without the interpreter.
inline constexpr char NO_INTERPRETER[] =
    "この版のTalvoには追加機能（プラグイン）を動かす仕組み（Python）が入っていないため、追加機能は使えません。";

// Never throws: a folder that cannot be read becomes one of the host's problems.
std::unique_ptr<ui::PluginHost> load_plugins(DB& db);

// What loading the packages of `folder` with `public_key` gave: the self-test's trial. Without
// the interpreter a package counts as loaded once its signature verifies.
struct Trial {
    std::size_t menus = 0;
    std::vector<std::string> problems;
};
Trial trial_load(DB& db, const std::filesystem::path& folder, std::string_view public_key);

}  // namespace talvo::host
