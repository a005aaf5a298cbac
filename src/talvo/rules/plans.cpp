// Weekly plans: registering a time slot for many weeks and days, changing one row,
// renumbering a user's rows for display and listing them.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "talvo/rules/logic_internal.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/times.h"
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

// A slot's row while many entries are registered: a stored row (its id) or one of the
// rows still to be inserted (its place among them).
struct SlotRef {
    bool is_new = false;
    std::int64_t id = 0;
    std::size_t index = 0;
};

// The first row of each slot (user, week, day, start, helper code) of the users looked up so
// far, stored or new. Looking slots up here instead of asking the database once per week and
// day keeps a large import from growing with the number of the user's rows.
class SlotIndex {
public:
    explicit SlotIndex(sqlite::Connection& conn) : conn_(conn) {}

    std::optional<SlotRef> find(std::string_view user_code, std::int64_t week, std::string_view day,
                                std::string_view start, std::string_view helper_code) {
        load(user_code);
        const auto it = refs_.find(key(user_code, week, day, start, helper_code));
        if (it == refs_.end()) return std::nullopt;
        return it->second;
    }
    // A new row; an older row of the same slot stays the one found, as the lowest id would.
    void add(std::string_view user_code, std::int64_t week, std::string_view day, std::string_view start,
             std::string_view helper_code, std::size_t index) {
        refs_.try_emplace(key(user_code, week, day, start, helper_code), SlotRef{true, 0, index});
    }

private:
    using Key = std::tuple<std::string, std::int64_t, std::string, std::string, std::string>;
    static Key key(std::string_view user_code, std::int64_t week, std::string_view day, std::string_view start,
                   std::string_view helper_code) {
        return {std::string(user_code), week, std::string(day), std::string(start), std::string(helper_code)};
    }

    void load(std::string_view user_code) {
        if (!loaded_.emplace(user_code).second) return;
        Statement& st = conn_.prepare(
            "SELECT id, week_no, day_name, start, helper_code FROM plans WHERE user_code = ? ORDER BY id");
        st.bind_all({user_code});
        while (st.step()) {
            // What `week_no = ?` and `helper_code = ?` with a whole number and a text would match.
            if (st.column_value(1).is_int() && !st.column_is_null(4))
                refs_.try_emplace(
                    key(user_code, st.column_int(1), st.column_text(2), st.column_text(3), st.column_text(4)),
                    SlotRef{false, st.column_int(0), 0});
        }
        st.reset();
    }

    sqlite::Connection& conn_;
    std::map<Key, SlotRef> refs_;
    std::set<std::string, std::less<>> loaded_;
};

// A plan row to insert, with everything it will hold.
struct NewPlanRow {
    std::string user_code, user_name, day, service_type, start, end, helper_name, helper_code;
    std::int64_t week = 0, seq = 0;
};

// A stored row of a user being renumbered, and what its registration changes.
struct StoredPlanRow {
    std::int64_t id = 0, week = 0;
    std::string day, start;
    std::optional<std::pair<std::string, std::string>> end_and_type;
    std::int64_t seq = 0;
};

// Numbers one user's rows in display order: week, weekday in plan order, start; ties keep
// the order given (the stored rows in id order, then the new rows in the order they will
// be inserted, which is the order of their ids to come).
void number_user(std::vector<StoredPlanRow>& stored, const std::vector<NewPlanRow*>& inserts) {
    struct Item {
        std::int64_t week;
        int day;
        std::string_view start;
        std::int64_t* seq;
    };
    std::vector<Item> items;
    items.reserve(stored.size() + inserts.size());
    for (StoredPlanRow& r : stored) items.push_back({r.week, plan_day_place(r.day), r.start, &r.seq});
    for (NewPlanRow* r : inserts) items.push_back({r->week, plan_day_place(r->day), r->start, &r->seq});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return std::tie(a.week, a.day, a.start) < std::tie(b.week, b.day, b.start);
    });
    std::int64_t seq = 0;
    for (const Item& it : items) *it.seq = ++seq;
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

