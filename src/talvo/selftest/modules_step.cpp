// Where the loaded libraries came from: a distributed build must carry its own plugin runtime
// rather than borrow an installed one.
#include <algorithm>
#include <cctype>

#include "talvo/platform/platform.h"
#include "talvo/plugin_host/load.h"
#include "talvo/selftest/selftest.h"
#include "talvo/selftest/steps.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo::selftest {
namespace fs = std::filesystem;

namespace {

// Compared without regard to letter case, and with either separator.
std::string folded(const fs::path& p) {
    std::string s = files::utf8_text(p);
    // Works byte by byte; taking unsigned char matters because tolower is undefined for the
    // negative values that UTF-8 bytes can have as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// A module found through a relative run path ("bin/../lib") still lies in the bundle.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // weakly_canonical follows links and accepts a path whose end does not exist. On an error the
    // path is tidied as text instead, so the check goes on.
    const fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

bool lies_in(const fs::path& file, const fs::path& folder) {
    // An empty folder would otherwise become the prefix "/", which begins every absolute Unix
    // path.
    if (folder.empty()) return false;
    std::string prefix = folded(resolved(folder));
    // The closing slash keeps "/app/lib" from matching a file in "/app/lib2".
    if (!prefix.ends_with('/')) prefix += '/';
    return folded(resolved(file)).starts_with(prefix);
}

// Looks at the file name alone, so "python311.dll" and "libpython3.11.so" match wherever they lie.
bool is_python_library(const fs::path& module) {
    const std::string name = folded(module.filename());
    return name.starts_with("python3") || name.starts_with("libpython3");
}

// A broad test, since "python" anywhere in the file name is enough; check_modules therefore
// applies it only to modules outside the bundle.
bool from_installed_python(const fs::path& module) {
    const std::string path = folded(module);
    return folded(module.filename()).find("python") != std::string::npos ||
           path.find("/programs/python/") != std::string::npos || path.find("site-packages") != std::string::npos;
}

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(files::utf8_text(p));
    return out;
}

}  // namespace

namespace detail {

nlohmann::ordered_json check_modules(const ModuleFacts& facts) {
    expect(!facts.modules.empty(), "読み込んだDLLの一覧が空");
    // Compared separately from the bundle folder, because the program file may lie outside it and
    // would then count as foreign if its name or path mentioned Python.
    const fs::path exe = resolved(facts.executable);
    const auto python = std::find_if(facts.modules.begin(), facts.modules.end(), is_python_library);
    std::vector<fs::path> installed;
    for (const auto& module : facts.modules)
        if (!lies_in(module, facts.bundle_dir) && resolved(module) != exe && from_installed_python(module))
            installed.push_back(module);
    // Stays empty when no Python library is loaded, which fails only a distributed build that has
    // an interpreter.
    const std::string python_dll = python == facts.modules.end() ? std::string() : files::utf8_text(*python);

    // Other builds may use an installed Python: they get the same report, but nothing about it
    // fails.
    if (facts.frozen) {
        expect(installed.empty(),
               "インストール済みのPythonのファイルを読み込んでいる：" + text::join(texts(installed), ", "));
        if (facts.interpreter)
            expect(python != facts.modules.end() && lies_in(*python, facts.bundle_dir),
                   "Python本体のDLLがexeの中身から読まれていない");
    }
    return {
        {"frozen", facts.frozen},
        {"executable", files::utf8_text(facts.executable)},
        {"bundle_dir", files::utf8_text(facts.bundle_dir)},
        {"python_dll", python_dll},
        {"modules_from_installed_python", texts(installed)},
        {"python_on_path", facts.python_on_path},
        {"dll_count", facts.modules.size()},
    };
}

}  // namespace detail

Detail modules_step(Context&) {
    auto modules = platform::loaded_modules();
    // Must precede the dereference below, as a list that could not be read has no value.
    expect(modules.has_value(), "読み込んだDLLの一覧を取れませんでした");
    return detail::check_modules({platform::is_distributed_build(), platform::executable_path(), platform::bundle_dir(),
                                  std::move(*modules), platform::python_on_path(), host::INTERPRETER_AVAILABLE});
}

}  // namespace talvo::selftest
