// Plugin packages: signature, version texts and the versions a folder holds.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <functional>

#include "plugin_test_support.h"
#include "talvo/plugins/catalogue.h"
#include "talvo/support/zip.h"
#include "test_support.h"

namespace talvo {
namespace {

using testing::maker_key;
using testing::other_key;

const std::string CODE = "def register(api):\n    api.add_menu('x', None)\n";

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
    auto members = *zip::read_members(package, names, PACKAGE_MEMBER_LIMITS);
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
    const std::string sb = signed_bytes("m", "c");
    // Two SHA-256 digests of 32 bytes each, the manifest's first. The fixed lengths keep the
    // border in place: a byte moved from the manifest to the code changes both halves. It is an
    // ASSERT because the cuts below need all 64 bytes.
    ASSERT_EQ(sb.size(), 64u);
    EXPECT_EQ(crypto::hex(sb.substr(0, 32)), crypto::hex(crypto::sha256("m")));
    EXPECT_EQ(crypto::hex(sb.substr(32)), crypto::hex(crypto::sha256("c")));
}

TEST(PluginPackage, RefusalsSayWhy) {
    const std::string good = testing::package("hours", "1.0.0", CODE);
    std::string tampered_code = CODE;
    // Index 5 is the first "e" of "register"; flipping its lowest bit gives "def rdgister".
    tampered_code[5] ^= 1;
    const std::string manifest = testing::manifest_of("hours", "1.0.0");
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

// Writes `size` as the uncompressed size of member `name` into its local header and its
// central directory entry, as a hostile package would declare it.
std::string with_declared_size(std::string zip, const std::string& name, std::uint32_t size) {
    const auto put = [&](std::size_t at) { std::memcpy(zip.data() + at, &size, 4); };  // little-endian host
    int patched = 0;
    // A central directory entry has 46 fixed bytes before its name and a local header has 30, so
    // stopping 46 bytes short of the end keeps the reads below inside the string.
    for (std::size_t i = 0; i + 46 < zip.size(); ++i) {
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                            static_cast<unsigned char>(zip[at + 1]) << 8);
        };
        // The name length is compared too, so a longer name that merely begins with `name` is not
        // patched. A local header has that length at 26 and the uncompressed size at 22; a central
        // entry has them at 28 and 24.
        if (zip.compare(i, 4, "PK\x03\x04") == 0 && zip.compare(i + 30, name.size(), name) == 0 &&
            u16(i + 26) == name.size()) {
            put(i + 22);
            ++patched;
        } else if (zip.compare(i, 4, "PK\x01\x02") == 0 && zip.compare(i + 46, name.size(), name) == 0 &&
                   u16(i + 28) == name.size()) {
            put(i + 24);
            ++patched;
        }
    }
    // One local header and one central entry must have been found. With fewer, the two would
    // disagree or nothing would be patched, and the caller would be testing something else.
    EXPECT_EQ(patched, 2) << name;
    return zip;
}

// A directory of `count` empty members (beyond 65,535 with a ZIP64 directory end) that all
// point at one local header: the most entries a package's bytes can declare. Written by hand,
// as libzip would take long to write as many.
std::string archive_of_empty_members(std::size_t count) {
    const auto u16 = [](std::string& s, std::size_t v) { s += {char(v & 0xFF), char(v >> 8 & 0xFF)}; };
    const auto u32 = [&](std::string& s, std::size_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16 & 0xFFFF);
    };
    const auto u64 = [&](std::string& s, std::uint64_t v) {
        u32(s, v & 0xFFFFFFFF);
        u32(s, v >> 32);
    };
    std::string local, central;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        const std::size_t offset = 0;
        // Only member 0 gets a local header; since each central entry gives offset 0, all of them
        // lead to it. The names "0", "1", "2" and so on keep the entries distinct.
        if (i == 0) {
            local += "PK\x03\x04";
            u16(local, 10), u16(local, 0), u16(local, 0), u16(local, 0), u16(local, 0x21);
            u32(local, 0), u32(local, 0), u32(local, 0), u16(local, name.size()), u16(local, 0);
            local += name;
        }
        central += "PK\x01\x02";
        u16(central, 20), u16(central, 10), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0x21);
        u32(central, 0), u32(central, 0), u32(central, 0), u16(central, name.size()), u16(central, 0);
        u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
        central += name;
    }
    std::string out = local + central;
    const std::size_t end64 = out.size();
    out += "PK\x06\x06";
    // 44 is the length of this record after its signature and the size field itself: 56 bytes in
    // all, less 12.
    u64(out, 44), u16(out, 45), u16(out, 45), u32(out, 0), u32(out, 0);
    u64(out, count), u64(out, count), u64(out, central.size()), u64(out, local.size());
    out += "PK\x06\x07";
    u32(out, 0), u64(out, end64), u32(out, 1);
    out += "PK\x05\x06";
    // Counts, size and offset filled with ones send the reader to the ZIP64 record, the only place
    // where 300,000 entries fit: a 16-bit count ends at 65,535.
    u16(out, 0), u16(out, 0), u16(out, 0xFFFF), u16(out, 0xFFFF), u32(out, 0xFFFFFFFF), u32(out, 0xFFFFFFFF);
    u16(out, 0);
    return out;
}

