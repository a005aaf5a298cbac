// Sync runs against the stand-in web service: what travels, what is written back, and what
// happens to work done on either side while a run is on its way.
#include <fstream>
#include <iterator>

#include "another_user.h"
#include "deep_json.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "talvo/web/pairing.h"
#include "talvo/web/service.h"
#include "web_sync_support.h"

namespace talvo {
namespace {

using testing::Json;
using testing::WEB_NEWER;
using testing::WEB_OLDER;

class Sync : public testing::SyncTest {
protected:
    SyncResult sync() { return run_once(d()); }
    std::int64_t record_id(const std::string& uid) {
        return conn_of(d()).scalar("SELECT id FROM records WHERE uid = ?", {uid}).integer();
    }
    void set_note(const std::string& uid, const std::string& note) {
        update_record(d(), record_id(uid), {{"note", sqlite::Value(note)}});
    }
    // A bare DELETE is enough: the tombstones counted by the tests come from the database's own
    // reaction to it, not from a call made here. The connection is a parameter so that a second
    // one can delete while d() is in the middle of a run.
    void delete_record(DB& on, const std::string& uid) {
        conn_of(on).execute("DELETE FROM records WHERE uid = ?", {uid});
        on.commit();
    }
    // The note the service holds for a shift, opened with the office's key.
    std::optional<std::string> web_note(const std::string& uid) {
        return decrypt_note(d(), web().at(uid)["note"].get<std::string>());
    }
    // Everything the service keeps on disk, its write-ahead log included.
    std::string service_bytes() {
        // SQLite may still hold recent commits in the write-ahead log, so reading the main file
        // alone could miss them. A file that is absent adds nothing and raises nothing, which is
        // why a caller searching for absent text must first prove that something was read.
        std::string stored;
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(service.database_file().string() + suffix, std::ios::binary);
            stored.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return stored;
    }
    std::string sync_error_code() {
        try {
            sync();
        } catch (const SyncError& e) {
            return e.code();
        }
        return "<none>";
    }
};

TEST_F(Sync, TheFirstRunAfterPairingSendsEverythingAsWebIdsAndCiphertexts) {
    const std::string a = record("2026-05-11", "09:00", "1001", "2001", "鍵は玄関の植木鉢の下");
    const std::string b = record("2026-05-12", "10:00", "1002", "2002");
    const std::string gone = record("2026-05-13", "11:00", "1002", "2001");
    // Deleted before the pairing, so the service never hears of this record; its tombstone is
    // there to show what a full run does with it.
    delete_record(d(), gone);
    ASSERT_TRUE(
        bulk_register_plans(d(), "1001", "山田花子", {1}, {"月"}, "09:00", "10:00", testing::TYPE, "2001").first);
    pair(d(), "create", "office", "pw");

    const SyncResult r = sync();
    // Two remaining records and one plan row make 3. The deleted record counts neither as sent nor
    // as skipped.
    EXPECT_EQ(r.sent, 3);
    EXPECT_EQ(r.skipped, 0);
    const Json sent = last_request();
    EXPECT_EQ(sent["full_replace"], true);
    EXPECT_EQ(sent["since_rev"], 0);
    EXPECT_EQ(sent["persons"]["users"], Json({web_id("users", "1001"), web_id("users", "1002")}));
    EXPECT_EQ(sent["roster_key"], roster_key(d()));
    EXPECT_EQ(sent["shifts"].size(), 2u) << "a full run sends no deletions";
    const Json& first = sent["shifts"][0];
    std::vector<std::string> fields;
    for (const auto& [k, v] : first.items()) fields.push_back(k);
    // The comparison covers names and order, so an extra field in a shift, for instance a person's
    // name, would fail here.
    EXPECT_EQ(fields, (std::vector<std::string>{"uid", "deleted", "date", "user_pid", "helper_pid", "start", "end",
                                                "service_type", "note", "edited_at"}));
    EXPECT_EQ(first["user_pid"], web_id("users", "1001"));
    EXPECT_EQ(web_note(a), "鍵は玄関の植木鉢の下");
    // A record without a note travels with an empty string, not with the ciphertext of an empty
    // text.
    EXPECT_EQ(web().at(b)["note"], "");
    EXPECT_EQ(web("plan").size(), 1u);

    EXPECT_EQ(
        count("SELECT COUNT(*) FROM records WHERE dirty = 1") + count("SELECT COUNT(*) FROM plans WHERE dirty = 1"), 0);
    // The tombstone is cleared although it was not sent: in a full run the record is simply
    // missing from the list that replaces what the service holds.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 0);
    // The stored revision is the starting point of the next run, which sends it as since_rev
    // below.
    EXPECT_EQ(setting("sync_rev"), std::to_string(service.revision("office")));
    EXPECT_EQ(setting("sync_needs_full"), "<none>");
    EXPECT_FALSE(has_local_changes(d()));

    // A run with nothing to send still deposits persons, types and the key.
    const SyncResult again = sync();
    EXPECT_EQ(again.sent, 0);
    const Json empty = last_request();
    EXPECT_EQ(empty["full_replace"], false);
    EXPECT_EQ(empty["since_rev"], service.revision("office"));
    EXPECT_EQ(empty["types"], Json(d().type_names_for_mode()));
    EXPECT_EQ(empty["shifts"], Json::array());
    EXPECT_EQ(empty["plans"], Json::array());
}

TEST_F(Sync, OfficeChangesReachTheWebAndWebChangesReachTheOffice) {
    const std::string a = record("2026-05-11", "09:00", "1001", "2001", "最初");
    const std::string b = record("2026-05-12", "10:00", "1002", "2002");
    pair(d(), "create", "office", "pw");
    sync();

    set_note(a, "二回目");
    delete_record(d(), b);
    EXPECT_TRUE(has_local_changes(d()));
    // The edited record and the tombstone of the deleted one make 2.
    EXPECT_EQ(sync().sent, 2);
    EXPECT_EQ(web_note(a), "二回目");
    EXPECT_EQ(web().at(b)["deleted"], true);

    // A phone moves a visit, adds one and adds a plan row; the office receives them as they are.
    Json moved = web_shift(a, "1002", "2002");
    // The note is sealed with the office's own key, as the office must be able to open it on
    // arrival.
    moved["note"] = encrypt_note(d(), "電話で変更");
    service.web_edit("office", "shift", moved);
    service.web_edit("office", "shift", web_shift("phone-made"));
    service.web_edit("office", "plan", web_plan("phone-plan"));
    const SyncResult r = sync();
    // The moved visit, the new visit and the new plan row make 3.
    EXPECT_EQ(r.received, 3);
    const auto row = local("records", a);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("user_code"), "1002");
    // The web shift carries person IDs, not names. The codes and names in the row are looked up in
    // the office's own tables, so changing the two IDs must change all the columns derived from
    // them.
    EXPECT_EQ(row->text("user_name"), "佐藤一郎");
    EXPECT_EQ(row->text("helper_name"), "高橋三枝");
    EXPECT_EQ(row->text("start"), "13:00");
    EXPECT_EQ(row->text("note"), "電話で変更");
    EXPECT_EQ(row->text("type_no"), std::to_string(*d().type_no(testing::TYPE)));
    // The key is built again from the received values: the date without hyphens, the user's code,
    // the type number, both times and the helper's code. A key left from before the move would
    // describe the old visit.
    EXPECT_EQ(row->text("key"), make_key("20260511", "1002", row->text("type_no"), "13:00", "14:00", "2002"));
    // The row takes over the time of the web edit, not the time of the run, so that later
    // comparisons of edits use when the change was really made.
    EXPECT_EQ(row->text("updated_at"), WEB_NEWER);
    ASSERT_TRUE(local("records", "phone-made"));
    const auto plan = local("plans", "phone-plan");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->integer("week_no"), 2);
    EXPECT_EQ(plan->text("helper_code"), "2001");
    EXPECT_EQ(plan->integer("seq"), 1) << "received plans are renumbered";

