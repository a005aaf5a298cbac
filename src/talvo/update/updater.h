#pragma once
// The one-button update: ask the web service for the newest version, download its archive,
// verify it by its SHA-256 digest, take the new executable out, and hand over to the swapper,
// which replaces the old executable once the old program has ended and starts it again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/support/errors.h"
#include "talvo/support/http.h"

namespace talvo {

// A check or download failed; the message is for the user, and nothing outside the
// download folder has changed.
class UpdateError : public Error {
public:
    using Error::Error;
};

inline constexpr const char* MSG_UPDATE_CHECK_FAILED =
    "更新の確認ができませんでした。インターネットの接続を確認してください。";
inline constexpr const char* MSG_UPDATE_INFO_UNREADABLE = "更新の情報を読めませんでした。";
inline constexpr const char* MSG_UPDATE_NOT_CONFIGURED = "この Talvo には更新の確認先が設定されていません。";
inline constexpr const char* MSG_DOWNLOAD_FAILED = "新しい版をダウンロードできませんでした。もう一度お試しください。";
inline constexpr const char* MSG_DOWNLOAD_CORRUPT =
    "ダウンロードしたファイルが壊れているため、更新をやめました。もう一度お試しください。";
inline constexpr const char* MSG_SWAP_NOT_STARTED =
    "新しい版を起動できなかったため、更新をやめました。もう一度お試しください。";

// The archive is read and written in pieces of this size; progress is reported per piece.
inline constexpr std::size_t DOWNLOAD_CHUNK = 262144;
// The swapper tries this many times, a second apart, before it starts the old version again.
inline constexpr int SWAP_ATTEMPTS = 90;
// How long the old program waits for the swapper to say that it runs before it gives up the update.
inline constexpr std::chrono::milliseconds SWAPPER_START_WAIT{20000};
// How long the swapper waits for the new version to say that its window is up; one that is still
// starting after that is left running.
inline constexpr std::chrono::milliseconds NEW_VERSION_START_WAIT{60000};

// "x86" for a 32-bit build, "x64" otherwise.
std::string_view arch();

// The endpoint's answer as far as the program uses it.
struct UpdateInfo {
    std::string version;
    std::string url;         // the archive, always https
    std::string sha256;      // as the answer gave it, in either letter case
    std::uint64_t size = 0;  // 0: not given
    bool newer = false;      // `version` is newer than the running version
};

// How requests are made: a client to abort from another thread, and for tests a certificate to trust.
struct UpdateNetwork {
    http::Client* client = nullptr;  // none: a client of the call's own
    std::string ca_file;
};

// The update endpoint: TALVO_UPDATE_URL when set to an address the program may reach (https,
// or http to the loopback), else the web service's built-in address followed by "/update.php";
// empty when this build has none.
std::string update_url();

// Asks the endpoint for the newest version and compares it with the running one (APP_VERSION,
// which the caller knows); `arch_name` "x86" adds arch=x86 to the query. Raises UpdateError.
UpdateInfo check_latest(std::string_view running_version, const UpdateNetwork& network = {},
                        std::string_view arch_name = arch());

// Progress of a download: bytes received so far and the total, on the downloading thread.
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Downloads, verifies and unpacks the version `info` names into a new download folder
// "talvo_update_*" in the temporary folder, and returns the extracted executable's path.
// Raises UpdateError.
std::filesystem::path download(const UpdateInfo& info, const Progress& progress = {},
                               const UpdateNetwork& network = {});

// How this copy of the program is updated, and whether this window may do it.
bool can_self_update();
// What to tell a user who cannot update from the update window: how this copy is updated instead.
std::string self_update_refusal();

// Starts `new_exe` as the swapper of `target`: from a copy beside the target, where it finds the
// package's libraries as the installed executable does, and waits until the swapper reports that it
// runs. The caller then closes the program. Raises UpdateError when the swapper does not start (the
// program must then stay open).
void start_swap(const std::filesystem::path& new_exe, const std::filesystem::path& target);

// How the swapper ended.
enum class SwapResult {
    replaced,  // the new version replaced the old one and started
    gave_up,   // the old program never ended: the old version started again
    undone,    // the new version ended at its start: the old version is back and started again
};

// The swapper: copies its own executable over `target` once that is free, trying `attempts` times
// `pause` apart, and starts `target`. When the new version ends within `start_wait` without having
// reported its start, or the copy never succeeds, the old version is started instead.
SwapResult finish_update(const std::filesystem::path& target, int attempts = SWAP_ATTEMPTS,
                         std::chrono::milliseconds pause = std::chrono::seconds(1),
                         std::chrono::milliseconds start_wait = NEW_VERSION_START_WAIT);

// Removes swapper copies an earlier update left beside `target`: Windows keeps a running program's
// file, so the swapper cannot remove its own copy; the next start does. Copies still running stay.
void remove_update_leftovers(const std::filesystem::path& target);

namespace detail {
// A version text as a sequence of numbers; any piece that is not a whole number makes it {0}.
std::vector<std::uint64_t> _ver(std::string_view version);
// The endpoint with the architecture added for a 32-bit build.
std::string endpoint_for(const std::string& url, std::string_view arch_name);
// The update information in an answer's body; UpdateError when it cannot be read.
UpdateInfo _answer_from(std::string_view body, std::string_view running_version);
}  // namespace detail

}  // namespace talvo
