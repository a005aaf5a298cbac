#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "deep_json.h"
#include "loopback_server.h"
#include "standin/standin.h"
#include "talvo/support/build_info.h"
#include "talvo/support/crypto.h"
#include "talvo/update/updater.h"
#include "test_support.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using standin::Failure;
using standin::Json;
using talvo::testing::LoopbackServer;
using talvo::testing::TempDir;
using talvo::testing::TestCertificate;

// The executable of the system the tests run on, as an archive carries it, and another system's.
#ifdef _WIN32
const std::string PROGRAM = "MZ";
// MEMBER is the name looked for inside the archive, EXTRACTED the file name download writes it
// under.
const std::string MEMBER = "talvo.exe";
const std::string EXTRACTED = "Talvo.new.exe";
// The literal is split because a hex escape takes every hex digit that follows. Written in one
// piece, the E of ELF would become part of the escape.
const std::string FOREIGN =
    "\x7f"
    "ELF linux program";
const std::string NO_PROGRAM = "ダウンロードしたファイルに Talvo.exe が入っていませんでした。";
const std::string NOT_OURS = "ダウンロードしたファイルが Windows のプログラムではありませんでした。";
#else
// Only the leading bytes that mark a Linux executable are given; the tests append any text they
// like. The literal is split for the same reason as in the Windows branch.
const std::string PROGRAM =
    "\x7f"
    "ELF";
const std::string MEMBER = "talvo";
const std::string EXTRACTED = "talvo.new";
const std::string FOREIGN = "MZ windows program";
const std::string NO_PROGRAM = "ダウンロードしたファイルに talvo が入っていませんでした。";
const std::string NOT_OURS = "ダウンロードしたファイルが Linux のプログラムではありませんでした。";
#endif

// Turns the outcome of a call into text that can be compared. Only UpdateError is caught, so any
// other exception escapes and fails the test. The fixed text for success makes a missing error
// show up as a plain mismatch.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const UpdateError& e) {
        return e.message();
    }
    return "(no error)";
}

// Binary mode keeps Windows from changing line ends in the bytes. A file that cannot be opened
// gives an empty string, not an error, so the comparison at the caller is what fails.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A ZIP archive holding the members in this order.
std::string make_zip(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    // Truncating matters because the fixture writes every archive to the same scratch file;
    // members of an earlier archive would otherwise stay in it.
    zip_t* z = zip_open(scratch.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, bytes] : members) {
        // The final 0 leaves the bytes owned by the caller. libzip reads them only in zip_close,
        // so members must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    // The archive is written to disk by this call, so the file can be read back only afterwards.
    if (zip_close(z) != 0) ADD_FAILURE() << "zip_close failed";
    return read_all(scratch);
}

// The stand-in over TLS (as the real service) and plain http on the loopback, with downloads
// landing in a temporary folder of the test's own.
class Update : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to exist before TMPDIR names it, as downloads create their own folders
        // inside it.
        fs::create_directories(dir / "tmp");
        // The old value is copied into a string, since the pointer from getenv may become invalid
        // once setenv changes the variable. An unset variable is remembered as such, so TearDown
        // can unset it again instead of leaving it empty.
        saved_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("TMPDIR", (dir / "tmp").string().c_str(), 1);
#ifdef _WIN32
        ::setenv("TMP", (dir / "tmp").string().c_str(), 1);  // what GetTempPath reads first
#endif
        ::setenv("TALVO_UPDATE_URL", (tls_loop.url("https") + "/update.php").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TALVO_UPDATE_URL");
        if (saved_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
#ifdef _WIN32
        ::unsetenv("TMP");  // TEMP takes over
#endif
        service.release();
    }

    std::string file_url(const std::string& name) { return tls_loop.url("https") + "/files/" + name; }
    // An answer offering `archive` as version 9.0.0.
    UpdateInfo offer(const std::string& archive, bool with_length = true) {
        // The digest is computed from the very bytes served, so a download of this offer passes
        // the digest check unless a test changes one of them. The size stays 0, which leaves the
        // reply's own length as the only source for a progress total. Each call publishes under
        // the same name, update.zip.
        service.add_file("update.zip", archive, with_length);
        return UpdateInfo{"9.0.0", file_url("update.zip"), crypto::hex(crypto::sha256(archive)), 0, true};
    }
    std::string zip(const std::vector<std::pair<std::string, std::string>>& members) {
        return make_zip(dir / "scratch.zip", members);
    }

    // The order of these members matters. The folder comes first because the certificate and the
    // service use its path, and the TLS server needs the certificate files. Destruction runs the
    // other way round, so the loopback servers go before the servers they refer to, and the folder
    // goes last.
    TempDir dir;
    TestCertificate cert{dir.path()};
    standin::Standin service{dir / "web", APP_KEY};
    httplib::SSLServer tls{cert.cert.string().c_str(), cert.key.string().c_str()};
    httplib::Server plain;
    // Exists only to run both attach calls at this point of construction, after the servers are
    // built and before the loopback members are made from them.
    bool attached = (service.attach(tls), service.attach(plain), true);
    LoopbackServer tls_loop{tls};
    LoopbackServer plain_loop{plain};
    UpdateNetwork net{nullptr, cert.cert.string()};
    std::optional<std::string> saved_tmpdir;
};

