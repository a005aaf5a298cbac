/*
 * Fetches the list of available plugins, downloads the newer ones into the plugin folder, and
 * tells which package files there should be loaded. The folder itself is the only record of what
 * is installed: ids and versions are read back from the file names each time. A download is
 * checked against the list and the public key before it is written, and older files of the same id
 * are removed only afterwards. Fetching the list fails quietly with an empty result, while
 * installing throws at the first bad entry.
 */
#include "talvo/plugins/catalogue.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "talvo/support/build_info.h"
#include "talvo/support/crypto.h"
#include "talvo/support/files.h"
#include "talvo/support/http.h"

namespace talvo {
namespace fs = std::filesystem;

namespace {

bool is_package_file(const fs::path& p) { return p.extension() == EXT; }

// Letters, digits, "_", "." and "-", neither empty nor starting with "." nor holding "..":
// a name part that stays inside the folder on every system.
bool safe_id(std::string_view id) {
    if (id.empty() || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
    for (const unsigned char c : id) {
        // Plain ranges rather than isalnum, whose answer depends on the locale; bytes of non-ASCII
        // UTF-8 text fall outside them and are refused.
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

std::string entry_text(const nlohmann::ordered_json& entry, const char* field) {
    if (!entry.is_object()) throw std::invalid_argument("a catalogue entry is not an object");
    return manifest_text(entry, field);
}

// Writes under a ".part" name and renames at the end, so an interrupted write never leaves half a
// package under a name the loader would pick up.
void write_package(const fs::path& folder, const std::string& name, const std::string& bytes) {
    fs::create_directories(folder);
    const fs::path part = folder / files::utf8_path(name + ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed by hand, since buffered data may fail to reach the disk only now; the check below
        // then sees it, and the file is no longer open when it is renamed.
        out.close();
        if (!out) throw std::runtime_error("could not write " + files::utf8_text(part));
    }
    fs::rename(part, folder / files::utf8_path(name));
}

void remove_other_versions(const fs::path& folder, const std::string& id, const std::string& keep) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const auto name = e.path().filename();
        if (!is_package_file(name) || files::utf8_text(name) == keep) continue;
        // Compares the whole id, so a plugin whose id merely begins with this one keeps its files.
        if (split_package_name(files::utf8_text(name.stem())).id != id) continue;
        std::error_code ignored;  // a file that cannot be deleted stays
        fs::remove(e.path(), ignored);
    }
}

}  // namespace

std::optional<nlohmann::ordered_json> fetch_list(const std::string& code) { return fetch_list(code, DEFAULT_WEB_URL); }

std::optional<nlohmann::ordered_json> fetch_list(const std::string& code, const std::string& base_url,
                                                 http::Client* client) {
    // An empty address, a failed request, a status other than 200 and a body that is not a JSON
    // object all give nullopt, so the caller cannot tell them apart.
    if (base_url.empty()) return std::nullopt;
    const std::string url =
        base_url + LIST_URL + "?" + http::form_encode({{"appkey", APP_KEY}, {"code", code}, {"v", APP_VERSION}});
    try {
        // Declared outside the if so that a client made here outlives the request. A caller passes
        // its own client to be able to abort it from another thread.
        std::optional<http::Client> own;
        if (!client) client = &own.emplace();
        http::Options options;
        options.timeout = std::chrono::seconds(8);
        options.connect_timeout = std::chrono::seconds(8);
        const auto reply = client->get(url, options);
        if (reply.status != 200) return std::nullopt;
        auto body = http::parse_json(reply.body);
        if (!body || !body->is_object()) return std::nullopt;
        return body;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Maps each id to its highest version. A folder that cannot be opened gives an empty map, and
// files with an invalid version are passed over.
std::map<std::string, std::string> installed_versions(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const auto name = e.path().filename();
        if (!is_package_file(name)) continue;
        auto [id, version] = split_package_name(files::utf8_text(name.stem()));
        if (!valid_version(version)) continue;
        const auto it = found.find(id);
        // An id not seen yet counts as "0", so a file at version "0" is not recorded. The
        // conditional yields a copy, which the reference keeps alive, so the assignment below
        // cannot disturb it.
        const std::string& current = it == found.end() ? std::string("0") : it->second;
        if (_version_tuple(current) < _version_tuple(version)) found[id] = version;
    }
    return found;
}

std::string default_opener(const std::string& url) {
    http::Client client;
    return client_opener(client)(url);
}

// The client is held by reference and must outlive the returned opener.
Opener client_opener(http::Client& client) {
    return [&client](const std::string& url) {
        http::Options options;
        options.timeout = std::chrono::seconds(30);
        const auto reply = client.get(url, options);
        // Throws, unlike fetch_list, so that an error page is never handed on as package bytes.
        if (reply.status != 200) throw std::runtime_error("HTTP " + std::to_string(reply.status) + ": " + url);
        return reply.body;
    };
}

// Returns the ids written in this call. An exception ends the whole list, but entries finished
// before it stay in the folder.
std::vector<std::string> install_from_list(const nlohmann::ordered_json& plugins, const fs::path& folder,
                                           const Opener& opener, std::string_view public_key) {
    std::vector<std::string> done;
    if (!plugins.is_array()) return done;
    auto installed = installed_versions(folder);
    for (const auto& entry : plugins) {
        const std::string id = entry_text(entry, "id");
        const std::string version = entry_text(entry, "version");
        // Checked before either value becomes part of a file name.
        if (!safe_id(id) || !valid_version(version))
            throw PluginError(id + "：追加機能の名前か版の書き方が正しくありません");
        // Only a higher version is downloaded: with 2 installed, an offered 2 or 1 is skipped, so
        // the list cannot take a plugin back to an older version.
        if (const auto it = installed.find(id);
            it != installed.end() && _version_tuple(version) <= _version_tuple(it->second))
            continue;
        const std::string url = entry_text(entry, "url");
        if (!http::allowed_address(url)) throw PluginError(id + "：ダウンロード先のアドレスが正しくありません");
        const std::string bytes = opener(url);
        if (crypto::hex(crypto::sha256(bytes)) != entry_text(entry, "sha256"))
            throw PluginError(id + "：ダウンロードしたファイルが壊れています");
        const Package package = read_package(bytes, public_key);
        // A valid signature does not say which package this is; without this check another plugin,
        // or another version, could be stored under the listed name.
        if (manifest_text(package.manifest, "id") != id || manifest_text(package.manifest, "version") != version)
            throw PluginError(id + "：ダウンロードしたファイルの中身が一覧と合いません");
        const std::string name = package_file_name(id, version);
        write_package(folder, name, bytes);
        // Only once the new file is in place, so a failed write leaves the previous version
        // usable.
        remove_other_versions(folder, id, name);
        // Keeps the map current within the loop, so a repeated entry with the same version is
        // skipped.
        installed[id] = version;
        done.push_back(id);
    }
    return done;
}

// The package files of a folder by name, each id only at its highest version.
std::vector<std::string> package_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const auto name = files::utf8_text(e.path().filename());
        // The length test drops a file named with the extension alone.
        if (name.size() > std::string_view(EXT).size() && name.ends_with(EXT)) names.push_back(name);
    }
    // Directory order is unspecified; sorting gives the same load order at each start.
    std::sort(names.begin(), names.end());
    const auto highest = installed_versions(folder);
    std::erase_if(names, [&](const std::string& name) {
        const auto [id, version] = split_package_name(files::utf8_text(files::utf8_path(name).stem()));
        const auto it = highest.find(id);
        // With versions 1 and 2 of one id, the highest is 2 and the file of 1 is dropped. A name
        // without a valid version stays in the list, so the caller still tries it and can report
        // it.
        return valid_version(version) && it != highest.end() && it->second != version;
    });
    return names;
}

}  // namespace talvo
