#include "talvo/app/startup.h"

#include <cctype>
#include <string>
#include <system_error>

#include "talvo/support/files.h"
#include "talvo/platform/platform.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

// SQLite reads these as a private database that is gone when the program ends.
bool vanishing_name(const std::string& name) {
    if (name == ":memory:") return true;
    if (name.size() < 5) return false;
    std::string scheme = name.substr(0, 5);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "file:";
}

fs::path chosen_file(const std::optional<fs::path>& given) {
    if (given && !given->empty()) {
        if (vanishing_name(files::utf8_text(*given)))
            throw StartupError("「" + files::utf8_text(*given) +
                               "」はデータファイルの場所として使えません。--db にはファイルのパスを指定してください"
                               "（省略すると既定のデータファイルを使います）。");
        return *given;
    }
    try {
        return default_db_path();
    } catch (const fs::filesystem_error& e) {
        throw StartupError("データファイルのフォルダー「" + files::utf8_text(e.path1()) +
                           "」を作れませんでした。環境変数 APPDATA に書き込めるフォルダーを設定するか、"
                           "--db でデータファイルの場所を指定してください。");
    }
}

// A folder, a pipe or a device is no place for the data, whatever SQLite would make of it.
void refuse_special_file(const fs::path& file) {
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (!fs::exists(st) || fs::is_regular_file(st)) return;
    throw StartupError(
        "データファイルを開けませんでした：" + files::utf8_text(file) +
        "\n通常のファイルではありません（フォルダーや装置です）。データファイルのパスを指定してください。");
}

// Another account on the machine must not copy the office: its names, notes and roster key.
void make_office_private(const fs::path& file, bool own_folder, std::vector<fs::path>* open_to_others) {
    std::vector<fs::path> paths;
    if (own_folder) paths.push_back(file.parent_path());
    const std::string base = file.string();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) paths.emplace_back(base + suffix);
    for (const auto& p : paths)
        if (!platform::make_private(p) && open_to_others) open_to_others->push_back(p);
}

}  // namespace

std::unique_ptr<DB> open_office_db(const std::optional<fs::path>& path, std::vector<fs::path>* open_to_others) {
    const fs::path file = chosen_file(path);
    refuse_special_file(file);
    // A folder the user named is theirs to share; the default one is the program's own.
    make_office_private(file, !path || path->empty(), open_to_others);
    try {
        auto db = std::make_unique<DB>(file);
        db->seed_defaults();
        db->load_bundled_holidays();
        return db;
    } catch (const sqlite::Error& e) {
        throw StartupError(open_error_message(file, e));
    }
}

std::string open_to_others_notice(const std::vector<fs::path>& paths) {
    if (paths.empty()) return {};
    std::string list;
    for (const auto& p : paths) {
        list += '\n';
        list += p.string();
    }
    return "次のデータは、このパソコンのほかのユーザーも読める状態です。読めないように設定を変えられませんでした。\n" +
           list +
           "\n\nファイルの持ち主のユーザーで、ほかのユーザーの読み取りを許さないように変えるか、"
           "管理者に相談してください。";
}

}  // namespace talvo