    // What came from the web is not sent back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE dirty = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM plans WHERE dirty = 1"), 0);
    EXPECT_FALSE(has_local_changes(d()));
    EXPECT_EQ(sync().sent, 0);

    // A deletion made on the web removes the record and leaves no tombstone to send.
    service.web_edit("office", "shift", Json{{"uid", a}, {"deleted", true}, {"edited_at", WEB_NEWER}});
    service.web_edit("office", "shift", Json{{"uid", "never-here"}, {"deleted", true}, {"edited_at", WEB_NEWER}});
    // Two deletions arrive but one counts: the office has no record with the other uid, and that
    // deletion passes without an error.
    EXPECT_EQ(sync().received, 1);
    EXPECT_FALSE(local("records", a));
    EXPECT_FALSE(has_local_changes(d()));
}

// Both records are changed on both sides before the run. WEB_OLDER lies before the office's edit
// and loses; the default time of web_shift lies after it and wins.
TEST_F(Sync, AVisitEditedOnBothSidesGoesToTheNewerEdit) {
    const std::string office_wins = record("2026-05-11", "09:00", "1001", "2001");
    const std::string web_wins = record("2026-05-12", "09:00", "1001", "2001");
    pair(d(), "create", "office", "pw");
    sync();

    Json older = web_shift(office_wins);
    older["edited_at"] = WEB_OLDER;
    service.web_edit("office", "shift", older);
    service.web_edit("office", "shift", web_shift(web_wins));
    set_note(office_wins, "事務所の変更");
    set_note(web_wins, "負ける変更");

    const SyncResult r = sync();
    // The one rejected row is the office's edit of web_wins, which the service refuses because its
    // own version is newer.
    EXPECT_EQ(r.rejected, 1);
    EXPECT_EQ(local("records", office_wins)->text("note"), "事務所の変更");
    EXPECT_EQ(local("records", office_wins)->text("start"), "09:00");
    EXPECT_EQ(web_note(office_wins), "事務所の変更");
    // The winning version replaces the whole row. The web shift has no note, so the office's
    // losing note disappears instead of being merged in.
    EXPECT_EQ(local("records", web_wins)->text("start"), "13:00");
    EXPECT_EQ(local("records", web_wins)->text("note"), "");
    EXPECT_FALSE(has_local_changes(d()));
}

TEST_F(Sync, AReceivedShiftIsSkippedWhileTheOfficesOwnChangeWaits) {
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001");
    pair(d(), "create", "office", "pw");
    sync();
    service.web_edit("office", "shift", web_shift(uid));
    // The office changes the visit while the request is on its way: its change is not overwritten.
    service.before_next("/api_sync.php", [&] {
        // By now the request has been built without this change. The second DB on the same file
        // plays another window of the office, since d() is still waiting for its reply.
        DB other(d().path);
        update_record(other, record_id(uid), {{"note", sqlite::Value("送信前")}});
    });
    // The reply does carry the web's 13:00 version, but the record has been marked since. The mark
    // must therefore be looked up when a row is applied, not remembered from when the request was
    // built.
    EXPECT_EQ(sync().received, 0);
    EXPECT_EQ(local("records", uid)->text("start"), "09:00");
    EXPECT_EQ(local("records", uid)->integer("dirty"), 1);
}

