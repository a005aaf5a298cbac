/*
 * Gives each test a fresh office database, with two users and two helpers, whose web address
 * points at a service running in the same process. Tests write office rows through the database,
 * or build web objects as JSON and hand them to the service. After a sync they compare the local
 * rows with the objects and the request log the service holds. Pairing is left to the test, so the
 * unpaired state can be tested as well.
 */
#pragma once
// An office paired with the stand-in web service on loopback, and what the sync tests read of both sides.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "loopback_server.h"
#include "standin/standin.h"
#include "talvo/store/connection.h"
#include "talvo/support/build_info.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"
#include "talvo/web/sync.h"
#include "test_support.h"

namespace talvo::testing {

using standin::Json;

inline constexpr const char* TYPE = "身体";
// Lies after any time the office stamps during a test, as its counterpart below lies before, so a
// test can choose which side was edited last.
inline constexpr const char* WEB_NEWER = "2099-01-01 00:00:00";
inline constexpr const char* WEB_OLDER = "2000-01-01 00:00:00";

class SyncTest : public DbTest {
protected:
    // The config folder is redirected before the base class sets anything up, so the user's own
    // settings stay out of the test.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir / "config").string().c_str(), 1);
        DbTest::SetUp();
        d().set_setting("web_url", loop.url());
        person("users", "1001", "山田花子");
        person("users", "1002", "佐藤一郎");
        person("helpers", "2001", "鈴木次郎");
        person("helpers", "2002", "高橋三枝");
    }
    // The variable belongs to the whole process and would otherwise point later tests to this
    // one's folder.
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    // The body of a destructor runs before the members are destroyed, so the service is released
    // while the server and its loopback still exist.
    ~SyncTest() override { service.release(); }

    void person(const std::string& table, const std::string& code, const std::string& name) {
        d().save_person(person_kind(table), d().next_person_id(person_kind(table)), code, name, "");
    }
    // A record written as the windows would; returns its uid.
    std::string record(const std::string& date, const std::string& start, const std::string& user,
                       const std::string& helper, const std::string& note = "") {
        // The visit lasts one hour: "08:30" gives 9, padded to "09", and so "09:30". The start
        // needs two digits for the hour, and there is no wrap at midnight.
        const int hour = std::stoi(start.substr(0, 2)) + 1;
        std::string end = std::to_string(hour);
        if (end.size() < 2) end.insert(0, 1, '0');
        end += start.substr(2);
        const auto id =
            add_record_row(d(), date, start, end, user, helper, note, TYPE, std::to_string(*d().type_no(TYPE)));
        return uid_of("records", id);
    }
    std::string uid_of(const std::string& table, std::int64_t id) {
        // A table name cannot be bound as an SQL parameter, so it is joined into the text; pass
        // fixed names only.
        return conn_of(d()).scalar("SELECT uid FROM " + table + " WHERE id = ?", {id}).text();
    }
    // Empty when no row has this uid, so check before dereferencing if the row may be missing.
    std::optional<sqlite::Row> local(const std::string& table, const std::string& uid) {
        return conn_of(d()).query_one("SELECT * FROM " + table + " WHERE uid = ?", {uid});
    }
    std::string web_id(const std::string& table, const std::string& code) {
        return conn_of(d()).scalar("SELECT web_id FROM " + table + " WHERE code = ?", {code}).text();
    }
    // The marker keeps a missing setting apart from one stored as an empty string.
    std::string setting(const std::string& key) { return d().get_setting(key).value_or("<none>"); }

    // A shift as a phone would write it; tests change single fields.
    Json web_shift(const std::string& uid, const std::string& user = "1001", const std::string& helper = "2001") {
        // The ids must exist before web_id() reads them below, also when the test has not paired
        // or synced yet.
        ensure_web_ids(d());
        return Json{{"uid", uid},
                    {"deleted", false},
                    {"date", "2026-05-11"},
                    {"user_pid", web_id("users", user)},
                    {"helper_pid", web_id("helpers", helper)},
                    {"start", "13:00"},
                    {"end", "14:00"},
                    {"service_type", TYPE},
                    {"note", ""},
                    {"edited_at", WEB_NEWER}};
    }
    Json web_plan(const std::string& uid) {
        ensure_web_ids(d());
        return Json{{"uid", uid},
                    {"deleted", false},
                    {"user_pid", web_id("users", "1001")},
                    {"week_no", 2},
                    {"day_name", "火"},
                    {"service_type", TYPE},
                    {"start", "09:00"},
                    {"end", "10:00"},
                    {"helper_pid", web_id("helpers", "2001")},
                    {"edited_at", WEB_NEWER}};
    }

    // What the service holds of the office's account.
    std::map<std::string, Json> web(const std::string& kind = "shift") { return service.objects("office", kind); }
    // The body of the newest sync request the service logged.
    Json last_request() {
        // Opens the service's database separately; at least one sync request must have been
        // logged.
        sqlite::Connection log(service.database_file());
        return Json::parse(
            log.scalar("SELECT body FROM request_log WHERE path = '/api_sync.php' ORDER BY id DESC LIMIT 1").text());
    }
    std::int64_t count(const std::string& sql) { return conn_of(d()).scalar(sql).integer(); }

    standin::Standin service{dir / "web", APP_KEY};
    httplib::Server server;
    // The order of these members matters. The comma expression attaches the service after the
    // server is built and before the loopback starts on it; the stored value merely gives the call
    // a place among the initialisers. Destruction runs in reverse, so the loopback goes first and
    // the service last.
    bool attached = (service.attach(server), true);
    LoopbackServer loop{server};
};

}  // namespace talvo::testing