#ifndef _WIN32  // the memory cap of a child process is measured with fork and rlimits
// Runs `fn` in a child process and gives what it ended with ("accepted", the PluginError's
// message, or another error's text) and how far the child's peak memory grew, in kilobytes.
// The child's address space is capped so that a fault cannot take the machine's memory.
std::pair<std::string, long> outcome_and_peak_growth(const std::function<void()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", 0};
    const pid_t pid = ::fork();
    // The child ends with _exit inside this branch, so neither the rest of the test program nor
    // its exit handlers run a second time.
    if (pid == 0) {
        ::close(fds[0]);
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        // RLIMIT_AS counts what is already mapped, so the cap is the present size plus 512 MB (512
        // << 20 = 536,870,912 bytes).
        const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
        const rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
        // ru_maxrss is a high-water mark: memory that was taken and freed again still shows in the
        // difference.
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        std::string outcome = "accepted";
        try {
            fn();
        } catch (const PluginError& e) {
            outcome = e.message();
        } catch (const std::exception& e) {
            // The prefix keeps a bad_alloc caused by the cap apart from a refusal, which has to
            // show the PluginError's own text.
            outcome = std::string("other error: ") + e.what();
        }
        ::getrusage(RUSAGE_SELF, &after);
        // The number comes first, so the first space ends it even when the outcome has spaces of
        // its own: "1200 other error: x" splits into 1200 and "other error: x".
        const std::string report = std::to_string(after.ru_maxrss - before.ru_maxrss) + " " + outcome;
        [[maybe_unused]] const auto n = ::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    // The parent has closed its writing end, so the loop ends once the child is gone. Draining the
    // pipe before waitpid avoids waiting for a child that is itself waiting to write.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto space = report.find(' ');
    if (space == std::string::npos) return {"the child ended without a report", 0};
    return {report.substr(space + 1), std::stol(report.substr(0, space))};
}

// A header that declares gigabytes, or a deflate stream of a hundred megabytes, is refused as
// a package of the wrong shape while the start's memory grows by little: nothing is sized
// from a header, and nothing inflates past the limits.
TEST(PluginPackage, OversizedMembersAreRefusedWithoutTheirMemory) {
    const std::string manifest = testing::manifest_of("hours", "1.0.0");
    const std::string small = make_package(manifest, CODE, maker_key().private_pem);
    std::string big;
    {
        // The 104,857,600 zeros live only in this block, so they are released before the fork and
        // do not weigh on the measurement.
        const std::string zeros(100u << 20, '\0');
        big = make_package(manifest, zeros, other_key().private_pem);
    }
    ASSERT_LT(big.size(), 1u << 20);
    testing::TempDir dir;
    // 0xF0000000 is 4,026,531,840 bytes, or 3.75 times 2^30. The bomb that declares 1 kB lies the
    // other way, so a look at the header alone cannot catch it.
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"a manifest declaring 3.75 GB", with_declared_size(small, "manifest.json", 0xF0000000u)},
        {"the code declaring 3.75 GB", with_declared_size(small, "plugin.py", 0xF0000000u)},
        {"a deflate bomb of 100 MB", big},
        {"a deflate bomb declaring 1 kB", with_declared_size(big, "plugin.py", 1000)},
        {"a directory of 300,000 entries", archive_of_empty_members(300000)},
    };
    for (const auto& c : cases) {
        const auto file = dir / "probe-1.0.talvoplugin";
        testing::write_bytes(file, c.data);
        // Reading the file and reading the package both happen in the child, so the memory of
        // either counts. The expected text is the one for a wrong shape, so the refusal has to
        // come before the signature is judged.
        const auto [outcome, growth_kb] = outcome_and_peak_growth([&] { read_package(read_package_file(file)); });
        EXPECT_EQ(outcome, "ファイルの形が正しくありません") << c.name;
        EXPECT_LT(growth_kb, 64 * 1024) << c.name;
    }
    // A file larger than any package is not read at all (a sparse file takes no disk).
    const auto huge = dir / "huge-1.0.talvoplugin";
    testing::write_bytes(huge, small);
    std::filesystem::resize_file(huge, std::uint64_t{4} << 30);
    const auto [outcome, growth_kb] = outcome_and_peak_growth([&] { read_package(read_package_file(huge)); });
    EXPECT_EQ(outcome, "ファイルの形が正しくありません");
    EXPECT_LT(growth_kb, 64 * 1024);
    // The same reader still takes an ordinary package.
    testing::write_bytes(dir / "ok.talvoplugin", small);
    EXPECT_EQ(read_package(read_package_file(dir / "ok.talvoplugin"), maker_key().public_pem).code, CODE);
}
#endif

