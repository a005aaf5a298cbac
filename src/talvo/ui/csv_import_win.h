#pragma once
// The CSV import window: saves the three templates and imports the filled-in files
// of service users, helpers and weekly plans, in that order.
#include <string>
#include <string_view>

#include "talvo/ui/window.h"

namespace talvo::ui {

class CsvImportWin final : public Window {
    Q_OBJECT
public:
    explicit CsvImportWin(App* app);

    // kind: "users", "helpers" or "plans".
    void save_template(std::string_view kind);
    void do_import(std::string_view kind);
};

}  // namespace talvo::ui