TEST(UpdateVersion, ComparesNumberByNumberAndCountsOddTextsAsZero) {
    // Versions become lists of numbers compared from the left: 2.10 beats 2.6.0 because 10 is
    // greater than 6, where a comparison as text would say the opposite.
    const auto current = detail::_ver("2.6.0");
    const std::vector<std::pair<std::string, bool>> newer = {
        {"2.6.1", true},  {"2.10", true}, {"3", true},         {"2.6.0", false},
        {"2.5.9", false}, {"2.6", false}, {"2.7-beta", false}, {"", false},
    };
    for (const auto& [version, is_newer] : newer) EXPECT_EQ(detail::_ver(version) > current, is_newer) << version;
    // A list that is the beginning of another one is the smaller, so 2.6 counts as older than
    // 2.6.0, not as equal.
    EXPECT_LT(detail::_ver("2.6"), current);
    // One odd part spoils the whole text: 2.7-beta gives a single 0, not 2 followed by 0. Such a
    // version is therefore never offered as newer than 2.6.0.
    EXPECT_EQ(detail::_ver("2.7-beta"), std::vector<std::uint64_t>{0});
    EXPECT_EQ(detail::_ver("2..1"), std::vector<std::uint64_t>{0});
}

TEST_F(Update, CheckReadsTheAnswerAndComparesWithTheRunningVersion) {
    service.set_reply("/update.php", Json{{"ok", true},
                                          {"version", "99.0.0"},
                                          {"url", file_url("a.zip")},
                                          {"sha256", "AB"},
                                          {"size", 1234},
                                          {"note", "ignored"}});
    const UpdateInfo info = check_latest(APP_VERSION, net);
    EXPECT_EQ(info.version, "99.0.0");
    EXPECT_EQ(info.url, file_url("a.zip"));
    // The digest is passed on as sent, in upper case here; the comparison in download is what
    // ignores case.
    EXPECT_EQ(info.sha256, "AB");
    EXPECT_EQ(info.size, 1234u);
    EXPECT_TRUE(info.newer);

    // The number 1 is accepted for ok, and a missing size becomes 0. An answer naming the running
    // version is a normal result with newer unset, not an error.
    service.set_reply("/update.php",
                      Json{{"ok", 1}, {"version", APP_VERSION}, {"url", file_url("a.zip")}, {"sha256", "ab"}});
    const UpdateInfo same = check_latest(APP_VERSION, net);
    EXPECT_FALSE(same.newer);
    EXPECT_EQ(same.size, 0u);
}

TEST_F(Update, AnAnswerWithoutWhatTheDownloadNeedsCannotBeRead) {
    // Every case but the last changes a single field of this good answer, so a rejection can only
    // come from that field.
    const Json good{{"ok", true}, {"version", "9.0.0"}, {"url", file_url("a.zip")}, {"sha256", "ab"}};
    auto without = [&](const char* field) {
        Json j = good;
        j.erase(field);
        return j;
    };
    auto with = [&](const char* field, Json value) {
        Json j = good;
        j[field] = std::move(value);
        return j;
    };
    // Plain http is refused for the archive even on the loopback, although the endpoint itself may
    // use it there, as the override test shows.
    const std::vector<std::pair<std::string, Json>> answers = {
        {"ok false", with("ok", false)},
        {"ok zero", with("ok", 0)},
        {"no ok", without("ok")},
        {"no sha256", without("sha256")},
        {"empty version", with("version", "")},
        {"version not text", with("version", 3)},
        {"no url", without("url")},
        {"archive over plain http", with("url", plain_loop.url() + "/files/a.zip")},
        {"archive over ftp", with("url", "ftp://example.com/a.zip")},
        {"not an object", Json::array({good})},
    };
    for (const auto& [name, answer] : answers) {
        service.set_reply("/update.php", answer);
        EXPECT_EQ(message_of([&] { check_latest(APP_VERSION, net); }), MSG_UPDATE_INFO_UNREADABLE) << name;
    }
}

