#pragma once
// The pairing window: creates the web version's administrator account or logs in to it, and
// pairs this database with it. The request runs on a thread of its own, so that the window
// keeps repainting and moving while the service answers; closing the window aborts it.
#include <QPointer>
#include <exception>
#include <optional>
#include <string>

#include "talvo/support/background_task.h"
#include "talvo/support/http.h"
#include "talvo/ui/window.h"

class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;

namespace talvo::ui {

class WebWin;

class PairWin final : public Window {
    Q_OBJECT
public:
    PairWin(App* app, WebWin* parent_win);
    ~PairWin() override;

    void toggle();
    void go();

    std::string mode() const;
    // True while the request is on its way.
    bool connecting() const;

    QRadioButton* create_choice;
    QRadioButton* login_choice;
    QLineEdit* login_id;
    QLineEdit* password;
    QLineEdit* confirm;
    QLabel* hint;
    QPushButton* go_button;

private:
    // What the request brings back: the service's reply, or why there is none.
    struct Reply {
        std::optional<http::Json> reply;
        std::exception_ptr error;
    };
    void finish(const Reply& outcome);

    QPointer<WebWin> parent_win_;
    QLabel* confirm_label_;
    QTimer* poll_ = nullptr;
    std::string login_id_;           // of the request on its way
    BackgroundTask<Reply> request_;  // last: aborted and joined first
};

}  // namespace talvo::ui
