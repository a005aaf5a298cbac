// The maker's signing tool: packs a plugin's manifest.json and plugin.py from a folder into a
// signed package "{id}-{version}.talvoplugin" in the output folder and prints its path.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "talvo/plugins/package.h"
#include "talvo/support/files.h"

namespace {

// Binary mode keeps the bytes as they are on disk, without newline conversion, so what gets packed
// and signed is exactly the file's content. A file that cannot be opened throws.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + talvo::files::utf8_text(p));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: talvo-sign-plugin PRIVATE_KEY.pem PLUGIN_FOLDER OUTPUT_FOLDER\n";
        return 2;
    }
    try {
        const std::filesystem::path source = argv[2];
        const std::string manifest = read_file(source / "manifest.json");
        const std::string code = read_file(source / "plugin.py");
        // Parsed only to learn the id and version for the check and the file name; the package is
        // made from the manifest's original text. Invalid JSON throws and ends in the handler
        // below.
        const auto parsed = nlohmann::ordered_json::parse(manifest);
        const std::string id = talvo::manifest_text(parsed, "id");
        const std::string version = talvo::manifest_text(parsed, "version");
        // Checked before the private key is read and before the output folder is made, so a
        // refused manifest leaves nothing behind.
        if (id.empty() || !talvo::valid_version(version))
            throw std::runtime_error("manifest needs an id and a version");
        const std::string package = talvo::make_package(manifest, code, read_file(argv[1]));
        const std::filesystem::path out_dir = argv[3];
        std::filesystem::create_directories(out_dir);
        const auto out = out_dir / talvo::package_file_name(id, version);
        // Replaces an existing package of the same name. The temporary stream closes at the end of
        // this statement, before the path is printed.
        std::ofstream(out, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
        std::cout << talvo::files::utf8_text(out) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "talvo-sign-plugin: " << talvo::message_of(e) << "\n";
        return 1;
    }
}
