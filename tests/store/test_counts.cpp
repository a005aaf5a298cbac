// The small reads the windows make.
#include "talvo/rules/plans.h"
#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "talvo/store/counts.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "test_support.h"

namespace talvo::testing {
namespace {

// Records go in through plain SQL with only the date varying, so a count that differs between two
// tests can only come from the dates.
class Counts : public DbTest {
protected:
    // Each row carries the same key 'k', so this relies on the records table accepting repeated
    // keys.
    void add_record(const std::string& date) {
        conn_of(*db).execute(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES ('k', ?, 'U1', '1', '09:00', '10:00', 'H1', '身体', 'u', 'h', '')",
            {date});
        db->commit();
    }
};

// The start date is inclusive and there is no upper bound: of 2026-11-30, 2026-12-01 and
// 2027-01-05 the last two count, giving 2. Helpers are counted whatever the date, and an empty
// table still appears in the map with 0.
TEST_F(Counts, ProgressCountsRecordsFromTheGivenDateOn) {
    db->save_person(PersonKind::Helper, 1, "H1", "派遣　花子", "");
    db->save_person(PersonKind::Helper, 2, "H2", "派遣　次郎", "");
    add_record("2026-11-30");
    add_record("2026-12-01");
    add_record("2027-01-05");
    const auto counts = progress_counts(*db, "2026-12-01");
    EXPECT_EQ(counts, (std::map<std::string, long long>{{"helpers", 2}, {"users", 0}, {"plans", 0}, {"records", 2}}));
}

TEST_F(Counts, CountsReadAheadMatchUnlessTheConnectionWroteMeanwhile) {
    db->save_person(PersonKind::User, 1, "U1", "利用　一郎", "");
    add_record("2026-11-30");
    add_record("2026-12-01");
    const auto expected = progress_counts(*db, "2026-12-01");

    EXPECT_EQ(ProgressCountsAhead(*db, "2026-12-01").take("2026-12-01"), expected);
    // Asked for another month, or after a write they cannot have seen: the caller counts again.
    EXPECT_EQ(ProgressCountsAhead(*db, "2026-12-01").take("2027-01-01"), std::nullopt);
    // Built before the write on purpose: its counts would say one record where there are now two,
    // so take must return nothing rather than a stale number.
    ProgressCountsAhead ahead(*db, "2026-12-01");
    add_record("2026-12-02");
    EXPECT_EQ(ahead.take("2026-12-01"), std::nullopt);
}

// One row is enough to take a table off the list, and users come before helpers. Plans and records
// are empty throughout but are not reported.
TEST_F(Counts, MissingMastersNameEachEmptyPeopleTable) {
    EXPECT_EQ(missing_masters(*db), (std::vector<std::string>{"利用者マスタ", "ヘルパーマスタ"}));
    db->save_person(PersonKind::Helper, 1, "H1", "派遣　花子", "");
    EXPECT_EQ(missing_masters(*db), std::vector<std::string>{"利用者マスタ"});
    db->save_person(PersonKind::User, 1, "U1", "利用　一郎", "");
    EXPECT_EQ(missing_masters(*db), std::vector<std::string>{});
}

// User 7 and helper 7 coexist, so an id identifies a person only together with the kind.
TEST_F(Counts, PersonByIdAndPlannedUsers) {
    db->save_person(PersonKind::User, 7, "U7", "利用　七子", "リヨウ ナナコ");
    db->save_person(PersonKind::User, 8, "U8", "利用　八郎", "");
    db->save_person(PersonKind::Helper, 7, "H7", "派遣　七海", "");
    const auto p = person_by_id(*db, PersonKind::User, 7);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code + p->name + p->kana, "U7利用　七子リヨウ ナナコ");
    EXPECT_EQ(person_by_id(*db, PersonKind::Helper, 7)->code, "H7");
    EXPECT_FALSE(person_by_id(*db, PersonKind::User, 9));
    EXPECT_THROW(person_by_id(*db, person_kind("plans"), 1), InvalidValueError);

    // Both users are already saved here, so the empty set shows that the codes come from the plans
    // and not from the people table.
    EXPECT_EQ(planned_user_codes(*db), std::set<std::string>{});
    bulk_register_plans(*db, "U8", "利用　八郎", {1, 2}, {"月"}, "09:00", "10:00", "身1", "H7");
    EXPECT_EQ(planned_user_codes(*db), std::set<std::string>{"U8"});
    const auto id = conn_of(*db).scalar("SELECT MIN(id) FROM plans").integer();
    const auto plan = plan_by_id(*db, id);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->user_code + plan->day_name, "U8月");
    EXPECT_FALSE(plan_by_id(*db, id + 100));
}

}  // namespace
}  // namespace talvo::testing