TEST_F(Update, AnAnswerNestedTooDeepCannotBeRead) {
    const std::string deep = testing::nested_arrays();
    // The second body would be a good answer but for its note, a field the updater does not use.
    // Depth must be limited for the whole text, not only for the fields that are read.
    for (const std::string& body :
         {deep,
          R"({"ok":true,"version":"9.0.0","url":")" + file_url("a.zip") + R"(","sha256":"ab","note":)" + deep + "}",
          testing::nested_arrays(testing::HOSTILE_DEPTH, true)}) {
        // fail_next takes a raw body, which set_reply cannot, as it wants a Json value. Status 200
        // makes sure that the body is what gets rejected, not the status.
        service.fail_next("/update.php", Failure{200, body});
        EXPECT_EQ(message_of([&] { check_latest(APP_VERSION, net); }), MSG_UPDATE_INFO_UNREADABLE)
            << body.substr(0, 80);
    }
}

// A size is only a hint for progress: one that is no byte count a file can have is left out, not converted.
TEST_F(Update, ASizeBeyondAnyFileIsLeftOut) {
    // The double 2^64 is one above the largest 64-bit value, and converting it would be undefined,
    // so it counts as no size. 1e19 lies below that and is kept, as is the integer 2^64 - 1. A
    // whole number written as 1234.0 is fine, 0.5 is not. In every case the check itself still
    // succeeds.
    const std::vector<std::pair<Json, std::uint64_t>> sizes = {
        {1e30, 0},
        {1.8446744073709552e19, 0},  // 2^64
        {-5, 0},
        {-1e30, 0},
        {0.5, 0},
        {"1234", 0},
        {1e19, 10000000000000000000u},
        {18446744073709551615u, 18446744073709551615u},
        {1234.0, 1234},
    };
    for (const auto& [size, expected] : sizes) {
        service.set_reply(
            "/update.php",
            Json{{"ok", true}, {"version", "9.0.0"}, {"url", file_url("a.zip")}, {"sha256", "ab"}, {"size", size}});
        EXPECT_EQ(check_latest(APP_VERSION, net).size, expected) << size.dump();
    }
}

TEST_F(Update, AnEndpointThatGivesNoJsonIsAConnectionProblem) {
    // This standing reply would be reported as unreadable because it has no version or url. The
    // different message expected below therefore proves that each request met one of the queued
    // failures.
    service.set_reply("/update.php", Json{{"ok", true}});
    service.fail_next("/update.php", Failure{500, R"({"ok":true})"});
    service.fail_next("/update.php", Failure{200, "<html>maintenance</html>", "text/html"});
    // The byte ff can never occur in UTF-8, so this body is no valid JSON although its brackets
    // and quotes fit.
    service.fail_next("/update.php", Failure{200, "{\"ok\":true,\"version\":\"\xff\"}"});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(message_of([&] { check_latest(APP_VERSION, net); }), MSG_UPDATE_CHECK_FAILED) << i;

    // Nothing listens on a port just given up.
    int closed_port = 0;
    {
        // The address leaves the port at 0, so bind lets the system choose a free one and
        // getsockname tells which. The socket never listens and is closed before the request, so
        // connecting to that port is refused.
        const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port is stored in network byte order and must be converted before it goes into the
        // address text.
        closed_port = ntohs(addr.sin_port);
#ifdef _WIN32
        ::closesocket(fd);
#else
        ::close(fd);
#endif
    }
    ::setenv("TALVO_UPDATE_URL", ("http://127.0.0.1:" + std::to_string(closed_port) + "/update.php").c_str(), 1);
    EXPECT_EQ(message_of([&] { check_latest(APP_VERSION, net); }), MSG_UPDATE_CHECK_FAILED);
}