// Work done on another connection while the full run's request is on its way is not lost:
// a deletion's tombstone stays to be sent, and an edit keeps its mark even within the same second.
TEST_F(Sync, AFullRunKeepsWhatChangedWhileItsRequestWasOnItsWay) {
    const std::string deleted = record("2026-05-11", "09:00", "1001", "2001");
    const std::string edited = record("2026-05-12", "09:00", "1001", "2001", "前");
    pair(d(), "create", "office", "pw");
    service.before_next("/api_sync.php", [&] {
        DB other(d().path);
        delete_record(other, deleted);
        update_record(other, record_id(edited), {{"note", sqlite::Value("後")}});
    });
    sync();
    // A full run may clear just the tombstones that existed when its request was built. The
    // request still listed this record, so dropping the later tombstone would leave the service
    // with a visit that the office no longer has.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 1);
    EXPECT_EQ(local("records", edited)->integer("dirty"), 1);
    EXPECT_TRUE(has_local_changes(d()));

    // The second run is an ordinary one and delivers both the deletion and the edit that the first
    // request was too early for.
    sync();
    EXPECT_EQ(web().at(deleted)["deleted"], true) << "the visit lives on in the web version";
    EXPECT_EQ(web_note(edited), "後");
    EXPECT_FALSE(has_local_changes(d()));
}

// Timestamps have one-second steps: an edit in the same second as the sent version keeps its mark.
TEST_F(Sync, AnEditInTheSameSecondAsTheSentVersionStaysMarked) {
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001", "前");
    pair(d(), "create", "office", "pw");
    service.before_next("/api_sync.php", [&] {
        DB other(d().path);
        // The edit would normally get a new time. Writing the sent version's time back makes both
        // versions share it however the clock falls, so a check that compares updated_at alone
        // would wrongly clear the mark here.
        const std::string sent_at = conn_of(other).scalar("SELECT updated_at FROM records WHERE uid = ?", {uid}).text();
        update_record(other, record_id(uid), {{"note", sqlite::Value("後")}});
        conn_of(other).execute("UPDATE records SET updated_at = ? WHERE uid = ?", {sent_at, uid});
        other.commit();
    });
    sync();
    EXPECT_EQ(local("records", uid)->integer("dirty"), 1);
    sync();
    EXPECT_EQ(web_note(uid), "後");
}

// The web's edit is waiting for the office when the run starts, and the record is deleted locally
// before the reply arrives. The reply thus describes a uid for which the office has a tombstone
// but no row.
TEST_F(Sync, AVisitDeletedInTheOfficeDuringARunIsNotBroughtBackByTheReply) {
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001");
    pair(d(), "create", "office", "pw");
    sync();
    Json edit = web_shift(uid);
    edit["edited_at"] = WEB_OLDER;  // the office's deletion is newer and holds
    service.web_edit("office", "shift", edit);
    service.before_next("/api_sync.php", [&] {
        DB other(d().path);
        delete_record(other, uid);
    });
    // Without a look at the tombstones the shift would seem new and be inserted again.
    EXPECT_EQ(sync().received, 0);
    EXPECT_FALSE(local("records", uid));
    // This run sends the tombstone. It is newer than the web's edit, so the service accepts the
    // deletion and does not send the visit back.
    sync();
    EXPECT_FALSE(local("records", uid));
    EXPECT_EQ(web().at(uid)["deleted"], true);
}

// After a full run rows that were not marked stay unmarked, so the web's later edits of them arrive.
TEST_F(Sync, AFullRunAfterReissuingLeavesNothingMarked) {
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001");
    pair(d(), "create", "office", "pw");
    sync();
    reissue_ids(d());
    EXPECT_EQ(setting("sync_needs_full"), "1");
    // The record carries no mark after the first run; it is sent because a full run takes unmarked
    // rows as well. The service needs it again since its person IDs have changed.
    EXPECT_EQ(sync().sent, 1);
    EXPECT_EQ(last_request()["full_replace"], true);
    EXPECT_EQ(web().at(uid)["user_pid"], web_id("users", "1001"));
    EXPECT_FALSE(has_local_changes(d()));
    EXPECT_EQ(sync().sent, 0);

    // Had the full run left a mark on the record, this edit would be skipped as the office's own
    // waiting change.
    service.web_edit("office", "shift", web_shift(uid));
    EXPECT_EQ(sync().received, 1);
    EXPECT_EQ(local("records", uid)->text("start"), "13:00");
}

// An unpairing, a new pairing or a reissue made while a run is on its way wins over the run's
// bookkeeping: the next run is full again (or there is none).
struct DuringRun {
    const char* name;
    std::function<void(DB& other, const std::string& other_token)> act;
    const char* rev_after;  // "<kept>" for the revision before the run
    const char* needs_full_after;
};

class SyncDuringRun : public Sync, public ::testing::WithParamInterface<DuringRun> {};

