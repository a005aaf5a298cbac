// Opening files with the system's opener: how the child is started, reaped and reported.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "talvo/platform/platform.h"
#include "test_support.h"

namespace talvo::platform {
namespace {

class Opener : public ::testing::Test {
protected:
    void TearDown() override { set_opener_program_for_tests({}); }

    // Runs the shell script as the opener of `file` and returns what it reported.
    std::optional<bool> open_with(const std::string& script, const std::filesystem::path& file) {
        set_opener_program_for_tests({"sh", "-c", script});
        auto reported = std::make_shared<std::promise<bool>>();
        auto result = reported->get_future();
        if (!open_with_default_app(file, [reported](bool opened) { reported->set_value(opened); })) {
            ADD_FAILURE() << "the opener did not start";
            return std::nullopt;
        }
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    testing::TempDir dir;
};

TEST_F(Opener, AFailingOpenerIsReportedAndLeavesNoZombie) {
    // The file comes as $0; the script leaves its process id beside it.
    const auto page = dir / "page.html";
    EXPECT_EQ(open_with("echo $$ > \"$0.pid\"; exit 4", page), false);
    std::string pid;
    std::ifstream(page.string() + ".pid") >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the finished opener was not reaped";

    EXPECT_EQ(open_with("exit 0", page), true);
}

TEST_F(Opener, TheOpenerGetsNoDescriptorOfOurs) {
    // A descriptor that would be inherited: no close-on-exec flag.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    ::close(fd);
    EXPECT_EQ(open_with("test ! -e /proc/$$/fd/57", dir / "page.html"), true);
    ::close(57);
}

}  // namespace
}  // namespace talvo::platform
