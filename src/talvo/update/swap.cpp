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

namespace {

// Copies beside the executable: the swapper (the new version, started there so that it finds the
// libraries the package carries beside the executable or in its lib folder) and the old version
// kept until the new one has started.
constexpr char SWAPPER_TAG[] = "swap";
constexpr char OLD_TAG[] = "old";

void remove_quietly(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

}  // namespace

void start_swap(const std::filesystem::path& new_exe, const std::filesystem::path& target) {
    const auto swapper = platform::copy_beside(new_exe, target, SWAPPER_TAG);
    if (!swapper) throw UpdateError(MSG_SWAP_NOT_STARTED);
    const auto path = target.u8string();
    // The program closes only once the swapper runs: one that cannot load its libraries ends at once,
    // and the old version then stays open.
    if (platform::start_watched(*swapper, {"--finish-update", std::string(path.begin(), path.end())},
                                SWAPPER_START_WAIT, true) != platform::StartOutcome::reported) {
        remove_quietly(*swapper);
        throw UpdateError(MSG_SWAP_NOT_STARTED);
    }
}

void remove_update_leftovers(const std::filesystem::path& target) {
    const std::string prefix = platform::beside_prefix(target, SWAPPER_TAG);
    // Quietly, at start-up: a folder that cannot be read leaves the copies for another time.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().u8string();
        if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()).starts_with(prefix))
            remove_quietly(it->path());
    }
}

SwapResult finish_update(const std::filesystem::path& target, int attempts, std::chrono::milliseconds pause,
                         std::chrono::milliseconds start_wait) {
    platform::report_started();
    const auto self = platform::executable_path();
    // Without a copy of the old version to go back to, the old version is left as it is.
    const auto old = platform::copy_beside(target, target, OLD_TAG);
    bool copied = false;
    for (int i = 0; old && i < attempts && !copied; ++i) {
        copied = platform::replace_executable(self, target);
        // The old program typically still holds its file; every failed attempt waits, the last too.
        if (!copied) std::this_thread::sleep_for(pause);
    }
    SwapResult result = copied ? SwapResult::replaced : SwapResult::gave_up;
    if (!copied) {
        platform::start_detached(target, {});  // the old version again
    } else if (platform::start_watched(target, {}, start_wait, false) == platform::StartOutcome::ended) {
        // The new version ended before it ran: the old one comes back and is started again.
        result = SwapResult::undone;
        if (platform::replace_executable(*old, target)) {
            platform::start_detached(target, {});
        } else {
            platform::start_detached(*old, {});  // from its copy, which then has to stay
            return result;
        }
    }
    if (old) remove_quietly(*old);
    // The swapper's own copy beside the executable goes too (where the system lets a running file go).
    if (self.parent_path() == target.parent_path() &&
        self.filename().string().starts_with(platform::beside_prefix(target, SWAPPER_TAG)))
        remove_quietly(self);
    return result;
}

}  // namespace talvo
