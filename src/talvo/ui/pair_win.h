#pragma once
// The pairing window: creates the web version's administrator account or logs in to it, and
// pairs this database with it. The request runs on a thread of its own, so that the window
// keeps repainting and moving while the service answers.
#include <QPointer>
#include <memory>
#include <string>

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

    struct Pending;

private:
    void finish();

    QPointer<WebWin> parent_win_;
    QLabel* confirm_label_;
    QTimer* poll_ = nullptr;
    std::shared_ptr<Pending> pending_;
};

}  // namespace talvo::ui