TEST_P(SyncDuringRun, WinsOverTheRunsBookkeeping) {
    record("2026-05-11", "09:00", "1001", "2001");
    // A second account, paired from another office file under this same user.
    std::string other_token;
    {
        DB second(dir / "second.db");
        second.set_setting("web_url", loop.url());
        pair(second, "create", "office2", "pw");
        // The value is taken as it stands in the settings, so the new_pairing case can copy it
        // into the first file unchanged.
        other_token = *second.get_setting("sync_token");
    }
    pair(d(), "create", "office", "pw");
    sync();
    const std::string rev_before = setting("sync_rev");
    // This edit raises the service's revision, so that a run storing the revision from its reply
    // would visibly differ from both rev_before and "0".
    service.web_edit("office", "shift", web_shift("any"));
    service.before_next("/api_sync.php", [&] {
        DB other(d().path);
        GetParam().act(other, other_token);
    });
    sync();
    const std::string expected_rev = GetParam().rev_after;
    // The revision before the run is known just at run time, so the table holds the marker
    // "<kept>" and the real number is put in here.
    EXPECT_EQ(setting("sync_rev"), expected_rev == "<kept>" ? rev_before : expected_rev);
    EXPECT_EQ(setting("sync_needs_full"), GetParam().needs_full_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncDuringRun,
    ::testing::Values(DuringRun{"unpair", [](DB& o, const std::string&) { unpair(o); }, "<none>", "<none>"},
                      DuringRun{"reissue", [](DB& o, const std::string&) { reissue_ids(o); }, "<kept>", "1"},
                      DuringRun{"new_pairing",
                                [](DB& o, const std::string& token) {
                                    // The three settings change in one transaction, so the run
                                    // waiting for its reply can see the old pairing or the new one
                                    // but no mixture of them.
                                    sqlite::Transaction tx(conn_of(o));
                                    o.set_setting("sync_token", token);
                                    o.set_setting("sync_rev", "0");
                                    o.set_setting("sync_needs_full", "1");
                                    tx.commit();
                                },
                                "0", "1"}),
    [](const auto& c) { return std::string(c.param.name); });

// A received object whose fields lack the stored forms fails the run with a message naming it:
// what came before it is stored, it is not, the revision stays, and the service sends it again
// until it is corrected on the web.
struct Malformed {
    const char* name;
    const char* kind;
    const char* field;
    Json value;
    std::string message;  // what the message says of the object and the field
};

// The end of the bracketed description in the messages. It holds the names of the persons that
// web_shift and web_plan refer to, which the office finds from their IDs.
const std::string SHIFT_PERSONS = "　利用者：山田花子　ヘルパー：鈴木次郎）";

class SyncMalformed : public Sync, public ::testing::WithParamInterface<Malformed> {};

TEST_P(SyncMalformed, FailsTheRunUntilCorrectedOnTheWeb) {
    pair(d(), "create", "office", "pw");
    sync();
    const std::string rev = setting("sync_rev");
    const Malformed& m = GetParam();
    const bool shift = std::string(m.kind) == "shift";
    const char* table = shift ? "records" : "plans";
    const auto object = [&](const std::string& uid) { return shift ? web_shift(uid) : web_plan(uid); };
    Json bad = object("bad");
    // "<long note>" is a marker: the table has no database to encrypt with, so the note is sealed
    // here. With NOTE_MAX + 1 characters it is the shortest one over the limit, and its length
    // shows just after decryption.
    bad[m.field] = m.value == "<long note>" ? Json(encrypt_note(d(), std::string(NOTE_MAX + 1, 'x'))) : m.value;
    // The order of these edits is the order in which the office meets them: a good object, the bad
    // one, then another good one that must wait behind it.
    service.web_edit("office", m.kind, object("before"));
    service.web_edit("office", m.kind, bad);
    service.web_edit("office", m.kind, object("after"));

    // The second run receives "before" again, although it is already stored, and must stop at the
    // same object with the same result. This shows that repeating a failed run does no harm.
    for (int run = 0; run < 2; ++run) {
        try {
            sync();
            ADD_FAILURE() << "the run took the malformed object";
        } catch (const SyncError& e) {
            EXPECT_EQ(e.code(), "BAD_CHANGE");
            const std::string message = e.what();
            // Searching backwards from position 0 can match just at the start, so this tests how
            // the message begins, with its own word for a shift and for a plan.
            EXPECT_EQ(message.rfind(std::string("スマホから届いた") + (shift ? "予定（" : "計画（"), 0), 0u) << message;
            EXPECT_NE(message.find(m.message), std::string::npos) << message;
        }
        EXPECT_EQ(last_request()["since_rev"], std::stoll(rev)) << "the next run asks from the same revision";
        EXPECT_EQ(setting("sync_rev"), rev);
        // Failing halfway must not leave the sync_applying setting or an open transaction behind.
        // The rows stored before the failure stay, so the run is not rolled back as a whole.
        EXPECT_EQ(setting("sync_applying"), "<none>");
        EXPECT_FALSE(conn_of(d()).in_transaction());
        ASSERT_TRUE(local(table, "before"));
        EXPECT_FALSE(local(table, "bad"));
        EXPECT_FALSE(local(table, "after"));
    }
    if (!shift) {
        // Plan rows get their numbers even when the run fails after storing them; otherwise
        // "before" would stay unnumbered until the correction.
        EXPECT_GT(local("plans", "before")->integer("seq"), 0) << "stored plan rows are numbered";
    }
    // The names in the message are looked up in the office, so the message itself must stay there.
    // The service's files are searched for them after two failed runs.
    for (const char* name : {"山田花子", "鈴木次郎"})
        EXPECT_EQ(service_bytes().find(name), std::string::npos) << "the message went to the service: " << name;

    // The correction uses the same uid and gets a new revision. The run can now pass this point,
    // take "after" as well and move sync_rev forward.
    service.web_edit("office", m.kind, object("bad"));
    EXPECT_NO_THROW(sync());
    EXPECT_GT(std::stoll(setting("sync_rev")), std::stoll(rev));
    ASSERT_TRUE(local(table, "bad"));
    EXPECT_EQ(local(table, "bad")->text("start"), shift ? "13:00" : "09:00");
    EXPECT_TRUE(local(table, "after"));
}

// Each row spoils one field of an otherwise good object. February 30 has the right form but is no
// day, 7:05 lacks its leading zero, and 12:30 lies before the default start of 13:00. Among the
// weeks, 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and
// 18446744073709551615 is 2^64 - 1, the largest unsigned one. The text case has 301 digits before
// its decimal point.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncMalformed,
    ::testing::Values(
        Malformed{"no_such_day", "shift", "date", "2026-02-30",
                  "（2026-02-30 13:00〜14:00" + SHIFT_PERSONS + "の日付が正しくありません。WEB版でこの予定を直すと"},
        Malformed{"slashed_date", "shift", "date", "2026/05/11", "（2026/05/11 13:00〜14:00"},
        Malformed{"one_digit_hour", "shift", "start", "7:05",
                  "（2026-05-11 7:05〜14:00" + SHIFT_PERSONS + "の開始時刻が正しくありません。"},
        Malformed{"hour_25", "shift", "end", "25:00", "〜25:00" + SHIFT_PERSONS + "の終了時刻が正しくありません。"},
        Malformed{"end_before_start", "shift", "end", "12:30",
                  "（2026-05-11 13:00〜12:30" + SHIFT_PERSONS + "の終了時刻が開始時刻と同じか、前になっています。"},
        Malformed{"no_type", "shift", "service_type", nullptr, "のサービス内容がありません。"},
        Malformed{"note_too_long", "shift", "note", "<long note>", "の備考が200文字を超えています。"},
        Malformed{"week_x", "plan", "week_no", "x",
                  "（第x週 火曜 09:00〜10:00" + SHIFT_PERSONS + "の週が正しくありません"},
        Malformed{"week_6", "plan", "week_no", 6, "（第6週 火曜 09:00〜10:00"},
        // Beyond what a 64-bit integer holds: refused, not converted.
        Malformed{"week_1e300", "plan", "week_no", 1e300, "（第1e+300週 火曜"},
        Malformed{"week_2p63", "plan", "week_no", 9223372036854775808.0, "週が正しくありません"},
        Malformed{"week_2p64_unsigned", "plan", "week_no", Json(18446744073709551615ull), "週が正しくありません"},
        Malformed{"week_text_1e300", "plan", "week_no", "1" + std::string(300, '0') + ".0", "週が正しくありません"},
        Malformed{"week_text", "plan", "week_no", "二", "（第二週 火曜"},
        Malformed{"long_day_name", "plan", "day_name", "火曜日",
                  "（第2週 火曜日 09:00〜10:00" + SHIFT_PERSONS + "の曜日が"},
        Malformed{"time_without_colon", "plan", "start", "0900",
                  "（第2週 火曜 0900〜10:00" + SHIFT_PERSONS + "の開始時刻が"}),
    [](const auto& c) { return std::string(c.param.name); });

