// The web sync at office scale: collecting a full run, applying a month received from the web,
// asking whether anything waits, and a full year's round trip to the stand-in service. Every job
// runs beside its plain bound in the same iterations and reports `ratio_to_bound`:
// - collect: plain reads of the same columns, the same JSON bytes written by a plain appender and
//   the same note encryptions;
// - apply: the same reply bytes parsed by a plain handler of the same JSON library, and the same
//   rows inserted by one prepared statement into a copy of records (same rows, same indexes, no triggers);
// - round trip: the CPU of the program's thread (collect, write, send, receive, read, apply) against
//   the collect bound plus posting the same bytes to a route that only answers plus plain updates
//   clearing the same marks. The stand-in runs in a child process: its CPU is reported beside the
//   program's, and the program's peak memory is its own.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "job_and_bound.h"
#include "office_fixture.h"
#include "standin/standin.h"
#include "talvo/store/connection.h"
#include "talvo/store/tracking.h"
#include "talvo/support/build_info.h"
#include "talvo/support/http.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"
#include "talvo/web/sync.h"

namespace {

using talvo::DB;
using talvo::http::Json;
namespace fs = std::filesystem;

constexpr int RECEIVED_SHIFTS = 13000;

// ---- Clocks ----------------------------------------------------------------------------------

// CPU time of the calling thread only.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using talvo::bench::job_and_bound;

// ---- The office ------------------------------------------------------------------------------

// The office of the fixture with a note on every fifth record, web IDs and a roster key.
const fs::path& noted_office() {
    static const fs::path file = [] {
        const fs::path& f = talvo::bench::office_db("web.db");
        DB db(f);
        conn_of(db).execute("UPDATE records SET note = '玄関の鍵は植木鉢の下。到着時に電話 ' || id WHERE id % 5 = 0");
        db.commit();
        talvo::ensure_web_ids(db);
        talvo::roster_key(db);
        return f;
    }();
    return file;
}

// Runs statements under the guard that keeps the tracking triggers quiet.
void quietly(DB& db, const std::vector<std::string>& statements) {
    talvo::sqlite::Transaction tx(conn_of(db));
    talvo::TrackingPause pause(db);
    for (const auto& sql : statements) conn_of(db).execute(sql);
    pause.end();
    tx.commit();
}

// Marks everything as sent, as after a successful full run.
void settle_all(DB& db) {
    quietly(db, {"UPDATE records SET dirty = 0 WHERE dirty = 1", "UPDATE plans SET dirty = 0 WHERE dirty = 1",
                 "DELETE FROM sync_tombstones"});
}

// As after pairing an office whose rows were never sent: everything is marked.
void mark_all(DB& db) {
    talvo::sqlite::Transaction tx(conn_of(db));
    conn_of(db).execute("UPDATE records SET dirty = 1");
    conn_of(db).execute("UPDATE plans SET dirty = 1");
    tx.commit();
}

// ---- The collect bound -----------------------------------------------------------------------

// Person code to web ID of one table, read plainly.
std::unordered_map<std::string, std::string> web_ids(DB& db, const char* table) {
    std::unordered_map<std::string, std::string> m;
    auto& st = conn_of(db).prepare(std::string("SELECT code, web_id FROM ") + table + " ORDER BY id");
    while (st.step()) m.emplace(st.column_text(0), st.column_text(1));
    st.reset();
    return m;
}

// The body of a full run written with plain appends: nothing in the office needs escaping. The ids
// of the rows go to `ids` for the plain clearing of their marks.
std::string plain_body(DB& db, std::size_t size_hint, std::vector<std::int64_t>* record_ids = nullptr,
                       std::vector<std::int64_t>* plan_ids = nullptr) {
    const std::string key = talvo::roster_key_bytes(db);
    const auto users = web_ids(db, "users"), helpers = web_ids(db, "helpers");
    std::string out;
    out.reserve(size_hint);
    out += "{\"persons\":{\"users\":[";
    for (const char* table : {"users", "helpers"}) {
        if (table[0] == 'h') out += "],\"helpers\":[";
        auto& st = conn_of(db).prepare(std::string("SELECT web_id FROM ") + table + " ORDER BY id");
        for (bool first = true; st.step(); first = false) {
            if (!first) out += ',';
            out += '"';
            out += st.column_view(0);
            out += '"';
        }
        st.reset();
    }
    out += "]},\"types\":[";
    bool first = true;
    for (const auto& name : db.type_names_for_mode()) {
        if (!first) out += ',';
        first = false;
        out += '"' + name + '"';
    }
    out += "],\"roster_key\":\"" + talvo::roster_key(db) + "\",\"shifts\":[";
    auto& rec = conn_of(db).prepare(
        "SELECT id, uid, date, user_code, helper_code, start, \"end\", service_type, note, updated_at"
        " FROM records ORDER BY id");
    for (first = true; rec.step(); first = false) {
        if (record_ids) record_ids->push_back(rec.column_int(0));
        if (!first) out += ',';
        out += "{\"uid\":\"";
        out += rec.column_view(1);
        out += "\",\"deleted\":false,\"date\":\"";
        out += rec.column_view(2);
        out += "\",\"user_pid\":\"";
        out += users.find(rec.column_text(3))->second;
        out += "\",\"helper_pid\":\"";
        out += helpers.find(rec.column_text(4))->second;
        out += "\",\"start\":\"";
        out += rec.column_view(5);
        out += "\",\"end\":\"";
        out += rec.column_view(6);
        out += "\",\"service_type\":\"";
        out += rec.column_view(7);
        out += "\",\"note\":\"";
        out += talvo::detail::encrypt_note_with(key, rec.column_view(8));
        out += "\",\"edited_at\":\"";
        out += rec.column_view(9);
        out += "\"}";
    }
    rec.reset();
    out += "],\"plans\":[";
    auto& plan = conn_of(db).prepare(
        "SELECT id, uid, user_code, week_no, day_name, service_type, start, \"end\", helper_code, updated_at"
        " FROM plans ORDER BY id");
    for (first = true; plan.step(); first = false) {
        if (plan_ids) plan_ids->push_back(plan.column_int(0));
        if (!first) out += ',';
        out += "{\"uid\":\"";
        out += plan.column_view(1);
        out += "\",\"deleted\":false,\"user_pid\":\"";
        out += users.find(plan.column_text(2))->second;
        out += "\",\"week_no\":";
        out += plan.column_view(3);
        out += ",\"day_name\":\"";
        out += plan.column_view(4);
        out += "\",\"service_type\":\"";
        out += plan.column_view(5);
        out += "\",\"start\":\"";
        out += plan.column_view(6);
        out += "\",\"end\":\"";
        out += plan.column_view(7);
        out += "\",\"helper_pid\":\"";
        out += helpers.find(plan.column_text(8))->second;
        out += "\",\"edited_at\":\"";
        out += plan.column_view(9);
        out += "\"}";
    }
    plan.reset();
    out += "],\"full_replace\":true";
    return out;
}

// The same body with every note's ciphertext taken out: two writings differ only in their nonces.
std::string without_notes(std::string body) {
    static const std::string NOTE = "\"note\":\"";
    for (std::size_t at = body.find(NOTE); at != std::string::npos; at = body.find(NOTE, at + NOTE.size())) {
        const std::size_t from = at + NOTE.size();
        body.erase(from, body.find('"', from) - from);
    }
    return body;
}

void BM_CollectFull(benchmark::State& state) {
    DB db(noted_office());
    const std::size_t size = talvo::detail::_collect(db, true).body.size();
    if (without_notes(plain_body(db, size)) != without_notes(talvo::detail::_collect(db, true).body)) {
        state.SkipWithError("the plain body differs from the program's");
        return;
    }
    int objects = 0;
    job_and_bound(
        state, [&] { benchmark::DoNotOptimize(plain_body(db, size)); },
        [&] { objects = talvo::detail::_collect(db, true).sent; });
    state.counters["objects"] = objects;
    state.counters["body_MB"] = static_cast<double>(size + 1) / 1e6;
}
BENCHMARK(BM_CollectFull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- The apply bound -------------------------------------------------------------------------

// A month of shifts as the web would send them: new visits, every fifth with a note.
std::string received_month(DB& db) {
    const auto users = conn_of(db).query("SELECT code, web_id FROM users ORDER BY id");
    const auto helpers = conn_of(db).query("SELECT code, web_id FROM helpers ORDER BY id");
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
    return Json{{"ok", true}, {"rev", 2}, {"shifts", shifts}, {"plans", Json::array()}}.dump();
}

// A copy of records with its rows and indexes but without the tracking triggers.
void make_plain_records(DB& db) {
    const auto sql = [&](const char* type, const char* name) {
        return conn_of(db).scalar("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?", {type, name}).text();
    };
    std::vector<std::string> script{"DROP TABLE IF EXISTS plain_records"};
    std::string table = sql("table", "records");
    table.replace(table.find("records"), 7, "plain_records");
    script.push_back(table);
    script.emplace_back("INSERT INTO plain_records SELECT * FROM records");
    for (const auto& row : conn_of(db).query(
             "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'records' AND sql IS NOT NULL")) {
        std::string index = row.text("sql");
        index.replace(index.find(row.text("name")), row.text("name").size(), "plain_" + row.text("name"));
        index.replace(index.find(" ON records"), 11, " ON plain_records");
        script.push_back(index);
    }
    talvo::sqlite::Transaction tx(conn_of(db));
    for (const auto& s : script) conn_of(db).execute(s);
    tx.commit();
}

// Reads each shift's texts by name and inserts the row when its object ends; nothing is checked.
struct PlainShiftInserter : nlohmann::json_sax<Json> {
    talvo::sqlite::Statement& insert;
    const std::unordered_map<std::string, std::pair<std::string, std::string>>& users;    // web ID: code, name
    const std::unordered_map<std::string, std::pair<std::string, std::string>>& helpers;  // web ID: code, name
    std::unordered_map<std::string, std::string> fields;
    std::string name;
    int depth = 0;

    PlainShiftInserter(talvo::sqlite::Statement& st,
                       const std::unordered_map<std::string, std::pair<std::string, std::string>>& u,
                       const std::unordered_map<std::string, std::pair<std::string, std::string>>& h)
        : insert(st), users(u), helpers(h) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool string(string_t& s) override {
        if (depth == 3) fields[name] = std::move(s);
        return true;
    }
    bool start_object(std::size_t) override {
        ++depth;
        return true;
    }
    bool key(string_t& k) override {
        name = std::move(k);
        return true;
    }
    bool end_object() override {
        if (depth-- == 3) {
            const auto& user = users.at(fields["user_pid"]);
            const auto& helper = helpers.at(fields["helper_pid"]);
            const std::string& date = fields["date"];
            const std::string key_text = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) + user.first + "1" +
                                         fields["start"] + fields["end"] + helper.first;
            int i = 0;
            for (const std::string_view v :
                 {std::string_view(key_text), std::string_view(date), std::string_view(user.first),
                  std::string_view(fields["start"]), std::string_view(fields["end"]), std::string_view(helper.first),
                  std::string_view(fields["service_type"]), std::string_view(user.second),
                  std::string_view(helper.second), std::string_view(fields["note"]),
                  std::string_view(fields["edited_at"]), std::string_view(fields["uid"])})
                insert.bind_text_view(++i, v);
            while (insert.step()) {
            }
            insert.reset();
        }
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth;
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::unordered_map<std::string, std::pair<std::string, std::string>> persons_by_web_id(DB& db, const char* table) {
    std::unordered_map<std::string, std::pair<std::string, std::string>> m;
    auto& st = conn_of(db).prepare(std::string("SELECT web_id, code, name FROM ") + table);
    while (st.step()) m.emplace(st.column_text(0), std::pair(st.column_text(1), st.column_text(2)));
    st.reset();
    return m;
}

void BM_Apply13000Shifts(benchmark::State& state) {
    DB db(noted_office());
    settle_all(db);
    make_plain_records(db);
    const std::string reply = received_month(db);
    int changes = 0;
    job_and_bound(
        state,
        [&] {
            const auto users = persons_by_web_id(db, "users"), helpers = persons_by_web_id(db, "helpers");
            auto& insert = conn_of(db).prepare(
                "INSERT INTO plain_records (\"key\", date, user_code, type_no, start, \"end\", helper_code,"
                " service_type, user_name, helper_name, note, updated_at, dirty, uid)"
                " VALUES (?, ?, ?, '1', ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
            PlainShiftInserter handler(insert, users, helpers);
            talvo::sqlite::Transaction tx(conn_of(db));
            Json::sax_parse(reply, &handler);
            tx.commit();
        },
        [&] { changes = talvo::detail::_apply(db, talvo::detail::_read_reply(reply)); },
        [&] { quietly(db, {"DELETE FROM records WHERE uid LIKE 'web-%'", "DELETE FROM plain_records WHERE uid LIKE 'web-%'"}); });
    state.counters["changes"] = changes;
    state.counters["reply_MB"] = static_cast<double>(reply.size()) / 1e6;
}
BENCHMARK(BM_Apply13000Shifts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// ---- Asking whether anything waits -----------------------------------------------------------

void BM_HasLocalChangesNothingWaiting(benchmark::State& state) {
    constexpr int CALLS = 2000;
    DB db(noted_office());
    settle_all(db);
    bool waiting = true;
    job_and_bound(
        state,
        [&] {
            // The same question without the person checks, over the same indexes.
            for (int i = 0; i < CALLS; ++i)
                benchmark::DoNotOptimize(conn_of(db)
                                             .scalar("SELECT EXISTS (SELECT 1 FROM sync_tombstones)"
                                                     " OR EXISTS (SELECT 1 FROM records WHERE dirty = 1)"
                                                     " OR EXISTS (SELECT 1 FROM plans WHERE dirty = 1)")
                                             .integer());
        },
        [&] {
            for (int i = 0; i < CALLS; ++i) waiting = talvo::has_local_changes(db);
        });
    state.counters["waiting"] = waiting;
    state.counters["calls"] = CALLS;
}
BENCHMARK(BM_HasLocalChangesNothingWaiting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- A full year's round trip ------------------------------------------------------------------

// A size of /proc/<pid>/status ("VmRSS", "VmHWM") in MB.
double status_mb(const std::string& pid, const std::string& field) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0 / 1e6;
    return -1;
}
// Starts a process's peak resident size again from its present size.
bool reset_peak(const std::string& pid) {
    std::ofstream out("/proc/" + pid + "/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// The stand-in service, and a route that only answers, in a child process for the length of one
// benchmark: its CPU is its own, and the program's memory is not mixed with the stand-in's.
class ChildService {
public:
    ChildService() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            serve(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(fds[0]);
        if (port_ <= 0) throw std::runtime_error("the stand-in did not start");
    }
    ~ChildService() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ChildService(const ChildService&) = delete;
    ChildService& operator=(const ChildService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string pid() const { return std::to_string(pid_); }
    // User and system CPU of the child, from /proc/<pid>/stat.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + pid() + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
        double utime = 0, stime = 0;
        fields >> utime >> stime;
        return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    [[noreturn]] static void serve(int fd) {
        talvo::standin::Standin service{talvo::bench::bench_dir() / "web", talvo::APP_KEY};
        httplib::Server server;
        service.attach(server);
        server.Post("/echo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok":true})", "application/json");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        if (::write(fd, &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(fd);
        server.listen_after_bind();
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

// Clears the marks of the given rows one by one, the plain part of acknowledging a run.
void plain_clear(DB& db, const char* table, const std::vector<std::int64_t>& ids) {
    auto& st = conn_of(db).prepare(std::string("UPDATE ") + table + " SET dirty = 0 WHERE id = ?");
    for (const std::int64_t id : ids) {
        st.bind(1, id);
        while (st.step()) {
        }
        st.reset();
    }
}

// A full year to the stand-in and back: the first run after pairing.
void BM_RoundTripYear(benchmark::State& state) {
    ::setenv("XDG_CONFIG_HOME", (talvo::bench::bench_dir() / "config").c_str(), 1);
    const fs::path& file = noted_office();
    ChildService web;
    DB db(file);
    db.set_setting("web_url", web.url());
    talvo::pair(db, "create", "bench-year", "pw");
    const std::size_t size = talvo::detail::_collect(db, true).body.size();
    const std::string self = std::to_string(::getpid());
    talvo::http::Client echo;
    talvo::SyncResult r;
    double program = 0, standin = 0, standin_most = 0, bound = 0, peak = 0, standin_peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mark_all(db);
        double t0 = thread_cpu_seconds();
        {
            std::vector<std::int64_t> record_ids, plan_ids;
            const std::string body = plain_body(db, size + 64, &record_ids, &plan_ids);
            benchmark::DoNotOptimize(echo.post_json_text(web.url() + "/echo", body).status);
            talvo::sqlite::Transaction tx(conn_of(db));
            plain_clear(db, "records", record_ids);
            plain_clear(db, "plans", plan_ids);
            tx.commit();
        }
        bound += thread_cpu_seconds() - t0;

        mark_all(db);
        db.set_setting("sync_needs_full", "1");
        ::malloc_trim(0);
        const double rss = status_mb(self, "VmRSS");
        reset_peak(self);
        reset_peak(web.pid());
        const double standin_rss = status_mb(web.pid(), "VmRSS");
        const double s0 = web.cpu_seconds();
        t0 = thread_cpu_seconds();
        state.ResumeTiming();
        r = talvo::run_once(db);
        state.PauseTiming();
        program += thread_cpu_seconds() - t0;
        standin += web.cpu_seconds() - s0;
        standin_most = std::max(standin_most, web.cpu_seconds() - s0);
        peak = std::max(peak, status_mb(self, "VmHWM") - rss);
        standin_peak = std::max(standin_peak, status_mb(web.pid(), "VmHWM") - standin_rss);
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["sent"] = r.sent;
    state.counters["body_MB"] = static_cast<double>(size) / 1e6;
    state.counters["program_cpu_ms"] = program / n * 1e3;
    state.counters["standin_cpu_ms"] = standin / n * 1e3;
    // The first run finds the service empty; later ones replace a year it holds already.
    state.counters["standin_cpu_max_ms"] = standin_most * 1e3;
    state.counters["bound_ms"] = bound / n * 1e3;
    state.counters["ratio_to_bound"] = program / bound;
    state.counters["peak_MB"] = peak;
    state.counters["peak_to_body"] = peak / (static_cast<double>(size) / 1e6);
    state.counters["standin_peak_MB"] = standin_peak;
}
BENCHMARK(BM_RoundTripYear)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
