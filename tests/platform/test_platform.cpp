// The platform layer: opening files with the system's opener (how the child is started, reaped
// and reported), the machine's identity and the per-user protection of secrets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "private_files_support.h"
#include "talvo/platform/platform.h"
#include "test_support.h"

namespace talvo::platform {
namespace {

// Checks the platform calls against the real system: a shell script plays the opener, temporary
// folders play the users' config folders, and mode bits, /proc and /etc/machine-id supply the
// expected answers. The opener program and the environment variables belong to the whole process,
// so tests that change them clear or restore them before the next one runs. Opener tests pass
// through open_with, which starts the script and blocks until the callback reports or ten seconds
// pass. The ownership tests give files to another uid, which needs a process privileged to do so.
class Opener : public ::testing::Test {
protected:
    void TearDown() override { set_opener_program_for_tests({}); }

    // Runs the shell script as the opener of `file` and returns what it reported.
    std::optional<bool> open_with(const std::string& script, const std::filesystem::path& file) {
        set_opener_program_for_tests({"sh", "-c", script});
        // The callback may still fire after the timeout below has returned, so it shares ownership
        // of the promise; a promise on this stack frame would be gone by then.
        auto reported = std::make_shared<std::promise<bool>>();
        auto result = reported->get_future();
        if (!open_with_default_app(file, [reported](bool opened) { reported->set_value(opened); })) {
            ADD_FAILURE() << "the opener did not start";
            return std::nullopt;
        }
        // An empty optional equals neither true nor false, so an opener that hangs fails either
        // expectation of the caller.
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    testing::TempDir dir;
};

TEST_F(Opener, AFailingOpenerIsReportedAndLeavesNoZombie) {
    // The file comes as $0; the script leaves its process id beside it.
    const auto page = dir / "page.html";
    // `$$` is the shell's own process id, and the non-zero exit code 4 is what must come back as
    // false.
    EXPECT_EQ(open_with("echo $$ > \"$0.pid\"; exit 4", page), false);
    std::string pid;
    std::ifstream(page.string() + ".pid") >> pid;
    ASSERT_FALSE(pid.empty());
    // A finished child keeps its /proc entry until its parent waits for it. A missing entry right
    // after the report therefore shows that the wait came first.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the finished opener was not reaped";

    EXPECT_EQ(open_with("exit 0", page), true);
}

TEST_F(Opener, TheOpenerGetsNoDescriptorOfOurs) {
    // A descriptor that would be inherited: no close-on-exec flag.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 clears close-on-exec on the new descriptor, and the fixed number 57 lets the script
    // name it.
    ASSERT_EQ(::dup2(fd, 57), 57);
    ::close(fd);
    // The script exits with 0 only when its own process has no descriptor 57, so true means that
    // the descriptor did not reach the child.
    EXPECT_EQ(open_with("test ! -e /proc/$$/fd/57", dir / "page.html"), true);
    ::close(57);
}

}  // namespace
}  // namespace talvo::platform

namespace talvo::platform {
namespace {

// Each test's "user" is a config folder of its own, holding that user's protection key.
class Protection : public ::testing::Test {
protected:
    void SetUp() override { become("user-a"); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    // Changing user is nothing more than changing this variable, so the tests depend on the
    // protection reading it at the time of a call rather than once at start.
    void become(const std::string& user) { ::setenv("XDG_CONFIG_HOME", (dir / user).c_str(), 1); }

    testing::TempDir dir;
};

TEST_F(Protection, ASecretOpensOnlyForTheUserWhoseKeyProtectedIt) {
    const std::string secret = "token-ABC_123";
    const std::string sealed = protect(secret);
    EXPECT_EQ(sealed.find(secret), std::string::npos);
    EXPECT_NE(protect(secret), sealed) << "two protections of one secret must not be alike";
    EXPECT_EQ(unprotect(sealed), secret);

    const auto key_file = dir / "user-a" / "talvo" / "protect.key";
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string tampered = sealed;
    // One flipped bit in the last byte is the smallest possible damage; it must give no value at
    // all instead of a slightly wrong secret.
    tampered.back() ^= 1;
    EXPECT_EQ(unprotect(tampered), std::nullopt);
    EXPECT_EQ(unprotect(sealed.substr(0, 5)), std::nullopt);

    become("user-b");
    // At this point user-b has no key yet. The next line makes one, after which the folder must
    // hold that key file and nothing else.
    EXPECT_EQ(unprotect(sealed), std::nullopt);
    EXPECT_EQ(unprotect(protect(secret)), secret);
    const auto files = std::distance(std::filesystem::directory_iterator(dir / "user-b" / "talvo"),
                                     std::filesystem::directory_iterator());
    EXPECT_EQ(files, 1) << "a temporary key file was left behind";

    become("user-a");
    EXPECT_EQ(unprotect(sealed), secret) << "the first user's key was replaced";
}

TEST_F(Protection, AKeyFileThatHoldsNoKeyIsNeverReplaced) {
    const auto key_file = dir / "user-a" / "talvo" / "protect.key";
    std::filesystem::create_directories(key_file.parent_path());
    // These five bytes are not a usable key. Writing a new key over them would make anything
    // sealed under the damaged one unrecoverable, so protect has to throw and leave the file
    // alone.
    std::ofstream(key_file) << "short";
    EXPECT_THROW(protect("secret"), ProtectError);
    std::string kept;
    std::ifstream(key_file) >> kept;
    EXPECT_EQ(kept, "short");
}

TEST_F(Protection, ThreadsMakingTheKeyAtOnceAllProtectUnderTheSameOne) {
    // The sync worker and the windows may both use the protection first; neither may lose.
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    for (auto& s : sealed) threads.emplace_back([&s] { s = protect("secret"); });
    for (auto& t : threads) t.join();
    // Had two threads kept different keys, the values sealed under the key that lost would fail to
    // open here.
    for (const auto& s : sealed) EXPECT_EQ(unprotect(s), "secret");
}

TEST(MachineIdentity, IsTheSystemsMachineId) {
    std::string expected;
    // Reading with >> stops at white space, so the file's closing newline is not part of the
    // expected id.
    std::ifstream("/etc/machine-id") >> expected;
    if (expected.empty()) GTEST_SKIP() << "no /etc/machine-id here";
    EXPECT_EQ(machine_id(), expected);
}

TEST(LoadedModules, AreFilesWithTheExecutableFirst) {
    const auto modules = loaded_modules();
    ASSERT_TRUE(modules.has_value());
    ASSERT_FALSE(modules->empty());
    EXPECT_EQ(modules->front(), executable_path());
    // No bare names (the vDSO) and no empty ones.
    for (const auto& m : *modules) EXPECT_TRUE(std::filesystem::is_regular_file(m)) << m;
    // A prefix is compared because the library's file name carries a version suffix, as in
    // libc.so.6.
    EXPECT_TRUE(std::any_of(modules->begin(), modules->end(),
                            [](const auto& m) { return m.filename().string().starts_with("libc.so"); }));
}

TEST(PythonOnPath, LooksForTheInterpreterFileInEachFolder) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "with" / python_program_name());  // a folder of that name is no program
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "bin");
    // The file is empty and gets no execute permission, yet it counts as found: the search asks
    // for a regular file of that name.
    std::ofstream(dir / "bin" / python_program_name()) << "";
    const std::string saved = env("PATH").value_or("");
    const struct {
        std::string path;
        bool found;
    } cases[] = {
        {(dir / "empty").string() + ":" + (dir / "with").string(), false},
        {(dir / "empty").string() + "::" + (dir / "bin").string(), true},
        {"", false},
    };
    // In the second case the double colon makes an empty entry between two folders; the search
    // must pass over it and still reach "bin".
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(python_on_path(), c.found) << c.path;
    }
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(TypeNames, ReadAsTheSourceSpellsThem) {
    // Under GCC and Clang typeid gives a mangled name, so the readable form has to be produced
    // from it.
    EXPECT_EQ(readable_type_name(typeid(PlanError)), "talvo::PlanError");
    EXPECT_EQ(readable_type_name(typeid(std::runtime_error)), "std::runtime_error");
}

}  // namespace
}  // namespace talvo::platform

