#pragma once
// The main window's quiet update check: shortly after start a worker asks for the newest
// version, and when there is one the banner says so; a click on the notice opens the update window.
#include <memory>
#include <thread>

#include "talvo/ui/mailbox.h"
#include "talvo/ui/update_win.h"

namespace talvo::ui {

class MainMenu;

class UpdateNotice {
public:
    UpdateNotice(MainMenu& menu, std::shared_ptr<Updater> updater);
    ~UpdateNotice();
    UpdateNotice(const UpdateNotice&) = delete;
    UpdateNotice& operator=(const UpdateNotice&) = delete;

    // Starts the check on a worker; a failed check says nothing. Polls a second later.
    void check_update_in_background();
    // Shows the notice once a newer version is known; polls again each second until a result came.
    void poll_update_box();
    Window* open_window();

    // Results of the check, from the worker to the user-interface thread.
    std::shared_ptr<Mailbox<UpdateInfo>> update_box = std::make_shared<Mailbox<UpdateInfo>>();

private:
    MainMenu& menu_;
    std::shared_ptr<Updater> updater_;
    std::jthread worker_;
};

}  // namespace talvo::ui
