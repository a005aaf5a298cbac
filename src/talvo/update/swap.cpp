#include <thread>

#include "talvo/platform/platform.h"
#include "talvo/update/updater.h"

namespace talvo {

bool can_self_update() { return platform::install_kind() == platform::InstallKind::self_updating; }

std::string self_update_refusal() {
    if (platform::install_kind() == platform::InstallKind::system_package)
        return "この Talvo "
               "はシステムのパッケージとして入っています。新しい版へは、システムのパッケージの更新で入れ替えてください"
               "。";
    return "この画面からの更新は、配布用の " + platform::executable_format().shown +
           " で動かしているときだけ使えます。";
}

void start_swap(const std::filesystem::path& new_exe, const std::filesystem::path& target) {
    const auto path = target.u8string();
    if (!platform::start_detached(new_exe, {"--finish-update", std::string(path.begin(), path.end())}))
        throw UpdateError(MSG_SWAP_NOT_STARTED);
}

bool finish_update(const std::filesystem::path& target, int attempts, std::chrono::milliseconds pause) {
    const auto self = platform::executable_path();
    bool copied = false;
    for (int i = 0; i < attempts && !copied; ++i) {
        copied = platform::replace_executable(self, target);
        // The old program typically still holds its file; every failed attempt waits, the last too.
        if (!copied) std::this_thread::sleep_for(pause);
    }
    // After a failed copy this starts the old version again.
    platform::start_detached(target, {});
    return copied;
}

}  // namespace talvo