namespace talvo::platform {
namespace {

using testing::mode_of;
using testing::Umask;

TEST(PrivateFiles, NewFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
    // The mask 0277 is the hard one: it would cut a requested 0700 to 0500 and 0600 to 0400, so
    // passing the mode at creation is not enough.
    for (const mode_t mask : {0022, 0000, 0277}) {
        SCOPED_TRACE(mask);
        testing::TempDir dir;
        Umask umask(mask);
        // The two calls report in opposite senses: the folder call returns something true on an
        // error, the file call returns true on success.
        EXPECT_FALSE(create_private_folder(dir / "folder"));
        EXPECT_EQ(mode_of(dir / "folder"), 0700);
        EXPECT_TRUE(create_private_file(dir / "folder" / "file"));
        EXPECT_EQ(mode_of(dir / "folder" / "file"), 0600);
    }
}

TEST(PrivateFiles, CreatingNeverTouchesWhatIsThere) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "open");
    std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
    EXPECT_FALSE(create_private_folder(dir / "open")) << "an existing folder is no error";
    EXPECT_EQ(mode_of(dir / "open"), 0777);
    std::ofstream(dir / "file") << "kept";
    // A regular file standing where the folder should be is an error, unlike the existing folder
    // above.
    EXPECT_TRUE(create_private_folder(dir / "file"));
    EXPECT_FALSE(create_private_file(dir / "file"));
    EXPECT_FALSE(create_private_file(dir / "missing" / "file"));
    // The link dangles, so a plain create would follow it and make "target"; the last check shows
    // that this did not happen.
    std::filesystem::create_symlink(dir / "target", dir / "link");
    EXPECT_FALSE(create_private_file(dir / "link")) << "never through a link";
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(PrivateFiles, MakePrivateTakesOthersAccessFromTheUsersOwnOnly) {
    testing::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directory(dir / "folder");
    fs::permissions(dir / "folder", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(dir / "file") << "x";
    fs::permissions(dir / "file",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(dir / "theirs") << "x";
    fs::permissions(dir / "theirs", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // A process able to give files away can usually change their modes too, so the refusal below
    // must come from comparing owners, not from a failing chmod.
    ASSERT_EQ(::chown((dir / "theirs").c_str(), testing::OTHER_UID, testing::OTHER_UID), 0);
    std::ofstream(dir / "private") << "x";
    fs::permissions(dir / "private", fs::perms::owner_read);

    EXPECT_TRUE(make_private(dir / "folder"));
    EXPECT_EQ(mode_of(dir / "folder"), 0700);
    EXPECT_TRUE(make_private(dir / "file"));
    EXPECT_EQ(mode_of(dir / "file"), 0600);
    // 0400 stays 0400: the group and other bits are removed, and no fixed 0600 is set.
    EXPECT_TRUE(make_private(dir / "private"));
    EXPECT_EQ(mode_of(dir / "private"), 0400) << "the owner's own rights stay as they were";
    // A missing path counts as success, since there is nothing that others could read.
    EXPECT_TRUE(make_private(dir / "missing"));
    EXPECT_FALSE(make_private(dir / "theirs")) << "another user's file is left to its owner";
    EXPECT_EQ(mode_of(dir / "theirs"), 0604);
}

TEST(PrivateFiles, TheUsersTemporaryFolderIsTheirsAlone) {
    testing::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path name(u8"Talvo印刷");
    testing::EnvVar tmpdir("TMPDIR", dir.path().string());
    // The fallback name ends in the effective user id, for example "-1000", which keeps users
    // apart when they share one temporary folder. TMPDIR points into the test's folder so that the
    // real one is not used.
    const fs::path fallback = dir / fs::path(name.native() + "-" + std::to_string(::geteuid()));
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all, fs::perm_options::replace);
    fs::create_directory(dir / "foreign");
    fs::permissions(dir / "foreign", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown((dir / "foreign").c_str(), testing::OTHER_UID, testing::OTHER_UID), 0);

    const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
        {std::nullopt, fallback},
        {"", fallback},
        {(dir / "run").string(), dir / "run" / name},
        {"run", fallback},  // not absolute
        {(dir / "missing").string(), fallback},
        {(dir / "shared").string(), fallback},
        {(dir / "foreign").string(), fallback},
    };
    // "shared" fails by its mode 0777 although the user owns it, "foreign" by its owner although
    // its mode is 0700. The runtime folder is taken when it is absolute, exists and passes both of
    // those checks.
    for (const auto& [runtime, expected] : cases) {
        testing::EnvVar xdg("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(user_temp_folder(name), expected) << runtime.value_or("(unset)");
    }
}

}  // namespace
}  // namespace talvo::platform