TEST_F(Update, TheEndpointOverrideKeepsItsQueryAndA32BitBuildAddsItsArchitecture) {
    service.set_reply("/update.php",
                      Json{{"ok", true}, {"version", "1"}, {"url", file_url("a.zip")}, {"sha256", "ab"}});
    ::setenv("TALVO_UPDATE_URL", (plain_loop.url() + "/update.php?channel=beta").c_str(), 1);
    // The architecture joins the query of the override instead of replacing it. The parameters are
    // compared as a map, so their order in the address does not matter.
    check_latest(APP_VERSION, net, "x86");
    EXPECT_EQ(service.last_query("/update.php"),
              (std::map<std::string, std::string>{{"arch", "x86"}, {"channel", "beta"}}));
    check_latest(APP_VERSION, net, "x64");
    EXPECT_EQ(service.last_query("/update.php"), (std::map<std::string, std::string>{{"channel", "beta"}}));
    // Without an existing query the parameter starts with a question mark, not an ampersand.
    EXPECT_EQ(detail::endpoint_for("https://h/update.php", "x86"), "https://h/update.php?arch=x86");

    // Only an address the program may reach replaces the built-in one.
    const std::string base = DEFAULT_WEB_URL;
    const std::string built_in = base.empty() ? "" : base + "/update.php";
    // Refused are plain http to another host, a scheme other than http or https, and an empty
    // text. update_url then falls back to the built-in address, which is itself empty if no web
    // address was built in.
    for (const char* refused : {"http://example.com/update.php", "file:///etc/passwd", ""}) {
        ::setenv("TALVO_UPDATE_URL", refused, 1);
        EXPECT_EQ(update_url(), built_in) << refused;
    }
    // The empty override from the loop is still set here, so the built-in address would be used.
    // Running the check only when there is none keeps the test from contacting a real server.
    if (built_in.empty()) {
        EXPECT_EQ(message_of([&] { check_latest(APP_VERSION, net); }), MSG_UPDATE_NOT_CONFIGURED);
    }
}

TEST_F(Update, DownloadFindsTheProgramWhereverTheArchiveKeepsItAndVerifiesIt) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> members;
        std::string expected;  // extracted bytes, or the error message
    };
    const std::string program = PROGRAM + "new program";
    std::string upper = MEMBER;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The member is found by the last part of its path, with either slash as separator and case
    // ignored. Of two matches the first in archive order wins. A folder named like the program, or
    // a file inside it, does not count, and a match must also start with the bytes of this
    // system's executables.
    const std::vector<Case> cases = {
        {"at the top", {{"readme.txt", "hello"}, {MEMBER, program}}, program},
        {"in a version folder", {{"Talvo-9.0.0/", ""}, {"Talvo-9.0.0/" + MEMBER, program}}, program},
        {"backslashes and upper case", {{"Talvo-9.0.0\\" + upper, program}}, program},
        {"the first of two", {{"a/T" + MEMBER.substr(1), program}, {"b/" + MEMBER, PROGRAM + "second"}}, program},
        {"only look-alikes", {{MEMBER + "/", ""}, {MEMBER + "/readme", "x"}, {"talvo.txt", PROGRAM}}, NO_PROGRAM},
        {"not a program", {{MEMBER, FOREIGN}}, NOT_OURS},
    };
    for (const auto& c : cases) {
        const UpdateInfo info = offer(zip(c.members));
        try {
            // Either outcome is checked against the same field: the extracted bytes if download
            // returns, the message if it throws.
            EXPECT_EQ(read_all(download(info, {}, net)), c.expected) << c.name;
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.message(), c.expected) << c.name;
        }
    }

    // The digest in upper case matches; another digest is a damaged download.
    UpdateInfo info = offer(zip({{MEMBER, program}}));
    for (char& ch : info.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const fs::path exe = download(info, {}, net);
    EXPECT_EQ(exe.filename(), EXTRACTED);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // the swapper is started from it
#endif
    // The archive served is still the good one; only the promised digest differs, so the error
    // must come from that comparison.
    info.sha256 = crypto::hex(crypto::sha256("something else"));
    EXPECT_EQ(message_of([&] { download(info, {}, net); }), MSG_DOWNLOAD_CORRUPT);
}

