#pragma once
// Plugin packages: a ZIP archive of "manifest.json", "plugin.py" and "signature", the
// signature made by the maker over the digests of the first two.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/support/errors.h"
#include "talvo/support/zip.h"

namespace talvo {

// A package or a download is refused; the message says why in Japanese.
class PluginError : public Error {
public:
    using Error::Error;
};

inline constexpr char EXT[] = ".talvoplugin";

// The largest package file read at all, and the most its three members may inflate to. A
// real package holds a manifest of a few hundred bytes, a few to some hundred kilobytes of
// code and a signature of a few hundred bytes; the limits leave room for code a thousand
// times the sample's and for up to a thousand members the program ignores, and keep a hostile
// package from costing more than a few dozen megabytes before its signature is checked.
inline constexpr std::uint64_t PACKAGE_MAX = std::uint64_t{16} << 20;
inline constexpr zip::Limits PACKAGE_MEMBER_LIMITS{std::uint64_t{8} << 20, std::uint64_t{10} << 20, 1000};

// The built-in verification key (PEM SubjectPublicKeyInfo), fixed when the program is built.
extern const std::string_view PUBLIC_KEY;

// The numbers of a dotted version text ("1.10.0" → 1, 10, 0); std::invalid_argument when a
// part is not a decimal number. Tuples compare element by element, a prefix being smaller.
std::vector<std::uint64_t> _version_tuple(std::string_view version);
bool valid_version(std::string_view version);

// Id and version of a package file name without its extension, split at the last "-";
// a name without "-" has the empty id.
struct PackageName {
    std::string id;
    std::string version;
};
PackageName split_package_name(std::string_view stem);
// The file name "{id}-{version}.talvoplugin".
std::string package_file_name(std::string_view id, std::string_view version);

// SHA-256 of the manifest's bytes followed by SHA-256 of the code's bytes.
std::string signed_bytes(std::string_view manifest, std::string_view source);

struct Package {
    nlohmann::ordered_json manifest;
    std::string code;
};
// The manifest and code of a verified package: PluginError when it is not a package (one
// larger than the limits above included), its signature does not verify with `public_key` or it needs a newer program;
// an unreadable manifest is an ordinary error.
Package read_package(std::string_view data, std::string_view public_key = PUBLIC_KEY);

// The bytes of a package file; PluginError "ファイルの形が正しくありません" without reading
// it when it is larger than PACKAGE_MAX.
std::string read_package_file(const std::filesystem::path& file);

// A package of the manifest's and the code's bytes, signed with a PEM private key: what the
// maker's signing tool and the self-test build.
std::string make_package(std::string_view manifest, std::string_view code, std::string_view private_pem,
                         zip::Method method = zip::Method::deflate);

// A verified package's manifest value as text (a number is written as JSON writes it); `def` when missing.
std::string manifest_text(const nlohmann::ordered_json& manifest, const char* field, std::string def = {});

// The folder "plugins" beside the default database file, created when missing.
std::filesystem::path plugin_dir();

}  // namespace talvo
