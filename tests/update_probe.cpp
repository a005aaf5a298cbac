// A small program that stands in for Talvo in the swap tests. Started plainly it notes its start
// in the log and stays until a "quit" file appears; with --finish-update it is the swapper, with
// shortened attempts; with --install-kind it says how it would be updated.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "talvo/platform/platform.h"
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

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--finish-update" && argc == 3) {
        const bool copied = talvo::finish_update(argv[2], number_from("TALVO_PROBE_ATTEMPTS", 3),
                                                 std::chrono::milliseconds(number_from("TALVO_PROBE_PAUSE_MS", 50)));
        log(copied ? "swap copied" : "swap gave up");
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
    for (int i = 0; i < 3000 && !std::filesystem::exists(probe_dir() / "quit"); ++i) std::this_thread::sleep_for(20ms);
    return 0;
}