TEST_F(Update, DownloadsThatCannotBeUsedSayTheDownloadFailed) {
    // The digest is that of this very text and matches, so the failure comes from opening it as an
    // archive and not from the digest check.
    UpdateInfo not_zip = offer("this is not an archive");
    EXPECT_EQ(message_of([&] { download(not_zip, {}, net); }), MSG_DOWNLOAD_FAILED);

    UpdateInfo missing = offer(zip({{MEMBER, PROGRAM}}));
    // Nothing was published under this name, while the digest still belongs to a good archive.
    missing.url = file_url("missing.zip");
    EXPECT_EQ(message_of([&] { download(missing, {}, net); }), MSG_DOWNLOAD_FAILED);

    UpdateInfo dropped = offer(zip({{MEMBER, PROGRAM}}));
    // The published archive is good, so only the reply scripted for this one request can make the
    // download fail.
    service.fail_next("/files/update.zip",
                      Failure{200, std::string(4096, 'x'), "application/zip", std::chrono::milliseconds(0), true});
    EXPECT_EQ(message_of([&] { download(dropped, {}, net); }), MSG_DOWNLOAD_FAILED);
}

TEST_F(Update, ProgressComesPerChunkOnlyWhenTheTotalIsKnown) {
    // Stored random bytes keep the archive a little over two chunks long.
    const std::string archive = zip({{MEMBER, PROGRAM + crypto::random_bytes(2 * DOWNLOAD_CHUNK + 1000)}});
    const std::uint64_t n = archive.size();
    ASSERT_GT(n, 2 * DOWNLOAD_CHUNK);
    using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // The last call reports the remainder. With n a little over two chunks the calls report one
    // chunk, two chunks and then n, always with n as the total.
    const Calls per_chunk = {{DOWNLOAD_CHUNK, n}, {2 * DOWNLOAD_CHUNK, n}, {n, n}};
    struct Case {
        const char* name;
        bool with_length;
        std::uint64_t size;
        Calls expected;
    };
    // The total comes from the length the server announces or, failing that, from the size in the
    // answer. With neither, the callback is not called at all, yet the download still succeeds.
    const std::vector<Case> cases = {
        {"announced length", true, 0, per_chunk},
        {"size from the answer", false, n, per_chunk},
        {"no length at all", false, 0, {}},
    };
    for (const auto& c : cases) {
        UpdateInfo info = offer(archive, c.with_length);
        info.size = c.size;
        Calls calls;
        const fs::path exe = download(
            info, [&](std::uint64_t got, std::uint64_t total) { calls.emplace_back(got, total); }, net);
        EXPECT_EQ(calls, c.expected) << c.name;
        // The archive stays beside the extracted program under this name, so its bytes can be
        // checked against what was served.
        EXPECT_EQ(read_all(exe.parent_path() / "update.zip"), archive) << c.name;
    }
}

TEST_F(Update, EachDownloadGetsAFolderOfItsOwnThatOnlyTheUserMayEnter) {
    const UpdateInfo info = offer(zip({{MEMBER, PROGRAM}}));
    // The same offer is downloaded twice, so the folder must differ by itself and cannot be
    // derived from the version or the digest.
    const fs::path first = download(info, {}, net).parent_path();
    const fs::path second = download(info, {}, net).parent_path();
    EXPECT_NE(first, second);
    for (const auto& folder : {first, second}) {
        EXPECT_EQ(folder.parent_path(), dir / "tmp");
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // prefix.
        EXPECT_EQ(folder.filename().string().rfind("talvo_update_", 0), 0u) << folder;
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    }
}

TEST_F(Update, AbortingEndsADownloadAtOnce) {
    // Unaborted, the slow reply would be a good archive after a while.
    const std::string archive = zip({{MEMBER, PROGRAM}});
    const UpdateInfo info = offer(archive);
    // The reply is complete and correct but held back for 30 seconds, so nothing but the abort can
    // turn this download into a failure.
    service.fail_next("/files/update.zip", Failure{200, archive, "application/zip", std::chrono::seconds(30)});
    http::Client client;
    UpdateNetwork abortable{&client, cert.cert.string()};
    // download blocks the calling thread, so the abort has to come from a second one. The short
    // wait gives the request time to get under way before it is cut off.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.abort();
    });
    EXPECT_EQ(message_of([&] { download(info, {}, abortable); }), MSG_DOWNLOAD_FAILED);
    // The thread uses client by reference and must end before client is destroyed; destroying a
    // thread that was not joined would also terminate the program.
    stopper.join();
}

}  // namespace
}  // namespace talvo
