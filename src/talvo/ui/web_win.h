#pragma once
// The web link window: the automatic sync's state, roster QR codes and links for phones,
// the web version's address, the export file for the web version, and reissuing the IDs.
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include "talvo/ui/window.h"

class QLabel;
class QLineEdit;
class QListWidget;

namespace talvo::ui {

class QrView;

class WebWin final : public Window {
    Q_OBJECT
public:
    explicit WebWin(App* app);

    void update_sync_status();
    void start_pairing();
    void unpair();
    void show_qr();
    void copy_link();
    void save_qr();
    void save_url();
    void export_web();
    void reissue();

    // One entry of the roster list.
    struct Choice {
        std::string kind;                 // "all", "helper" or "user"
        std::optional<std::string> code;  // none for "all"
        std::string text;                 // the plain name, or the text of "all"
    };
    std::vector<Choice> choices;
    std::vector<std::string> current_urls;
    QPointer<QrView> qr_view;

    QLabel* status;
    QPushButton* pair_button;
    QPushButton* sync_button;
    QPushButton* unpair_button;
    QListWidget* roster_list;
    QLabel* roster_info;
    QLineEdit* url_entry;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* build_sync_frame();
    QWidget* build_roster_frame();
    QWidget* build_settings_frame();
};

}  // namespace talvo::ui
