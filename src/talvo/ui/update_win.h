#pragma once
// The update window: the running and the newest version, the button that downloads the new
// version and hands over to the swapper, and the progress of the download. The check and the
// download run on a worker thread and report through the window's mailbox.
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "talvo/support/background_task.h"
#include "talvo/ui/window.h"
#include "talvo/update/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace talvo::ui {

// What the update windows need of the update core; tests pass a fake network.
class Updater {
public:
    virtual ~Updater() = default;
    // Both run on a worker thread; a stop request ends them soon, with an UpdateError.
    virtual UpdateInfo check_latest(std::stop_token stop) = 0;
    virtual std::filesystem::path download(const UpdateInfo& info, const Progress& progress, std::stop_token stop) = 0;
    virtual bool can_self_update() = 0;
    // How this copy is updated, for a user who cannot update from the window.
    virtual std::string self_update_refusal() = 0;
    virtual void start_swap(const std::filesystem::path& new_exe, const std::filesystem::path& target) = 0;
};

// The update core over the network.
std::shared_ptr<Updater> net_updater();

// A message from the window's worker to its user-interface thread.
struct UpdateMessage {
    enum class Kind { checked, progress, downloaded, error };
    Kind kind;
    UpdateInfo info;             // checked
    double fraction = 0;         // progress: received bytes divided by total bytes
    std::filesystem::path path;  // downloaded: the extracted new executable
    std::string text;            // error

    static UpdateMessage checked(UpdateInfo info) { return {Kind::checked, std::move(info), 0, {}, {}}; }
    static UpdateMessage progress(double fraction) { return {Kind::progress, {}, fraction, {}, {}}; }
    static UpdateMessage downloaded(std::filesystem::path path) {
        return {Kind::downloaded, {}, 0, std::move(path), {}};
    }
    static UpdateMessage error(std::string text) { return {Kind::error, {}, 0, {}, std::move(text)}; }
};

class UpdateWin final : public Window {
    Q_OBJECT
public:
    UpdateWin(App* app, std::shared_ptr<Updater> updater);
    ~UpdateWin() override;

    // Handles every waiting message, then polls again in 300 ms while the window is open.
    void poll();
    // The button "更新する": downloads the newest version.
    void go();
    // Closing abandons a running check or download.
    void destroy() override;

    // The newest version once a check has succeeded.
    std::optional<UpdateInfo> latest;

    QLabel* text = nullptr;
    QProgressBar* bar = nullptr;
    QPushButton* go_button = nullptr;

private:
    void handle(const UpdateMessage& m);
    // Shows a message in the label, the window growing to its lines.
    void say(const QString& message);
    void hand_over(const std::filesystem::path& new_exe);
    void show_error(const std::string& message);
    // Runs `work` on the worker thread; an UpdateError it raises becomes an error message.
    using Work = std::function<UpdateMessage(std::stop_token, const BackgroundTask<UpdateMessage>::Post&)>;
    void run_worker(Work work, const char* fallback);

    std::shared_ptr<Updater> updater_;
    bool polling_ = true;
    // The check or the download, and the queue of its messages. Last: stopped and joined first.
    BackgroundTask<UpdateMessage> box_;
};

}  // namespace talvo::ui
