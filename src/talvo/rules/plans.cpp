// Weekly plans: registering a time slot for many weeks and days, changing one row,
// renumbering a user's rows for display and listing them.
#include <algorithm>
#include <set>
#include <tuple>

#include "talvo/rules/logic.h"
#include "talvo/rules/logic_internal.h"
#include "talvo/store/db.h"

namespace talvo {

using sqlite::Row;
using sqlite::Statement;

namespace {

// Place of a day name in a weekly plan; unknown names sort after Sunday.
int plan_day_place(std::string_view day_name) {
    const auto it = PLAN_DAY_ORDER.find(day_name);
    return it == PLAN_DAY_ORDER.end() ? 9 : it->second;
}

Person helper_or_fail(DB& db, std::string_view helper) {
    auto found = resolve_helper(db, helper);
    if (!found) throw PlanError("ヘルパー「" + std::string(helper) + "」がヘルパーマスタにいません");
    return std::move(*found);
}

}  // namespace

PlanRow plan_from_row(const Row& r) {
    PlanRow p;
    p.id = r.integer("id");
    p.user_code = r.text("user_code");
    p.user_name = r.text("user_name");
    p.seq = r["seq"].opt_integer();
    p.week_no = r.integer("week_no");
    p.day_name = r.text("day_name");
    p.service_type = r.text("service_type");
    p.start = r.text("start");
    p.end = r.text("end");
    p.helper_name = r.text("helper_name");
    p.helper_code = r["helper_code"].opt_text();
    p.uid = r["uid"].opt_text();
    p.updated_at = r["updated_at"].opt_text();
    p.dirty = r.integer("dirty");
    return p;
}

std::optional<Person> resolve_helper(DB& db, std::string_view code_or_name) {
    if (auto by_code = db.find_helper(code_or_name)) return by_code;
    return db.find_helper_by_name(code_or_name);
}

std::optional<PlanRow> find_plan(DB& db, std::string_view user_code, std::int64_t week_no, std::string_view day_name,
                                 std::string_view start, std::string_view helper_code) {
    const auto row = db.conn.query_one(
        "SELECT * FROM plans WHERE user_code = ? AND week_no = ? AND day_name = ? AND start = ? AND helper_code = ?"
        " ORDER BY id LIMIT 1",
        {user_code, week_no, day_name, start, helper_code});
    if (!row) return std::nullopt;
    return plan_from_row(*row);
}

std::optional<PlanRow> plan_by_id(DB& db, std::int64_t id) {
    const auto row = db.conn.query_one("SELECT * FROM plans WHERE id = ?", {id});
    if (!row) return std::nullopt;
    return plan_from_row(*row);
}

std::pair<int, int> bulk_register_plans(DB& db, std::string_view user_code, std::string_view user_name,
                                        const std::vector<int>& weeks, const std::vector<std::string>& days,
                                        std::string_view start, std::string_view end, std::string_view service_type,
                                        std::string_view helper, bool commit) {
    const auto [s, e] = check_times(start, end);
    const Person h = helper_or_fail(db, helper);

    auto& conn = db.conn;
    std::optional<sqlite::Transaction> tx;
    if (commit) tx.emplace(conn);
    int added = 0, updated = 0;
    for (const int week : weeks) {
        for (const std::string& day : days) {
            if (const auto same = find_plan(db, user_code, week, day, s, h.code)) {
                Statement& up = conn.prepare("UPDATE plans SET \"end\" = ?, service_type = ? WHERE id = ?");
                up.bind_all({e, service_type, same->id});
                detail::run(up);
                ++updated;
            } else {
                Statement& ins = conn.prepare(
                    "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
                    " helper_name, helper_code) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?)");
                ins.bind_all({user_code, user_name, week, day, service_type, s, e, h.name, h.code});
                detail::run(ins);
                ++added;
            }
        }
    }
    resequence_plans(db, user_code);
    if (tx) tx->commit();
    return {added, updated};
}

void update_plan(DB& db, std::int64_t plan_id, std::int64_t week_no, std::string_view day_name,
                 std::string_view service_type, std::string_view start, std::string_view end, std::string_view helper) {
    const auto [s, e] = check_times(start, end);
    const Person h = helper_or_fail(db, helper);

    auto& conn = db.conn;
    sqlite::Transaction tx(conn);
    conn.begin();  // the row must not vanish between the check and the update
    const auto user_code = conn.scalar("SELECT user_code FROM plans WHERE id = ?", {plan_id}).opt_text();
    // The sync may have deleted the row while the plan window showed it.
    if (!user_code)
        throw PlanError(
            "この計画の行は見つかりません。同期などで削除された可能性があります。\n一覧を表示し直してから、もう一度操作"
            "してください。");
    conn.execute(
        "UPDATE plans SET week_no = ?, day_name = ?, service_type = ?, start = ?, \"end\" = ?, helper_code = ?,"
        " helper_name = ? WHERE id = ?",
        {week_no, day_name, service_type, s, e, h.code, h.name, plan_id});
    resequence_plans(db, *user_code);
    tx.commit();
}

void resequence_plans(DB& db, std::string_view user_code) {
    struct Slot {
        std::int64_t id, week;
        int day;
        std::string start;
    };
    std::vector<Slot> slots;
    for (const Row& r :
         db.conn.query("SELECT id, week_no, day_name, start FROM plans WHERE user_code = ? ORDER BY id", {user_code}))
        slots.push_back({r.integer("id"), r.integer("week_no"), plan_day_place(r.text("day_name")), r.text("start")});
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
        return std::tie(a.week, a.day, a.start) < std::tie(b.week, b.day, b.start);
    });
    // Every row is written, unchanged numbers included, so the sync sends the whole renumbered plan.
    std::int64_t seq = 0;
    for (const Slot& slot : slots) {
        Statement& up = db.conn.prepare("UPDATE plans SET seq = ? WHERE id = ?");
        up.bind_all({++seq, slot.id});
        detail::run(up);
    }
}

std::vector<PlanRow> plans_for_user(DB& db, std::string_view user_code) {
    std::vector<PlanRow> out;
    for (const Row& r :
         db.conn.query("SELECT * FROM plans WHERE user_code = ? ORDER BY COALESCE(seq, 0), id", {user_code}))
        out.push_back(plan_from_row(r));
    return out;
}

void delete_plan_rows(DB& db, const std::vector<std::int64_t>& ids) {
    auto& conn = db.conn;
    sqlite::Transaction tx(conn);
    std::set<std::string> users;
    for (const auto id : ids) {
        if (const auto code = conn.scalar("SELECT user_code FROM plans WHERE id = ?", {id}).opt_text())
            users.insert(*code);
        conn.execute("DELETE FROM plans WHERE id = ?", {id});
    }
    for (const auto& code : users) resequence_plans(db, code);
    tx.commit();
}

}  // namespace talvo