PlanSlots check_plan_slots(DB& db, std::string_view user_code, std::string_view user_name,
                           const std::vector<int>& weeks, const std::vector<std::string>& days, std::string_view start,
                           std::string_view end, std::string_view service_type, std::string_view helper) {
    auto [s, e] = check_times(start, end);
    Person h = helper_or_fail(db, helper);
    return {std::string(user_code),
            std::string(user_name),
            weeks,
            days,
            std::move(s),
            std::move(e),
            std::string(service_type),
            std::move(h.code),
            std::move(h.name)};
}

std::pair<int, int> bulk_register_plans(DB& db, std::string_view user_code, std::string_view user_name,
                                        const std::vector<int>& weeks, const std::vector<std::string>& days,
                                        std::string_view start, std::string_view end, std::string_view service_type,
                                        std::string_view helper) {
    return register_plan_slots(
        db, {check_plan_slots(db, user_code, user_name, weeks, days, start, end, service_type, helper)});
}

std::pair<int, int> register_plan_slots(DB& db, const std::vector<PlanSlots>& entries) {
    auto& conn = db.conn;
    sqlite::Transaction tx(conn);
    // First every entry is worked out in memory (an error then leaves nothing written), then
    // each row is written once, with its final number: one renumbering per user, not per line.
    SlotIndex slots(conn);
    std::vector<NewPlanRow> inserts;
    std::map<std::int64_t, std::pair<std::string, std::string>> overwritten;  // stored id → (end, service type)
    std::set<std::string> touched;
    int added = 0, updated = 0;
    for (const PlanSlots& p : entries) {
        for (const int week : p.weeks) {
            for (const std::string& day : p.days) {
                if (const auto same = slots.find(p.user_code, week, day, p.start, p.helper_code)) {
                    if (same->is_new) {
                        inserts[same->index].end = p.end;
                        inserts[same->index].service_type = p.service_type;
                    } else {
                        overwritten.insert_or_assign(same->id, std::pair{p.end, p.service_type});
                    }
                    ++updated;
                } else {
                    slots.add(p.user_code, week, day, p.start, p.helper_code, inserts.size());
                    inserts.push_back({p.user_code, p.user_name, day, p.service_type, p.start, p.end, p.helper_name,
                                       p.helper_code, week, 0});
                    ++added;
                }
            }
        }
        touched.insert(p.user_code);
    }

    std::map<std::string, std::vector<NewPlanRow*>> new_by_user;
    for (NewPlanRow& r : inserts) new_by_user[r.user_code].push_back(&r);
    std::vector<StoredPlanRow> stored;
    for (const std::string& user : touched) {
        std::vector<StoredPlanRow> mine;
        Statement& st = conn.prepare("SELECT id, week_no, day_name, start FROM plans WHERE user_code = ? ORDER BY id");
        st.bind_all({user});
        while (st.step()) {
            StoredPlanRow r{
                st.column_int(0), st.column_value(1).integer(), st.column_text(2), st.column_text(3), {}, 0};
            if (const auto it = overwritten.find(r.id); it != overwritten.end()) r.end_and_type = it->second;
            mine.push_back(std::move(r));
        }
        st.reset();
        number_user(mine, new_by_user[user]);
        std::move(mine.begin(), mine.end(), std::back_inserter(stored));
    }

    // Every stored row of a touched user is written, unchanged numbers included, so that the
    // sync sends the whole renumbered plan.
    for (const StoredPlanRow& r : stored) {
        if (r.end_and_type) {
            Statement& up = conn.prepare("UPDATE plans SET seq = ?, \"end\" = ?, service_type = ? WHERE id = ?");
            up.bind_all({r.seq, r.end_and_type->first, r.end_and_type->second, r.id});
            detail::run(up);
        } else {
            Statement& up = conn.prepare("UPDATE plans SET seq = ? WHERE id = ?");
            up.bind_all({r.seq, r.id});
            detail::run(up);
        }
    }
    // A new row carries what the change tracking would give it, which spares the second write.
    Statement& ins = conn.prepare(
        "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\", helper_name,"
        " helper_code, uid, updated_at, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, lower(hex(randomblob(16))),"
        " datetime('now', 'localtime'), 1)");
    for (const NewPlanRow& r : inserts) {
        ins.bind_all({r.user_code, r.user_name, r.seq, r.week, r.day, r.service_type, r.start, r.end, r.helper_name,
                      r.helper_code});
        detail::run(ins);
        ins.reset();
    }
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