TEST(PluginPackage, MinAppEqualOrMissingIsAccepted) {
    // An empty text leaves min_app out of the manifest. "2.6" counts as lower than "2.6.0", so it
    // is accepted as well.
    for (const std::string min_app : {"", "2.6.0", "2.6", "0"})
        EXPECT_EQ(
            message_of_read(make_package(testing::manifest_of("a", "1.0", min_app), CODE, maker_key().private_pem)),
            "accepted")
            << min_app;
}

TEST(PluginPackage, AManifestThatIsNotJsonIsAnOrdinaryError) {
    const auto data = make_package("{not json", CODE, maker_key().private_pem);
    EXPECT_THROW(read_package(data, maker_key().public_pem), nlohmann::json::parse_error);
}

TEST(PluginPackage, VersionTexts) {
    // A version that is the beginning of a longer one is lower, {1, 2} before {1, 2, 0}. Parts
    // compare as numbers, so 1.9.0 comes before 1.10.0, which text order would reverse.
    EXPECT_LT(_version_tuple("1.2"), _version_tuple("1.2.0"));
    EXPECT_LT(_version_tuple("1.9.0"), _version_tuple("1.10.0"));
    EXPECT_EQ(_version_tuple("2.06"), (std::vector<std::uint64_t>{2, 6}));
    // The last text has 23 digits and does not fit 64 bits; it is refused, not wrapped.
    for (const char* bad : {"", "1..2", "1.2.", ".1", "1.a", "1.-2", "1.+2", "1 .2", "99999999999999999999999"})
        EXPECT_FALSE(valid_version(bad)) << bad;
}

// A version cannot hold a dash, so the last one is the border even when the id has dashes. A name
// without a dash gives an empty id.
TEST(PluginPackage, FileNamesSplitAtTheLastDash) {
    EXPECT_EQ(split_package_name("hours-extra-1.2.0").id, "hours-extra");
    EXPECT_EQ(split_package_name("hours-extra-1.2.0").version, "1.2.0");
    EXPECT_EQ(split_package_name("hours").id, "");
}

TEST(PluginPackage, InstalledVersionsKeepTheHighestValidOne) {
    testing::TempDir dir;
    // "hours-x" falls out for its version and the last two names for their endings. 1.10.0 beats
    // 1.9 by number, and "hours-extra" is an id of its own, not a version of "hours".
    for (const char* name :
         {"hours-1.2.0.talvoplugin", "hours-1.10.0.talvoplugin", "hours-1.9.talvoplugin", "hours-x.talvoplugin",
          "hours-extra-0.5.talvoplugin", "other-3.0.talvoplugin.part", "readme-4.0.txt"})
        testing::write_bytes(dir / name, "x");
    EXPECT_EQ(installed_versions(dir.path()),
              (std::map<std::string, std::string>{{"hours", "1.10.0"}, {"hours-extra", "0.5"}}));
    EXPECT_TRUE(installed_versions(dir / "missing").empty());
}

}  // namespace
}  // namespace talvo
