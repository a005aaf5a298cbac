// Plugin packages: signature, version texts and the versions a folder holds.
#include <gtest/gtest.h>

#include "plugin_test_support.h"
#include "talvo/plugins/catalogue.h"
#include "talvo/support/zip.h"
#include "test_support.h"

namespace talvo {
namespace {

using testing::maker_key;
using testing::other_key;

const std::string CODE = "def register(api):\n    api.add_menu('x', None)\n";

// Turns the outcome into a text that the case tables can compare. Only PluginError is caught;
// another exception leaves the helper and fails the test that called it.
std::string message_of_read(const std::string& data) {
    try {
        read_package(data, maker_key().public_pem);
    } catch (const PluginError& e) {
        return e.message();
    }
    return "accepted";
}

// Replaces one byte of a member; the archive stays well-formed.
std::string with_member(const std::string& package, const std::string& name, const std::string& bytes) {
    const std::vector<std::string> names = {"manifest.json", "plugin.py", "signature"};
    // The result is dereferenced unchecked, so the package passed in must be a readable archive.
    auto members = *zip::read_members(package, names);
    members[name] = bytes;
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& n : names) list.emplace_back(n, members[n]);
    return zip::write_archive(list);
}

TEST(PluginPackage, AcceptsASignedPackageAndGivesManifestAndCode) {
    const auto p = read_package(testing::package("hours", "1.0.0", CODE), maker_key().public_pem);
    EXPECT_EQ(p.manifest.at("id"), "hours");
    EXPECT_EQ(p.code, CODE);
}

TEST(PluginPackage, SignedBytesAreTheTwoDigests) {
    // A SHA-256 digest has 32 bytes, hence 64 in all, with the manifest's first and the code's
    // second. Swapping them would invalidate existing signatures.
    const std::string sb = signed_bytes("m", "c");
    ASSERT_EQ(sb.size(), 64u);
    EXPECT_EQ(crypto::hex(sb.substr(0, 32)), crypto::hex(crypto::sha256("m")));
    EXPECT_EQ(crypto::hex(sb.substr(32)), crypto::hex(crypto::sha256("c")));
}

TEST(PluginPackage, RefusalsSayWhy) {
    const std::string good = testing::package("hours", "1.0.0", CODE);
    std::string tampered_code = CODE;
    // Index 5 is the first 'e' of "register"; flipping its lowest bit makes it 'd', so the length
    // stays the same and only the digest can tell.
    tampered_code[5] ^= 1;
    const std::string manifest = testing::manifest_of("hours", "1.0.0");
    // The packages that need a newer program are signed with the accepted key, so the version is
    // the one reason left to refuse them. The altered ones keep the signature of the good package,
    // which no longer fits their digests.
    const struct {
        const char* name;
        std::string data;
        const char* message;
    } cases[] = {
        {"another key", testing::package("hours", "1.0.0", CODE, other_key()), "署名が合いません"},
        {"one byte of the code changed", with_member(good, "plugin.py", tampered_code), "署名が合いません"},
        {"manifest changed", with_member(good, "manifest.json", testing::manifest_of("hours", "9.0.0")),
         "署名が合いません"},
        {"needs a newer program",
         make_package(testing::manifest_of("hours", "1.0.0", "9.0"), CODE, maker_key().private_pem),
         "Talvo 9.0 以降が必要です"},
        {"needs a version one part longer than the program's",
         make_package(testing::manifest_of("hours", "1.0.0", "2.6.0.1"), CODE, maker_key().private_pem),
         "Talvo 2.6.0.1 以降が必要です"},
        {"not an archive", "PK\x03\x04 nothing", "ファイルの形が正しくありません"},
        {"empty", "", "ファイルの形が正しくありません"},
        {"no signature", zip::write_archive({{"manifest.json", manifest}, {"plugin.py", CODE}}),
         "ファイルの形が正しくありません"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of_read(c.data), c.message) << c.name;
}

TEST(PluginPackage, MinAppEqualOrMissingIsAccepted) {
    for (const std::string min_app : {"", "2.6.0", "2.6", "0"})
        EXPECT_EQ(
            message_of_read(make_package(testing::manifest_of("a", "1.0", min_app), CODE, maker_key().private_pem)),
            "accepted")
            << min_app;
}

TEST(PluginPackage, AManifestThatIsNotJsonIsAnOrdinaryError) {
    // The signature is valid here, so reading gets as far as parsing the manifest. The parser's
    // own exception comes through instead of a PluginError, which a handler for PluginError alone
    // would not catch.
    const auto data = make_package("{not json", CODE, maker_key().private_pem);
    EXPECT_THROW(read_package(data, maker_key().public_pem), nlohmann::json::parse_error);
}

TEST(PluginPackage, VersionTexts) {
    // Vectors compare part by part, and one that is the beginning of another is the smaller: {1,
    // 2} comes before {1, 2, 0}. Numeric parts put 9 before 10, where comparing texts would do the
    // reverse.
    EXPECT_LT(_version_tuple("1.2"), _version_tuple("1.2.0"));
    EXPECT_LT(_version_tuple("1.9.0"), _version_tuple("1.10.0"));
    EXPECT_EQ(_version_tuple("2.06"), (std::vector<std::uint64_t>{2, 6}));
    // The last text has 23 digits, more than the 20 of the largest 64-bit number, so overflow must
    // be refused rather than wrapped.
    for (const char* bad : {"", "1..2", "1.2.", ".1", "1.a", "1.-2", "1.+2", "1 .2", "99999999999999999999999"})
        EXPECT_FALSE(valid_version(bad)) << bad;
}

TEST(PluginPackage, FileNamesSplitAtTheLastDash) {
    // An id may contain dashes itself, so splitting at the first one would give "hours" and
    // "extra-1.2.0". Without a dash the id stays empty.
    EXPECT_EQ(split_package_name("hours-extra-1.2.0").id, "hours-extra");
    EXPECT_EQ(split_package_name("hours-extra-1.2.0").version, "1.2.0");
    EXPECT_EQ(split_package_name("hours").id, "");
}

TEST(PluginPackage, InstalledVersionsKeepTheHighestValidOne) {
    testing::TempDir dir;
    // For "hours", 1.10.0 beats 1.9 and 1.2.0, and "x" is no version. The names ending in .part
    // and .txt are passed over. The content is no real package, so the names alone must decide.
    for (const char* name :
         {"hours-1.2.0.talvoplugin", "hours-1.10.0.talvoplugin", "hours-1.9.talvoplugin", "hours-x.talvoplugin",
          "hours-extra-0.5.talvoplugin", "other-3.0.talvoplugin.part", "readme-4.0.txt"})
        testing::write_bytes(dir / name, "x");
    EXPECT_EQ(installed_versions(dir.path()),
              (std::map<std::string, std::string>{{"hours", "1.10.0"}, {"hours-extra", "0.5"}}));
    // A folder that does not exist counts as holding no plugins and must not throw.
    EXPECT_TRUE(installed_versions(dir / "missing").empty());
}

}  // namespace
}  // namespace talvo
