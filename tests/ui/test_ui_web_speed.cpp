// The web link at office scale (1,000 service users, 300 helpers): the roster QR codes of
// everyone from the click to the painted viewer, and the main window's start on a paired
// database, whose sync worker waits for the first paint. Budgets hold for the UI thread's CPU
// time (best of a few runs), so that other programs on a busy machine do not fail them; the
// wall-clock figures are printed beside.
#include <QElapsedTimer>
#include <QListWidget>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "loopback_server.h"
#include "standin/standin.h"
#include "talvo/support/build_info.h"
#include "talvo/ui/qr_view.h"
#include "talvo/ui/web_win.h"
#include "talvo/web/pairing.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

constexpr int USERS = 1000;
constexpr int HELPERS = 300;

void print(const char* what, const std::vector<Timing>& runs) {
    std::cout << what << " wall ms:";
    for (const auto& r : runs) std::cout << ' ' << static_cast<int>(r.wall);
    std::cout << " | UI-thread CPU ms:";
    for (const auto& r : runs) std::cout << ' ' << static_cast<int>(r.cpu);
    std::cout << std::endl;
}

double best_cpu(const std::vector<Timing>& runs) {
    return std::min_element(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.cpu < b.cpu; })->cpu;
}

// Runs the event loop until `w` has painted once.
void until_painted(QWidget* w) {
    struct Watch : QObject {
        bool painted = false;
        bool eventFilter(QObject*, QEvent* e) override {
            painted = painted || e->type() == QEvent::Paint;
            return false;
        }
    } watch;
    w->installEventFilter(&watch);
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    w->removeEventFilter(&watch);
}

class WebLinkPerf : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        db->set_setting("web_url", loop.url());
        for (int i = 1; i <= USERS; ++i) {
            std::string name = "利用者　";
            name += std::to_string(i);
            db->save_person(PersonKind::User, i, std::to_string(10000 + i), name, "");
        }
        for (int i = 1; i <= HELPERS; ++i) {
            std::string name = "ヘルパー　";
            name += std::to_string(i);
            db->save_person(PersonKind::Helper, i, std::to_string(20000 + i), name, "");
        }
    }
    ~WebLinkPerf() override { service.release(); }

    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    bool attached = (service.attach(server), true);
    LoopbackServer loop{server};
};

TEST_F(WebLinkPerf, EveryonesCodesArePaintedWithin300msOfTheClick) {
    make_menu();
    auto* w = dynamic_cast<ui::WebWin*>(menu->openers.at("web")());
    until_painted(w);
    std::vector<Timing> runs;
    for (int run = 0; run < 5; ++run) {
        w->roster_list->clearSelection();
        flush_deletes();
        runs.push_back(timed([&] {
            w->roster_list->setCurrentRow(0);
            until_painted(w->qr_view);
        }));
    }
    ASSERT_TRUE(w->qr_view);
    std::cout << "codes for " << USERS + HELPERS << " names: " << w->current_urls.size() << std::endl;
    print("click to painted viewer", runs);
    EXPECT_LT(best_cpu(runs), 300.0);
}

TEST_F(WebLinkPerf, APairedStartPaintsWithin300msAndStartsTheWorkerAfterwards) {
    std::vector<Timing> unpaired, paired;
    for (auto* runs : {&unpaired, &paired}) {
        if (runs == &paired) pair(*db, "create", "office01", "secret-1");
        for (int run = 0; run < 5; ++run) {
            ui::MainMenuOptions o;
            o.prompter = prompter;
            runs->push_back(timed([&] {
                menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
                menu->show();
                until_painted(menu.get());
            }));
            QElapsedTimer waited;
            waited.start();
            while (!menu->sync->worker && waited.elapsed() < 1000) QCoreApplication::processEvents();
            EXPECT_EQ(menu->sync->worker != nullptr, runs == &paired);
            menu.reset();
        }
    }
    print("start to first paint, not paired", unpaired);
    print("start to first paint, paired", paired);
    EXPECT_LT(best_cpu(paired), 300.0);
}

}  // namespace
}  // namespace talvo::testing
