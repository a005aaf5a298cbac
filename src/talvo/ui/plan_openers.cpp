#include "talvo/ui/plan_openers.h"

#include <QPushButton>
#include <string>
#include <utility>
#include <vector>

#include "talvo/ui/csv_import_win.h"
#include "talvo/ui/main_menu.h"
#include "talvo/ui/plan_win.h"
#include "talvo/ui/schedule_create_win.h"

namespace talvo::ui {

void add_plan_openers(MainMenu& menu) {
    MainMenu* m = &menu;
    menu.openers["plan"] = [m]() -> Window* { return m->open<PlanWin>(); };
    menu.openers["create"] = [m]() -> Window* { return m->open<ScheduleCreateWin>(); };
    menu.openers["csv_import"] = [m]() -> Window* { return m->open<CsvImportWin>(); };

    // A main window built before these openers existed left their buttons switched off;
    // switch those on. Buttons it wired itself are enabled already and stay as they are.
    std::vector<std::pair<QPushButton*, std::string>> targets;
    for (auto* b : menu.findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("利用計画")) targets.emplace_back(b, "plan");
        if (b->text() == QStringLiteral("予定表作成")) targets.emplace_back(b, "create");
        if (b->text() == QStringLiteral("CSVで一括登録")) targets.emplace_back(b, "csv_import");
    }
    for (std::size_t i = 0; i < menu.guide_rows.size() && i < GUIDE_STEPS.size(); ++i) {
        const std::string key = GUIDE_STEPS[i].opener;
        if (key == "plan" || key == "create") targets.emplace_back(menu.guide_rows[i].button, key);
    }
    for (auto& [button, key] : targets) {
        if (button->isEnabled()) continue;
        button->setEnabled(true);
        QObject::connect(button, &QPushButton::clicked, m,
                         [m, key = key] { m->guarded([m, &key] { m->openers.at(key)(); }); });
    }
}

}  // namespace talvo::ui
