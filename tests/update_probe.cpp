// A small program that stands in for Talvo in the swap tests. Started plainly it notes its start
// in the log, reports it to a watching starter and stays until a "quit" file appears; with
// --finish-update it is the swapper, with shortened attempts; with --install-kind it says how it
// would be updated; with --exit-with N FILE it plays an opener that ends with N when FILE came
// through whole (99 when it did not). With TALVO_PROBE_UPDATE_CA set, its first plain start plays the update
// window: it checks, downloads (trusting that certificate), hands over and ends.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "talvo/platform/platform.h"
#include "talvo/support/files.h"
#include "talvo/update/updater.h"

namespace {

std::filesystem::path probe_dir() {
    const char* dir = std::getenv("TALVO_PROBE_DIR");
    return dir ? dir : ".";
}

void log(const std::string& line) { std::ofstream(probe_dir() / "log", std::ios::app) << line << "\n"; }

int number_from(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

// The update window's part, once: true when the program is to close for the swap.
bool update_once() {
    const char* ca = std::getenv("TALVO_PROBE_UPDATE_CA");
    const auto done = probe_dir() / "updated";
    if (!ca || std::filesystem::exists(done)) return false;
    std::ofstream(done) << "";
    try {
        const talvo::UpdateNetwork net{nullptr, ca};
        const auto info = talvo::check_latest("1.0.0", net);
        talvo::start_swap(talvo::download(info, {}, net), talvo::platform::executable_path());
    } catch (const talvo::UpdateError& e) {
        log("update refused: " + e.message());
        return false;
    }
    log("handed over");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    talvo::platform::take_start_report();
    const auto args = talvo::platform::arguments(argc, argv);
    const std::string option = args.empty() ? "" : args[0];
    if (option == "--exit-with" && args.size() == 3)
        return std::filesystem::exists(talvo::files::utf8_path(args[2])) ? std::atoi(args[1].c_str()) : 99;
    if (option == "--finish-update" && args.size() == 2) {
        log("swapper in " + talvo::platform::executable_path().parent_path().string());
        const auto result = talvo::finish_update(talvo::files::utf8_path(args[1]), number_from("TALVO_PROBE_ATTEMPTS", 3),
                                                 std::chrono::milliseconds(number_from("TALVO_PROBE_PAUSE_MS", 50)),
                                                 std::chrono::milliseconds(number_from("TALVO_PROBE_WAIT_MS", 20000)));
        log(result == talvo::SwapResult::replaced  ? "swap copied"
            : result == talvo::SwapResult::gave_up ? "swap gave up"
                                                   : "swap undone");
        return 0;
    }
    if (option == "--install-kind") {
        const auto kind = talvo::platform::install_kind();
        std::cout << (kind == talvo::platform::InstallKind::self_updating ? "self_updating"
                      : kind == talvo::platform::InstallKind::development ? "development"
                                                                          : "system_package")
                  << (talvo::can_self_update() ? " can" : " cannot") << "\n"
                  << talvo::self_update_refusal() << "\n";
        return 0;
    }
    log("start " PROBE_VERSION);
    // A new version that cannot run on this machine ends before its window would be up.
    if (std::string(PROBE_VERSION) == "new" && std::getenv("TALVO_PROBE_NEW_FAILS")) return 3;
    talvo::platform::report_started();
    if (update_once()) return 0;
    for (int i = 0; i < 3000 && !std::filesystem::exists(probe_dir() / "quit"); ++i) std::this_thread::sleep_for(20ms);
    return 0;
}
