// Weekly plans: registering a time slot for many weeks and days, changing one row,
// renumbering a user's rows for display and listing them.
#include <algorithm>
#include <map>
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

// The lowest plan row id of each slot (user, week, day, start, helper code) of the users
// looked up so far. Registering many lines looks slots up here instead of asking the
// database once per week and day, which grew with the number of the user's rows.
class SlotIndex {
public:
    explicit SlotIndex(sqlite::Connection& conn) : conn_(conn) {}

    std::optional<std::int64_t> find(std::string_view user_code, std::int64_t week, std::string_view day,
                                     std::string_view start, std::string_view helper_code) {
        load(user_code);
        const auto it = ids_.find(
            Key{std::string(user_code), week, std::string(day), std::string(start), std::string(helper_code)});
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    // A new row; an older row of the same slot keeps its place as the one found.
    void add(std::string_view user_code, std::int64_t week, std::string_view day, std::string_view start,
             std::string_view helper_code, std::int64_t id) {
        ids_.try_emplace(
            Key{std::string(user_code), week, std::string(day), std::string(start), std::string(helper_code)}, id);
    }

private:
    using Key = std::tuple<std::string, std::int64_t, std::string, std::string, std::string>;

    void load(std::string_view user_code) {
        if (!loaded_.emplace(user_code).second) return;
        Statement& st = conn_.prepare(
            "SELECT id, week_no, day_name, start, helper_code FROM plans WHERE user_code = ? ORDER BY id");
        st.bind_all({user_code});
        while (st.step()) {
            // What `week_no = ?` and `helper_code = ?` with a whole number and a text would match.
            if (st.column_value(1).is_int() && !st.column_is_null(4))
                ids_.try_emplace(Key{std::string(user_code), st.column_int(1), st.column_text(2), st.column_text(3),
                                     st.column_text(4)},
                                 st.column_int(0));
        }
        st.reset();
    }

    sqlite::Connection& conn_;
    std::map<Key, std::int64_t> ids_;
    std::set<std::string, std::less<>> loaded_;
};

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

std::pair<int, int> bulk_register_plans(DB& db, std::string_view user_code, std::string_view user_name,
                                        const std::vector<int>& weeks, const std::vector<std::string>& days,
                                        std::string_view start, std::string_view end, std::string_view service_type,
                                        std::string_view helper) {
    return register_plan_slots(db, {{std::string(user_code), std::string(user_name), weeks, days, std::string(start),
                                     std::string(end), std::string(service_type), std::string(helper)}});
}

std::pair<int, int> register_plan_slots(DB& db, const std::vector<PlanSlots>& entries) {
    auto& conn = db.conn;
    sqlite::Transaction tx(conn);
    SlotIndex slots(conn);
    std::set<std::string> touched;
    int added = 0, updated = 0;
    for (const PlanSlots& p : entries) {
        // Checked before the entry writes anything; an error takes back the earlier entries too.
        const auto [s, e] = check_times(p.start, p.end);
        const Person h = helper_or_fail(db, p.helper);
        for (const int week : p.weeks) {
            for (const std::string& day : p.days) {
                if (const auto same = slots.find(p.user_code, week, day, s, h.code)) {
                    Statement& up = conn.prepare("UPDATE plans SET \"end\" = ?, service_type = ? WHERE id = ?");
                    up.bind_all({e, p.service_type, *same});
                    detail::run(up);
                    ++updated;
                } else {
                    Statement& ins = conn.prepare(
                        "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start,"
                        " \"end\", helper_name, helper_code) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?)");
                    ins.bind_all({p.user_code, p.user_name, week, day, p.service_type, s, e, h.name, h.code});
                    detail::run(ins);
                    slots.add(p.user_code, week, day, s, h.code, conn.last_insert_rowid());
                    ++added;
                }
            }
        }
        touched.insert(p.user_code);
    }
    // Numbering depends only on the rows a user ends up with, so once per user is enough.
    for (const std::string& user : touched) resequence_plans(db, user);
    tx.commit();
    return {added, updated};
}

void update_plan(DB& db, std::int64_t plan_id, std::int64_t week_no, std::string_view day_name,
                 std::string_view service_type, std::string_view start, std::string_view end, std::string_view helper) {
    const auto [s, e] = check_times(start, end);
    const Person h = helper_or_fail(db, helper);

    auto& conn = db.conn;
    sqlite::Transaction tx(conn);  // the row must not vanish between the check and the update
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
    sqlite::Transaction tx(db.conn);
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
    tx.commit();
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
