/*
 * Builds signed plugin packages and reads them back, with the naming and version rules both
 * directions share. `make_package` and `read_package` meet in `signed_bytes`, so a change there or
 * to the member names invalidates packages already made. Reading goes from cheap to costly: size,
 * archive members, signature, manifest, required program version. File names are joined and split
 * independently of what the manifest inside says.
 */
#include "talvo/plugins/package.h"

#include <fstream>
#include <stdexcept>

#include "talvo/plugins/plugin_key.h"
#include "talvo/store/db.h"
#include "talvo/support/build_info.h"
#include "talvo/support/crypto.h"
#include "talvo/support/text.h"
#include "talvo/support/zip.h"

namespace talvo {

const std::string_view PUBLIC_KEY = BUILT_IN_PUBLIC_KEY;

namespace {
constexpr char MANIFEST[] = "manifest.json";
constexpr char CODE[] = "plugin.py";
constexpr char SIGNATURE[] = "signature";
}  // namespace

// Numeric parts make "1.10" newer than "1.9", which a comparison of the texts would get backwards.
std::vector<std::uint64_t> _version_tuple(std::string_view version) {
    if (auto numbers = text::version_numbers(version)) return std::move(*numbers);
    throw std::invalid_argument("invalid version text: " + std::string(version));
}

bool valid_version(std::string_view version) { return text::version_numbers(version).has_value(); }

// Splitting at the last dash lets an id contain dashes: "my-tool-1.2.0" gives "my-tool" and
// "1.2.0".
PackageName split_package_name(std::string_view stem) {
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return {"", std::string(stem)};
    return {std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 1))};
}

std::string package_file_name(std::string_view id, std::string_view version) {
    return std::string(id) + "-" + std::string(version) + EXT;
}

// Hashing each part separately fixes the boundary between them: bytes moved from the manifest's
// end to the code's start change the result.
std::string signed_bytes(std::string_view manifest, std::string_view source) {
    return crypto::sha256(manifest) + crypto::sha256(source);
}

std::string make_package(std::string_view manifest, std::string_view code, std::string_view private_pem,
                         zip::Method method) {
    return zip::write_archive({{MANIFEST, std::string(manifest)},
                               {CODE, std::string(code)},
                               {SIGNATURE, crypto::rsa_sign_sha256(private_pem, signed_bytes(manifest, code))}},
                              method);
}

// A null value counts as missing, and a string comes back without its JSON quotes.
std::string manifest_text(const nlohmann::ordered_json& manifest, const char* field, std::string def) {
    const auto it = manifest.find(field);
    if (it == manifest.end() || it->is_null()) return def;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

Package read_package(std::string_view data, std::string_view public_key) {
    if (data.size() > PACKAGE_MAX) throw PluginError("ファイルの形が正しくありません");
    // Nothing is inflated beyond the limits, and only the three signed-over members are.
    const auto members = zip::read_members(data, {SIGNATURE, MANIFEST, CODE}, PACKAGE_MEMBER_LIMITS);
    if (!members || members->size() != 3) throw PluginError("ファイルの形が正しくありません");
    const std::string& manifest = members->at(MANIFEST);
    const std::string& code = members->at(CODE);
    // Checked before parsing, so that the JSON parser only sees bytes the signature covers.
    if (!crypto::rsa_verify_sha256(public_key, signed_bytes(manifest, code), members->at(SIGNATURE)))
        throw PluginError("署名が合いません");
    Package package{nlohmann::ordered_json::parse(manifest), code};
    if (!package.manifest.is_object()) throw std::invalid_argument("manifest.json is not a JSON object");
    // Without `min_app` the "0" becomes {0}, which no version tuple is below. Program 1.9.0 is
    // refused for "1.10", since 9 < 10.
    const std::string min_app = manifest_text(package.manifest, "min_app", "0");
    if (_version_tuple(APP_VERSION) < _version_tuple(min_app))
        throw PluginError("Talvo " + min_app + " 以降が必要です");
    return package;
}

std::string read_package_file(const std::filesystem::path& file) {
    const auto u8 = file.u8string();
    const std::string shown(u8.begin(), u8.end());
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + shown);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(in.tellg());
    // Tested before the unsigned cast, where -1 from a failed `tellg` would turn huge and be
    // reported as a malformed package.
    if (size < 0) throw std::runtime_error("cannot read " + shown);
    if (static_cast<std::uint64_t>(size) > PACKAGE_MAX) throw PluginError("ファイルの形が正しくありません");
    in.seekg(0);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A file that shrank since it was measured ends the read early and raises here.
    if (!in.read(bytes.data(), size)) throw std::runtime_error("cannot read " + shown);
    return bytes;
}

std::filesystem::path plugin_dir() {
    const auto dir = default_db_path().parent_path() / "plugins";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace talvo
