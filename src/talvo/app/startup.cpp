#include "talvo/app/startup.h"

#include <cctype>
#include <string>
#include <system_error>

#include "talvo/support/files.h"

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

}  // namespace

std::unique_ptr<DB> open_office_db(const std::optional<fs::path>& path) {
    const fs::path file = chosen_file(path);
    refuse_special_file(file);
    try {
        auto db = std::make_unique<DB>(file);
        db->seed_defaults();
        db->load_bundled_holidays();
        return db;
    } catch (const sqlite::Error& e) {
        throw StartupError(open_error_message(file, e));
    }
}

}  // namespace talvo
