// The schedule editor at office scale: a month of 13,000 records shown whole, and one
// change with its refresh. The budgets hold for the time the UI thread spends working
// (its CPU time, best of a few runs), so that other programs on a busy machine do not
// fail the test while a slow editor still does; wall-clock figures are printed beside.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>

#include "talvo/rules/month.h"
#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "talvo/ui/schedule_edit_win.h"
#include "talvo/ui/schedule_list_model.h"
#include "test_ui_month_support.h"

namespace talvo::testing {
namespace {

constexpr int USERS = 1000;
constexpr int HELPERS = 300;
constexpr int PER_DAY = 420;  // × 31 days = 13,020 records

class GuiEditorPerf : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        for (int i = 1; i <= USERS; ++i)
            d().save_person(PersonKind::User, i, code(i), "利用者　" + std::to_string(i), "");
        for (int i = 1; i <= HELPERS; ++i)
            d().save_person(PersonKind::Helper, i, code(i), "ヘルパー　" + std::to_string(i), "");
        std::vector<RecordRow> rows;
        for (int day = 1; day <= 31; ++day) {
            char date[16];
            std::snprintf(date, sizeof date, "2026-12-%02d", day);
            for (int i = 0; i < PER_DAY; ++i) {
                const int helper = i % HELPERS + 1;
                const int user = (i * 7 + day) % USERS + 1;
                // A helper's second visit starts an hour after the first; every tenth first
                // visit runs 70 minutes and so overlaps it.
                const int start = 8 * 60 + (i / HELPERS) * 60 + (i % 5) * 5;
                const int length = (i < HELPERS && i % 10 == 0) ? 70 : 50;
                RecordRow r;
                r.date = date;
                r.start = hhmm(start);
                r.end = hhmm(start + length);
                r.user_code = code(user);
                r.helper_code = code(helper);
                r.service_type = "身1";
                r.type_no = "10";
                r.user_name = "利用者　" + std::to_string(user);
                r.helper_name = "ヘルパー　" + std::to_string(helper);
                r.key = make_key(std::string(date).erase(7, 1).erase(4, 1), r.user_code, r.type_no, r.start, r.end,
                                 r.helper_code);
                r.note = i % 3 == 0 ? "鍵は\nポスト" : "";
                rows.push_back(std::move(r));
            }
        }
        insert_records(d(), rows);
        make_menu();
    }

    static std::string code(int i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04d", i);
        return buf;
    }
    static std::string hhmm(int minutes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
        return buf;
    }
    // Lets the list lay itself out and draws the rows it shows.
    static void show_list(ui::ScheduleEditWin* w) {
        QCoreApplication::processEvents();
        (void)w->list()->viewport()->grab();
    }
    static std::vector<double> walls(const std::vector<Timing>& t) {
        std::vector<double> out;
        for (const auto& x : t) out.push_back(x.wall);
        return out;
    }
    static std::vector<double> cpus(const std::vector<Timing>& t) {
        std::vector<double> out;
        for (const auto& x : t) out.push_back(x.cpu);
        return out;
    }
    static double best(std::vector<double> ms) { return *std::min_element(ms.begin(), ms.end()); }
    static double median(std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
};

TEST_F(GuiEditorPerf, AWholeBusyMonthFillsInUnder50msAndAChangeRefreshesInUnder100ms) {
    ASSERT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM records").integer(), 31 * PER_DAY);
    auto* w = static_cast<ui::ScheduleEditWin*>(menu->openers.at("edit")());
    w->resize(1200, 800);
    show_list(w);

    // Fill: the whole month with its problems coloured and the days counted.
    std::vector<Timing> fill;
    int orange = 0;
    for (int run = 0; run < 5; ++run) {
        w->whole_month()->setChecked(false);
        show_list(w);
        fill.push_back(timed([&] {
            w->whole_month()->setChecked(true);
            show_list(w);
        }));
    }
    ASSERT_EQ(w->model()->rowCount(), 31 * PER_DAY);
    for (int r = 0; r < w->model()->rowCount(); ++r) orange += !w->model()->row(r).reason.empty();
    EXPECT_EQ(orange, static_cast<int>(find_problems(d(), 2026, 12).size()));
    EXPECT_GT(orange, 0);

    // One change through the form, with the refresh, the focus and the confirmation.
    std::vector<Timing> change;
    auto* start = field<QComboBox>(w, "開始");
    for (int run = 0; run < 5; ++run) {
        w->list()->select_only(1000 + run);
        const auto id = w->list()->selected_ids().at(0);
        retype(start, run % 2 ? QStringLiteral("06:00") : QStringLiteral("06:05"));
        change.push_back(timed([&] {
            click(w, QStringLiteral("変更する"));
            show_list(w);
        }));
        ASSERT_TRUE(prompter->texts("warn").empty()) << prompter->texts("warn")[0];
        EXPECT_EQ(w->list()->selected_ids(), std::vector<std::int64_t>{id});
    }

    std::cout << "[ figures  ] whole month of " << 31 * PER_DAY << " records: CPU best " << best(cpus(fill))
              << " ms, median " << median(cpus(fill)) << " ms; wall best " << best(walls(fill)) << " ms, median "
              << median(walls(fill)) << " ms\n"
              << "[ figures  ] one change + refresh: CPU best " << best(cpus(change)) << " ms, median "
              << median(cpus(change)) << " ms; wall best " << best(walls(change)) << " ms, median "
              << median(walls(change)) << " ms\n";
    EXPECT_LT(best(cpus(fill)), 50.0);
    EXPECT_LT(best(cpus(change)), 100.0);
}

}  // namespace
}  // namespace talvo::testing