// A full run that meets one keeps asking for a full run; an object without its ID and a value that
// is not short text are named too.
TEST_F(Sync, AFullRunThatMeetsARefusedObjectStaysFull) {
    pair(d(), "create", "office", "pw");
    Json no_uid = web_shift("");
    no_uid.erase("uid");
    no_uid["date"] = Json{{"y", std::string(40, 'y')}};
    // fail_next also serves to hand out a made-up reply with status 200, here one good shift
    // followed by the bad one.
    service.fail_next("/api_sync.php",
                      {200, Json{{"ok", true}, {"rev", 9}, {"shifts", Json{web_shift("first"), no_uid}}}.dump()});
    try {
        sync();
        ADD_FAILURE() << "the run took an object without its ID";
    } catch (const SyncError& e) {
        EXPECT_EQ(std::string(e.what()), "スマホから届いた予定（{\"y\":\"yyyyyyyyyyyyyy… 13:00〜14:00" + SHIFT_PERSONS +
                                             "のIDがありません。WEB版でこの予定を直すと、次の同期で取り込みます。");
    }
    EXPECT_TRUE(local("records", "first"));
    // The revision 9 of the reply is not taken over, because the run did not get through what came
    // with it. The 0 and the wish for a full run both date from the pairing.
    EXPECT_EQ(setting("sync_rev"), "0");
    EXPECT_EQ(setting("sync_needs_full"), "1");
    sync();
    EXPECT_EQ(last_request()["full_replace"], true);
    EXPECT_EQ(setting("sync_needs_full"), "<none>");
}

// A number written as text is accepted and stored as an integer, in contrast to the texts in the
// malformed cases that name no valid week.
TEST_F(Sync, AWeekNumberGivenAsTextIsRead) {
    pair(d(), "create", "office", "pw");
    sync();
    Json plan = web_plan("p");
    plan["week_no"] = "3";
    service.web_edit("office", "plan", plan);
    sync();
    const auto row = local("plans", "p");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer("week_no"), 3);
}

TEST_F(Sync, ANoteThatDoesNotOpenKeepsTheLocalNote) {
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001", "手元のメモ");
    pair(d(), "create", "office", "pw");
    sync();
    Json s = web_shift(uid);
    // This text was not made by encrypt_note with the office's key, so it cannot be opened.
    s["note"] = "bm90IGEgY2lwaGVydGV4dCBhdCBhbGwgaGVyZQ";
    Json fresh = web_shift("fresh");
    fresh["note"] = s["note"];
    service.web_edit("office", "shift", s);
    service.web_edit("office", "shift", fresh);
    // An unreadable note does not make a shift malformed: both shifts are taken and their other
    // fields applied. The existing record keeps its note, while the new one has none to keep and
    // gets an empty one.
    EXPECT_EQ(sync().received, 2);
    EXPECT_EQ(local("records", uid)->text("note"), "手元のメモ");
    EXPECT_EQ(local("records", uid)->text("start"), "13:00");
    EXPECT_EQ(local("records", "fresh")->text("note"), "");
}

