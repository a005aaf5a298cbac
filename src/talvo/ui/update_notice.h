#pragma once
// The main window's quiet update check: shortly after start a worker asks for the newest
// version, and when there is one the banner says so; a click on the notice opens the update window.
#include <memory>

#include "talvo/support/background_task.h"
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

    // The check on its thread; its result waits there for the user-interface thread.
    BackgroundTask<UpdateInfo> update_box;

private:
    MainMenu& menu_;
    std::shared_ptr<Updater> updater_;
};

}  // namespace talvo::ui
