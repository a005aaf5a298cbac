#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "talvo/platform/platform.h"
#include "talvo/update/updater.h"
#include "test_support.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool wait_for(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Two builds of a small program stand in for the old and the new version: each notes its start
// in a log and stays until a "quit" file appears.
class Swap : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(target.parent_path());
        fs::create_directories(fresh.parent_path());
        fs::copy_file(PROBE_OLD, target);
        fs::copy_file(PROBE_NEW, fresh);
        ::setenv("TALVO_PROBE_DIR", dir.path().string().c_str(), 1);
    }
    void TearDown() override {
        quit();  // every probe still waiting ends
        for (const char* name :
             {"TALVO_PROBE_DIR", "TALVO_PROBE_ATTEMPTS", "TALVO_PROBE_PAUSE_MS", "TALVO_PROBE_NEW_FAILS"})
            ::unsetenv(name);
    }
    void attempts(int n) {
        ::setenv("TALVO_PROBE_ATTEMPTS", std::to_string(n).c_str(), 1);
        ::setenv("TALVO_PROBE_PAUSE_MS", "50", 1);
    }
    void quit() { std::ofstream(dir / "quit") << "quit"; }
    long seen(const std::string& line) {
        std::ifstream in(dir / "log");
        long n = 0;
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }
    void start_old() {
        ASSERT_TRUE(platform::start_detached(target, {}));
        ASSERT_TRUE(wait_for([&] { return seen("start old") == 1; }));
    }
    // What the executable's folder holds besides the executable.
    std::vector<std::string> left_beside() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(target.parent_path()))
            if (e.path().filename() != target.filename()) names.push_back(e.path().filename().string());
        return names;
    }
    // Neither the swapper's copy nor the old version's is left. Windows keeps the running swapper's
    // file: its copy goes at the program's next start, once the swapper has ended.
    void expect_nothing_left_beside() {
#ifdef _WIN32
        EXPECT_TRUE(wait_for([&] {
            remove_update_leftovers(target);
            return left_beside().empty();
        })) << ::testing::PrintToString(left_beside());
#else
        EXPECT_EQ(left_beside(), std::vector<std::string>{});
#endif
    }

    testing::TempDir dir;
    fs::path target = dir / "app" / "talvo";
    fs::path fresh = dir / "talvo_update_x" / "talvo.new";
};

TEST_F(Swap, TheNewVersionReplacesTheOldOneOnceItHasEndedAndStarts) {
    attempts(600);
    start_old();
    start_swap(fresh, target);
    // The swapper runs beside the old executable, where the package's libraries are found.
    EXPECT_EQ(seen("swapper in " + target.parent_path().string()), 1);
    // It waits while the old program runs.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen("swap copied"), 0);
    EXPECT_EQ(read_all(target), read_all(PROBE_OLD));

    quit();
    ASSERT_TRUE(wait_for([&] { return seen("start new") == 1 && seen("swap copied") == 1; }));
    EXPECT_EQ(read_all(target), read_all(PROBE_NEW));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(target.string().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
    expect_nothing_left_beside();
}

TEST_F(Swap, AnOldProgramThatNeverEndsIsStartedAgainUnchanged) {
    attempts(3);
    start_old();
    start_swap(fresh, target);
    ASSERT_TRUE(wait_for([&] { return seen("swap gave up") == 1 && seen("start old") == 2; }));
    EXPECT_EQ(seen("start new"), 0);
    EXPECT_EQ(read_all(target), read_all(PROBE_OLD));
    expect_nothing_left_beside();
}

TEST_F(Swap, ANewVersionThatEndsAtItsStartIsUndoneAndTheOldOneStartedAgain) {
    attempts(600);
    ::setenv("TALVO_PROBE_NEW_FAILS", "1", 1);
    start_old();
    start_swap(fresh, target);
    quit();
    ASSERT_TRUE(wait_for([&] { return seen("swap undone") == 1 && seen("start old") == 2; }));
    EXPECT_EQ(seen("start new"), 1);
    EXPECT_EQ(read_all(target), read_all(PROBE_OLD));
    expect_nothing_left_beside();
}

TEST_F(Swap, ASwapperThatEndsAtOnceKeepsTheOldProgramOpen) {
    // As a new version whose libraries the loader cannot find: it ends before any code of ours runs.
    std::ofstream(fresh, std::ios::trunc) << "#!/bin/sh\nexit 127\n";
    fs::permissions(fresh, fs::perms::owner_all);
    start_old();
    try {
        start_swap(fresh, target);
        ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.message(), MSG_SWAP_NOT_STARTED);
    }
    EXPECT_EQ(read_all(target), read_all(PROBE_OLD));
    EXPECT_EQ(left_beside(), std::vector<std::string>{});
    // The old program still runs: it ends only when told to.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen("start old"), 1);
    EXPECT_FALSE(platform::replace_executable(PROBE_NEW, target));
}

TEST(InstallKind, OnlyAPortableInstallOfOurOwnUpdatesItself) {
    testing::TempDir dir;
    struct Case {
        std::string name;
        fs::path exe;
        std::vector<fs::path> beside;  // files or, ending in "/", folders made around it
        std::string expected;
        std::string refusal;  // what the update window would say instead
    };
#ifdef _WIN32
    // An installed copy finds its shipped files beside it; the build tree has none.
    const std::vector<Case> cases = {
        {"installed", dir / "Talvo" / "Talvo.exe", {dir / "Talvo" / "talvo" / ""}, "self_updating can", ""},
        {"build tree",
         dir / "build" / "Talvo.exe",
         {},
         "development cannot",
         "この画面からの更新は、配布用の Talvo.exe で動かしているときだけ使えます。"},
    };
#else
    const std::vector<Case> cases = {
        {"portable package",
         dir / "portable" / "talvo",
         {dir / "portable" / "talvo.portable"},
         "self_updating can",
         ""},
        {"system package",
         dir / "usr" / "bin" / "talvo",
         {dir / "usr" / "share" / "talvo" / "talvo" / ""},
         "system_package cannot",
         "システムのパッケージの更新で入れ替えてください。"},
        {"build tree",
         dir / "build" / "talvo",
         {},
         "development cannot",
         "この画面からの更新は、配布用の talvo で動かしているときだけ使えます。"},
    };
#endif
    for (const auto& c : cases) {
        fs::create_directories(c.exe.parent_path());
        fs::copy_file(PROBE_OLD, c.exe);
        for (const auto& p : c.beside) {
            if (p.filename().empty())
                fs::create_directories(p);
            else
                std::ofstream(p) << "";
        }
        std::string out;
        if (FILE* f = ::popen((c.exe.string() + " --install-kind").c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f)) out += buf;
            ::pclose(f);
        }
        std::erase(out, '\r');
        EXPECT_EQ(out.substr(0, out.find('\n')), c.expected) << c.name;
        EXPECT_NE(out.find(c.refusal), std::string::npos) << c.name << ": " << out;
    }
}

}  // namespace
}  // namespace talvo