TEST_F(Sync, UnknownPersonsAndTypesAreHandledAsTheOfficeHasThem) {
    pair(d(), "create", "office", "pw");
    sync();
    Json stranger = web_shift("stranger");
    // No helper of the office has this ID. The shift is left out without failing the run, unlike
    // an object with a malformed field.
    stranger["helper_pid"] = "HZZZZZZZ";
    Json odd_type = web_shift("odd-type");
    odd_type["service_type"] = "見守り";
    service.web_edit("office", "shift", stranger);
    service.web_edit("office", "shift", odd_type);
    EXPECT_EQ(sync().received, 1);
    EXPECT_FALSE(local("records", "stranger"));
    ASSERT_TRUE(local("records", "odd-type"));
    // A type the office does not list leaves the type number empty, and the key is built with an
    // empty part in its place. The visit is kept all the same.
    EXPECT_EQ(local("records", "odd-type")->text("type_no"), "");
    EXPECT_EQ(local("records", "odd-type")->text("key"), make_key("20260511", "1001", "", "13:00", "14:00", "2001"));
}

// A record whose helper is unknown is skipped in every run and stays marked, but does not count as
// waiting until its person appears.
TEST_F(Sync, ARecordWithoutItsPersonIsSkippedAndDoesNotCountAsWaiting) {
    testing::add_record_row(d(), "2026-05-11", "09:00", "10:00", "1001", "2999", "", testing::TYPE, "1");
    pair(d(), "create", "office", "pw");
    // Run twice because the first run is full and the second is not: the record must be passed
    // over in both without losing its mark.
    EXPECT_EQ(sync().skipped, 1);
    EXPECT_EQ(sync().skipped, 1);
    EXPECT_EQ(count("SELECT dirty FROM records"), 1);
    EXPECT_FALSE(has_local_changes(d()));

    // Nothing in the record changes here. Adding the helper is enough to make it sendable, so
    // has_local_changes must check whether the persons of marked records exist.
    person("helpers", "2999", "新人");
    EXPECT_TRUE(has_local_changes(d()));
    const SyncResult r = sync();
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_FALSE(has_local_changes(d()));
}

// Has_local_changes must see three sources: marked records, marked plan rows and tombstones. The
// last two are tried here without any record in the database.
TEST_F(Sync, PlanRowsAndTombstonesCountAsWaiting) {
    pair(d(), "create", "office", "pw");
    sync();
    bulk_register_plans(d(), "1001", "山田花子", {1}, {"月"}, "09:00", "10:00", testing::TYPE, "2001");
    EXPECT_TRUE(has_local_changes(d()));
    sync();
    EXPECT_FALSE(has_local_changes(d()));
    delete_plan_rows(d(), {conn_of(d()).scalar("SELECT id FROM plans").integer()});
    EXPECT_TRUE(has_local_changes(d()));
    // The single plan row was already sent, so its deletion is the one thing to send, and the
    // service's first plan entry is that row.
    EXPECT_EQ(sync().sent, 1);
    EXPECT_EQ(web("plan").begin()->second["deleted"], true);
}

