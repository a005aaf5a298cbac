// The web sync at office scale: collecting a full run, applying a month received from the web,
// asking whether anything waits, and a full year's round trip to the stand-in service on loopback.
// Each sits beside the plain SQLite (or plain HTTP) work on the same rows.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "office_fixture.h"
#include "standin/standin.h"
#include "talvo/support/http.h"
#include "talvo/web/build_config.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"
#include "talvo/web/sync.h"

namespace {

using talvo::DB;
using talvo::http::Json;
namespace fs = std::filesystem;

constexpr int RECEIVED_SHIFTS = 13000;

// The office of the fixture with a note on every fifth record, web IDs and a roster key.
const fs::path& noted_office() {
    static const fs::path file = [] {
        const fs::path& f = talvo::bench::office_db("web.db");
        DB db(f);
        db.conn.execute("UPDATE records SET note = '玄関の鍵は植木鉢の下。到着時に電話 ' || id WHERE id % 5 = 0");
        db.commit();
        talvo::ensure_web_ids(db);
        talvo::roster_key(db);
        return f;
    }();
    return file;
}

// Marks everything as sent, as after a successful full run (the guard keeps the triggers quiet).
void settle_all(DB& db) {
    db.conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_applying', '1')");
    db.conn.execute("UPDATE records SET dirty = 0 WHERE dirty = 1");
    db.conn.execute("UPDATE plans SET dirty = 0 WHERE dirty = 1");
    db.conn.execute("DELETE FROM sync_tombstones");
    db.conn.execute("DELETE FROM settings WHERE key = 'sync_applying'");
    db.commit();
}

void BM_CollectFull(benchmark::State& state) {
    DB db(noted_office());
    std::size_t bytes = 0, objects = 0;
    for (auto _ : state) {
        auto collected = talvo::detail::_collect(db, true);
        objects = static_cast<std::size_t>(collected.sent);
        state.PauseTiming();
        bytes = collected.body.dump().size();
        state.ResumeTiming();
    }
    state.counters["objects"] = static_cast<double>(objects);
    state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_CollectFull)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lower bound: reading the same columns of every record and plan row with plain statements.
void BM_CollectFullRawRead(benchmark::State& state) {
    DB db(noted_office());
    for (auto _ : state) {
        std::size_t chars = 0;
        for (const char* sql :
             {"SELECT id, uid, date, user_code, helper_code, start, \"end\", service_type, note, updated_at, dirty"
              " FROM records ORDER BY id",
              "SELECT id, uid, user_code, week_no, day_name, service_type, start, \"end\", helper_code, updated_at,"
              " dirty FROM plans ORDER BY id"}) {
            auto& st = db.conn.prepare(sql);
            while (st.step())
                for (int i = 1; i < 10; ++i) chars += st.column_text(i).size();
            st.reset();
        }
        benchmark::DoNotOptimize(chars);
    }
}
BENCHMARK(BM_CollectFullRawRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// A month of shifts as the web would send them: new visits, every fifth with a note.
Json received_month(DB& db) {
    const auto users = db.conn.query("SELECT code, web_id FROM users ORDER BY id");
    const auto helpers = db.conn.query("SELECT code, web_id FROM helpers ORDER BY id");
    Json shifts = Json::array();
    for (int i = 0; i < RECEIVED_SHIFTS; ++i) {
        char date[11], start[6], end[6];
        std::snprintf(date, sizeof date, "2027-02-%02d", i % 28 + 1);
        std::snprintf(start, sizeof start, "%02d:00", 7 + i % 10);
        std::snprintf(end, sizeof end, "%02d:00", 8 + i % 10);
        shifts.push_back(Json{{"uid", "web-" + std::to_string(i)},
                              {"deleted", false},
                              {"date", date},
                              {"user_pid", users[static_cast<std::size_t>(i) % users.size()].text("web_id")},
                              {"helper_pid", helpers[static_cast<std::size_t>(i) % helpers.size()].text("web_id")},
                              {"start", start},
                              {"end", end},
                              {"service_type", "身体"},
                              {"note", i % 5 == 0 ? talvo::encrypt_note(db, "電話で時間変更") : ""},
                              {"edited_at", "2027-01-20 10:00:00"}});
    }
    return Json{{"ok", true}, {"rev", 2}, {"shifts", shifts}, {"plans", Json::array()}};
}

// Takes the received visits away again without leaving tombstones.
void remove_received(DB& db, const char* table) {
    db.conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_applying', '1')");
    db.conn.execute(std::string("DELETE FROM ") + table + " WHERE uid LIKE 'web-%'");
    db.conn.execute("DELETE FROM settings WHERE key = 'sync_applying'");
    db.commit();
}

void BM_Apply13000Shifts(benchmark::State& state) {
    DB db(noted_office());
    const Json reply = received_month(db);
    int changes = 0;
    for (auto _ : state) {
        changes = talvo::detail::_apply(db, reply);
        state.PauseTiming();
        remove_received(db, "records");
        state.ResumeTiming();
    }
    state.counters["changes"] = changes;
}
BENCHMARK(BM_Apply13000Shifts)->Unit(benchmark::kMillisecond)->Iterations(5);

// Lower bound: inserting the same 13,000 rows with one prepared statement into a copy of records without triggers.
void BM_Apply13000ShiftsRawInsert(benchmark::State& state) {
    DB db(noted_office());
    db.conn.execute_script(
        "CREATE TABLE IF NOT EXISTS raw_records AS SELECT * FROM records WHERE 0;"
        "CREATE UNIQUE INDEX IF NOT EXISTS raw_uid ON raw_records(uid);"
        "CREATE INDEX IF NOT EXISTS raw_date ON raw_records(date);");
    const Json reply = received_month(db);
    for (auto _ : state) {
        auto& st = db.conn.prepare(
            "INSERT INTO raw_records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note, updated_at, dirty, uid) VALUES (?, ?, ?, '1', ?, ?, ?, ?, ?, ?, ?, ?, 0, "
            "?)");
        for (const Json& s : reply["shifts"]) {
            st.reset();
            st.bind_all({s["date"].get<std::string>(), s["date"].get<std::string>(), s["user_pid"].get<std::string>(),
                         s["start"].get<std::string>(), s["end"].get<std::string>(), s["helper_pid"].get<std::string>(),
                         s["service_type"].get<std::string>(), "利用者", "ヘルパー", s["note"].get<std::string>(),
                         s["edited_at"].get<std::string>(), s["uid"].get<std::string>()});
            while (st.step()) {
            }
        }
        st.reset();
        db.commit();
        state.PauseTiming();
        remove_received(db, "raw_records");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Apply13000ShiftsRawInsert)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HasLocalChangesNothingWaiting(benchmark::State& state) {
    DB db(noted_office());
    settle_all(db);
    bool waiting = true;
    for (auto _ : state) waiting = talvo::has_local_changes(db);
    state.counters["waiting"] = waiting;
}
BENCHMARK(BM_HasLocalChangesNothingWaiting)->Unit(benchmark::kMicrosecond);

// Lower bound: the same question without the person checks, over the same indexes.
void BM_HasLocalChangesRawExists(benchmark::State& state) {
    DB db(noted_office());
    settle_all(db);
    for (auto _ : state)
        benchmark::DoNotOptimize(db.conn
                                     .scalar("SELECT EXISTS (SELECT 1 FROM sync_tombstones)"
                                             " OR EXISTS (SELECT 1 FROM records WHERE dirty = 1)"
                                             " OR EXISTS (SELECT 1 FROM plans WHERE dirty = 1)")
                                     .integer());
}
BENCHMARK(BM_HasLocalChangesRawExists)->Unit(benchmark::kMicrosecond);

// The stand-in service on a loopback port for the length of one benchmark.
struct LoopbackService {
    talvo::standin::Standin service{talvo::bench::bench_dir() / "web", talvo::APP_KEY};
    httplib::Server server;
    std::thread thread;
    int port = 0;

    LoopbackService() {
        service.attach(server);
        server.Post("/echo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok":true})", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~LoopbackService() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A full year to the stand-in and back: the first run after pairing.
void BM_RoundTripYear(benchmark::State& state) {
    ::setenv("XDG_CONFIG_HOME", (talvo::bench::bench_dir() / "config").c_str(), 1);
    LoopbackService web;
    DB db(noted_office());
    db.set_setting("web_url", web.url());
    talvo::pair(db, "create", "bench" + std::to_string(state.iterations()), "pw");
    talvo::SyncResult r;
    for (auto _ : state) {
        state.PauseTiming();
        // As after pairing an office whose rows were never sent: everything is marked.
        db.conn.execute("UPDATE records SET dirty = 1");
        db.conn.execute("UPDATE plans SET dirty = 1");
        db.commit();
        db.set_setting("sync_needs_full", "1");
        state.ResumeTiming();
        r = talvo::run_once(db);
    }
    state.counters["sent"] = r.sent;
}
BENCHMARK(BM_RoundTripYear)->Unit(benchmark::kMillisecond)->Iterations(2);

// Lower bound: the same body posted to a route of the same server that only answers.
void BM_RoundTripYearRawPost(benchmark::State& state) {
    LoopbackService web;
    DB db(noted_office());
    Json body = talvo::detail::_collect(db, true).body;
    talvo::http::Client client;
    for (auto _ : state) {
        const auto reply = client.post_json(web.url() + "/echo", body);
        benchmark::DoNotOptimize(reply.status);
    }
}
BENCHMARK(BM_RoundTripYearRawPost)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
