#include "talvo/plugin_host/interpreter.h"

#include <pybind11/embed.h>

#include <stdexcept>

#include "talvo/platform/platform.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo::host {
namespace fs = std::filesystem;

namespace detail {

std::vector<fs::path> module_path(const fs::path& bundle, const fs::path& shipped) {
    std::error_code ec;
    std::vector<fs::path> paths;
    // The distributed build carries its own standard library, so that it reads nothing of a
    // Python installed on the machine.
    const fs::path bundled = bundle / TALVO_PYTHON_BUNDLED;
    if (!bundle.empty() && fs::is_directory(bundled, ec))
        paths = {bundled, bundled / "lib-dynload"};
    else
        paths = {files::utf8_path(TALVO_PYTHON_STDLIB), files::utf8_path(TALVO_PYTHON_DYNLOAD)};
    // The program's own modules (the workbook writer among them): beside the shipped files
    // of an installed build, in the build folder for a build-tree run.
    const fs::path own = shipped / "python";
    paths.push_back(fs::is_directory(own, ec) ? own : files::utf8_path(TALVO_PYTHON_OWN));
    return paths;
}

}  // namespace detail

std::vector<fs::path> module_path() { return detail::module_path(platform::bundle_dir(), platform::shipped_dir()); }

namespace {

void check(PyStatus status, PyConfig* config) {
    if (PyStatus_Exception(status)) {
        if (config) PyConfig_Clear(config);
        throw std::runtime_error(status.err_msg ? status.err_msg : "Python could not start");
    }
}

}  // namespace

void start_interpreter() { detail::start_interpreter(module_path()); }

void detail::start_interpreter(const std::vector<fs::path>& paths) {
    if (Py_IsInitialized()) return;
    // UTF-8 whatever the locale, so that Japanese file names and texts survive.
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.utf8_mode = 1;
    check(Py_PreInitialize(&pre), nullptr);

    // Isolated: no environment variables, no user site, no current folder on the path;
    // no site import either, so that the path is exactly the one below.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.site_import = 0;
    config.write_bytecode = 0;
    config.module_search_paths_set = 1;
    // Wide text made from the UTF-8 name, never through the C++ locale, which under the program's
    // "C" locale cannot convert a Japanese folder name.
    for (const auto& p : paths)
        check(PyWideStringList_Append(&config.module_search_paths, text::to_wide(files::utf8_text(p)).c_str()),
              &config);
    pybind11::initialize_interpreter(&config, 0, nullptr, false);
}

}  // namespace talvo::host