TEST_F(Sync, AFailedRunLeavesMarksTombstonesAndSettingsAsTheyWere) {
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001");
    pair(d(), "create", "office", "pw");
    sync();
    set_note(uid, "未送信");
    // This record is created and deleted between two runs. The service never knew it, yet its
    // tombstone is written and waits like the others.
    delete_record(d(), record("2026-05-12", "09:00", "1001", "2001"));
    const std::string rev = setting("sync_rev");
    service.fail_next("/api_sync.php", {500, R"({"ok":false,"error":"サーバーの調子が悪いです。","code":"DOWN"})"});
    EXPECT_EQ(sync_error_code(), "DOWN");
    service.fail_next("/api_sync.php", {200, R"({"ok":true})"});
    EXPECT_THROW(sync(), Error) << "a reply without rev";
    // 18446744073709551615 is 2^64 - 1 and too large for a signed 64-bit revision; 1e300 is tried
    // both as a number and as text. None of them may end up in sync_rev.
    for (const char* bad : {"18446744073709551615", "1e300", "\"1e300\""}) {
        service.fail_next("/api_sync.php", {200, std::string(R"({"ok":true,"rev":)") + bad + "}"});
        EXPECT_THROW(sync(), Error) << "a reply whose rev no revision can be: " << bad;
    }
    service.fail_next("/api_sync.php", {200, "ok", "text/plain", {}, true});
    EXPECT_EQ(sync_error_code(), "OFFLINE");
    EXPECT_EQ(local("records", uid)->integer("dirty"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 1);
    EXPECT_EQ(setting("sync_rev"), rev);
    // After six failed runs the edit and the tombstone are both still there to be sent. Marks must
    // be cleared after a usable reply, not when the request goes out.
    EXPECT_EQ(sync().sent, 2);
}

// A reply nested deeper than any real one is unreadable wherever the nesting sits; the run changes nothing.
TEST_F(Sync, ARepliesNestedTooDeepAreUnreadable) {
    const std::string uid = record("2026-05-11", "09:00", "1001", "2001");
    pair(d(), "create", "office", "pw");
    sync();
    set_note(uid, "未送信");
    const std::string rev = setting("sync_rev");
    // The replies below are joined together as plain text, so the deep nesting never has to pass
    // through a Json value in the test itself.
    const std::string deep = testing::nested_arrays();
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // The revision 99 would show up in sync_rev if one of these replies were partly used. In the
    // error reply the code DOWN must not come through either, since the body that holds it counts
    // as unreadable.
    const std::vector<Case> cases = {
        {"problems", 200, R"({"ok":true,"rev":99,"problems":[)" + deep + "]}"},
        {"a field the program does not use", 200, R"({"ok":true,"rev":99,"extra":)" + deep + "}"},
        {"a received shift", 200, R"({"ok":true,"rev":99,"shifts":[{"uid":"x","date":)" + deep + "}]}"},
        {"an error reply", 500, R"({"ok":false,"code":"DOWN","error":)" + deep + "}"},
        {"left open", 200, R"({"ok":true,"rev":99,"extra":)" + testing::nested_arrays(testing::HOSTILE_DEPTH, true)},
    };
    for (const auto& c : cases) {
        service.fail_next("/api_sync.php", {c.status, c.body});
        try {
            sync();
            ADD_FAILURE() << "the run read " << c.name;
        } catch (const SyncError& e) {
            EXPECT_STREQ(e.what(), MSG_UNREADABLE) << c.name;
            EXPECT_EQ(e.code(), "") << c.name;
        }
    }
    // The reply offers a token, which must not be stored: the last run of this test still relies
    // on the pairing made at the start.
    service.fail_next("/api_pair.php", {200, R"({"ok":true,"token":"t","extra":)" + deep + "}"});
    try {
        pair(d(), "login", "office", "pw");
        ADD_FAILURE() << "the pairing read its reply";
    } catch (const SyncError& e) {
        EXPECT_STREQ(e.what(), MSG_UNREADABLE);
    }
    EXPECT_EQ(local("records", uid)->integer("dirty"), 1);
    EXPECT_EQ(setting("sync_rev"), rev);
    EXPECT_EQ(sync().sent, 1);
}

TEST_F(Sync, NotPairedWhenTheTokenDoesNotOpenOrIsGone) {
    pair(d(), "create", "office", "pw");
    // The token is still in the settings but no longer opens, and that has to look the same as
    // having none.
    testing::act_as_another_user(d(), dir / "another-user");
    EXPECT_EQ(sync_error_code(), "NOT_PAIRED");
    // No failure is recorded if this run does not throw, but the line above has already shown that
    // it does; this one checks the message.
    try {
        sync();
    } catch (const SyncError& e) {
        EXPECT_STREQ(e.what(), MSG_NOT_PAIRED);
    }
    ::setenv("XDG_CONFIG_HOME", (dir / "config").string().c_str(), 1);
    // The first user's configuration folder is set again beforehand, so this case tests a token
    // that is gone and not one that fails to open.
    unpair(d());
    EXPECT_EQ(sync_error_code(), "NOT_PAIRED");
}

// After a whole office has been synced, the service's file and its request log hold no name and no note.
TEST_F(Sync, NoNameOrPlainNoteReachesTheService) {
    const std::vector<std::string> notes = {"玄関の鍵は植木鉢の下", "糖尿病のため甘味禁止", "長女090-1234-5678"};
    for (std::size_t i = 0; i < notes.size(); ++i)
        record("2026-05-1" + std::to_string(i + 1), "09:00", i % 2 ? "1002" : "1001", "2001", notes[i]);
    bulk_register_plans(d(), "1002", "佐藤一郎", {1, 3}, {"水"}, "14:00", "15:00", testing::TYPE, "2002");
    pair(d(), "create", "office", "pw");
    sync();
    // The second run sends a changed note, so notes are checked on both ways out: in a full run
    // and as a single change.
    set_note(conn_of(d()).scalar("SELECT uid FROM records ORDER BY id LIMIT 1").text(), "徘徊に注意");
    sync();
    ASSERT_EQ(web().size(), 3u);

    const std::string stored = service_bytes();
    // The search for names proves nothing if the files could not be read. An ID that must be in
    // them is looked for first.
    ASSERT_NE(stored.find(web_id("users", "1001")), std::string::npos) << "the file was not read";
    std::vector<std::string> secrets = notes;
    for (const char* s : {"山田花子", "佐藤一郎", "鈴木次郎", "高橋三枝", "徘徊に注意"}) secrets.push_back(s);
    for (const auto& secret : secrets) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}


// The request body as the sync once built it: a tree of the library's values, written by the
// library. A note is taken from `sent` when it opens to the row's own note, since every sealing
// draws a fresh nonce.
Json tree_body(DB& db, bool full, const Json& sent) {
    const auto web_ids = [&](const std::string& table) {
        Json ids = Json::array();
        for (const auto& row : conn_of(db).query("SELECT web_id FROM " + table + " ORDER BY id"))
            ids.push_back(row.text("web_id"));
        return ids;
    };
    const auto pid = [&](const std::string& table, const std::string& code) {
        return conn_of(db).scalar("SELECT web_id FROM " + table + " WHERE code = ?", {code}).text();
    };
    const std::string marked = full ? "" : " WHERE dirty = 1";
    Json shifts = Json::array(), plans = Json::array();
    for (const auto& r : conn_of(db).query("SELECT * FROM records" + marked + " ORDER BY id")) {
        // The number of shifts built so far is the position of the current one in the request. If
        // the note there opens to another text, "<another>" takes its place and the comparison
        // fails.
        const Json& note = sent["shifts"].at(shifts.size())["note"];
        shifts.push_back(Json{{"uid", r.text("uid")},
                              {"deleted", false},
                              {"date", r.text("date")},
                              {"user_pid", pid("users", r.text("user_code"))},
                              {"helper_pid", pid("helpers", r.text("helper_code"))},
                              {"start", r.text("start")},
                              {"end", r.text("end")},
                              {"service_type", r.text("service_type")},
                              {"note", decrypt_note(db, note.get<std::string>()) == r.text("note") ? note : "<another>"},
                              {"edited_at", r["updated_at"].opt_text().value_or("")}});
    }
    for (const auto& r : conn_of(db).query("SELECT * FROM plans" + marked + " ORDER BY id"))
        plans.push_back(Json{{"uid", r.text("uid")},
                             {"deleted", false},
                             {"user_pid", pid("users", r.text("user_code"))},
                             {"week_no", r.integer("week_no")},
                             {"day_name", r.text("day_name")},
                             {"service_type", r.text("service_type")},
                             {"start", r.text("start")},
                             {"end", r.text("end")},
                             {"helper_pid", pid("helpers", r.text("helper_code"))},
                             {"edited_at", r["updated_at"].opt_text().value_or("")}});
    // Deletions follow the rows, appear just in runs that are not full, and have three fields.
    // Those of plans join the plans, the rest the shifts.
    if (!full)
        for (const auto& t : conn_of(db).query("SELECT kind, uid, deleted_at FROM sync_tombstones ORDER BY rowid"))
            (t.text("kind") == "plan" ? plans : shifts)
                .push_back(Json{{"uid", t.text("uid")}, {"deleted", true}, {"edited_at", t.text("deleted_at")}});
    // The members stand in the order of the request, because the comparison is made on the written
    // text and not on the values.
    return Json{{"persons", Json{{"users", web_ids("users")}, {"helpers", web_ids("helpers")}}},
                {"types", db.type_names_for_mode()},
                {"roster_key", roster_key(db)},
                {"shifts", shifts},
                {"plans", plans},
                {"full_replace", full}};
}

// What goes out is written straight into one buffer; byte for byte it is what the library writes
// for the same values, text that needs escaping, Japanese, deletions and the run's own members included.
TEST_F(Sync, TheRequestIsWrittenAsTheLibraryWritesItsTree) {
    // Mixes what a JSON writer must escape (quote, backslash, control characters below 0x20) with
    // what may stand as it is, such as 0x7f, Japanese and an emoji of four UTF-8 bytes.
    const std::string odd = "身体\"引用\\ 改行\n タブ\t \x01\x1f\x7f 😀";
    conn_of(d()).execute("INSERT INTO service_types (name, category) VALUES (?, ?)", {odd, "その他"});
    d().commit();
    record("2026-05-11", "09:00", "1001", "2001", "鍵は\"玄関\"の\\植木鉢\n下");
    const auto gone = testing::add_record_row(d(), "2026-05-12", "10:00", "11:00", "1002", "2002", "", odd, "");
    record("2026-05-13", "11:00", "1002", "2001");
    ASSERT_TRUE(bulk_register_plans(d(), "1001", "山田花子", {1, 2}, {"月"}, "09:00", "10:00", odd, "2001").first);
    pair(d(), "create", "office", "pw");

    // _collect leaves the object open, without its closing brace, so that the run can add its own
    // members. The brace is supplied here before parsing and comparing.
    const auto expect_tree_form = [&](bool full) {
        const std::string members = detail::_collect(d(), full).body;
        const Json sent = Json::parse(members + "}");
        EXPECT_EQ(members + "}", tree_body(d(), full, sent).dump());
    };
    expect_tree_form(true);
    sync();

    // The uid gets characters that need escaping, and the record is then deleted, so that a
    // tombstone carries them into the request too.
    conn_of(d()).execute("UPDATE records SET uid = ? WHERE id = ?", {"u\"\\\x02é", gone});
    d().commit();
    delete_record(d(), "u\"\\\x02é");
    // Two weeks gave two plan rows. Removing one adds a tombstone of the other kind and makes the
    // 2 counted below.
    conn_of(d()).execute("DELETE FROM plans WHERE id = (SELECT MIN(id) FROM plans)");
    d().commit();
    set_note(conn_of(d()).scalar("SELECT uid FROM records ORDER BY id LIMIT 1").text(), "徘徊に注意\t（夜間）");
    ASSERT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 2);
    expect_tree_form(false);

    // The whole request as the service got it, its own members last (the log masks the token where it stands).
    Json expected = tree_body(d(), false, Json::parse(detail::_collect(d(), false).body + "}"));
    // The token, the revision and the expected tree are all taken before the run, which clears the
    // marks and tombstones and stores a new revision.
    const std::string token = *paired_token(d());
    const auto since = std::stoll(setting("sync_rev"));
    sync();
    sqlite::Connection log(service.database_file());
    // The logged text is read directly, as the final comparison needs the exact bytes the service
    // received.
    const std::string got =
        log.scalar("SELECT body FROM request_log WHERE path = '/api_sync.php' ORDER BY id DESC LIMIT 1").text();
    const Json sent = Json::parse(got);
    ASSERT_EQ(sent["shifts"].size(), expected["shifts"].size());
    // The expected notes come from an earlier _collect, and sealing the same note again gives
    // another ciphertext. Where both open to the same text, the one that was sent is taken over;
    // deletions have no note and are passed by.
    for (std::size_t i = 0; i < expected["shifts"].size(); ++i) {
        Json& shift = expected["shifts"][i];
        const Json& went = sent["shifts"][i];
        if (shift.contains("note") && went.contains("note") &&
            decrypt_note(d(), went["note"].get<std::string>()) == decrypt_note(d(), shift["note"].get<std::string>()))
            shift["note"] = went["note"];
    }
    // These three are appended in the order in which the run writes them. The log replaces the
    // token with as many asterisks as it has characters, so its length is still compared.
    expected["token"] = std::string(token.size(), '*');
    expected["since_rev"] = since;
    expected["appkey"] = APP_KEY;
    EXPECT_EQ(got, expected.dump());
}

}  // namespace
}  // namespace talvo
