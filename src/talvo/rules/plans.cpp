// Weekly plans: registering a time slot for many weeks and days, changing one row,
// renumbering a user's rows for display and listing them.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "talvo/rules/plans.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/store/plans_table.h"

namespace talvo {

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
    explicit SlotIndex(DB& db) : db_(db) {}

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
        for (plans_table::PlanPlace& p : plans_table::places_of_user(db_, user_code)) {
            // What `week_no = ?` and `helper_code = ?` with a whole number and a text would match.
            if (p.week_is_whole && p.helper_code)
                refs_.try_emplace(key(user_code, p.week_no, p.day_name, p.start, *p.helper_code),
                                  SlotRef{false, p.id, 0});
        }
    }

    DB& db_;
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

std::optional<Person> resolve_helper(DB& db, std::string_view code_or_name) {
    if (auto by_code = db.find_helper(code_or_name)) return by_code;
    return db.find_helper_by_name(code_or_name);
}

std::optional<PlanRow> find_plan(DB& db, std::string_view user_code, std::int64_t week_no, std::string_view day_name,
                                 std::string_view start, std::string_view helper_code) {
    return plans_table::find_slot(db, user_code, week_no, day_name, start, helper_code);
}

std::optional<PlanRow> plan_by_id(DB& db, std::int64_t id) { return plans_table::by_id(db, id); }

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
    auto tx = db.transaction();
    // First every entry is worked out in memory (an error then leaves nothing written), then
    // each row is written once, with its final number: one renumbering per user, not per line.
    SlotIndex slots(db);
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
        for (plans_table::PlanPlace& p : plans_table::places_of_user(db, user)) {
            StoredPlanRow r{p.id, p.week_no, std::move(p.day_name), std::move(p.start), {}, 0};
            if (const auto it = overwritten.find(r.id); it != overwritten.end()) r.end_and_type = it->second;
            mine.push_back(std::move(r));
        }
        number_user(mine, new_by_user[user]);
        std::move(mine.begin(), mine.end(), std::back_inserter(stored));
    }

    // Every stored row of a touched user is written, unchanged numbers included, so that the
    // sync sends the whole renumbered plan.
    PlanWriter writer(db, inserts.size());
    for (const StoredPlanRow& r : stored) writer.renumber(r.id, r.seq, r.end_and_type);
    for (const NewPlanRow& r : inserts)
        writer.insert({r.user_code, r.user_name, r.week, r.day, r.service_type, r.start, r.end, r.helper_name,
                       r.helper_code},
                      r.seq);
    tx.commit();
    return {added, updated};
}

void update_plan(DB& db, std::int64_t plan_id, std::int64_t week_no, std::string_view day_name,
                 std::string_view service_type, std::string_view start, std::string_view end, std::string_view helper) {
    const auto [s, e] = check_times(start, end);
    const Person h = helper_or_fail(db, helper);

    auto tx = db.transaction();  // the row must not vanish between the check and the update
    const auto row = plans_table::by_id(db, plan_id);
    // The sync may have deleted the row while the plan window showed it.
    if (!row)
        throw PlanError(
            "この計画の行は見つかりません。同期などで削除された可能性があります。\n一覧を表示し直してから、もう一度操作"
            "してください。");
    PlanWriter(db, 0).update(plan_id, {row->user_code, row->user_name, week_no, day_name, service_type, s, e, h.name,
                                       h.code});
    resequence_plans(db, row->user_code);
    tx.commit();
}

void resequence_plans(DB& db, std::string_view user_code) {
    struct Slot {
        std::int64_t id, week;
        int day;
        std::string start;
    };
    auto tx = db.transaction();
    std::vector<Slot> slots;
    for (const plans_table::PlanPlace& p : plans_table::places_of_user(db, user_code))
        slots.push_back({p.id, p.week_no, plan_day_place(p.day_name), p.start});
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
        return std::tie(a.week, a.day, a.start) < std::tie(b.week, b.day, b.start);
    });
    // Every row is written, unchanged numbers included, so the sync sends the whole renumbered plan.
    PlanWriter writer(db, 0);
    std::int64_t seq = 0;
    for (const Slot& slot : slots) writer.renumber(slot.id, ++seq);
    tx.commit();
}

std::vector<PlanRow> plans_for_user(DB& db, std::string_view user_code) { return plans_table::of_user(db, user_code); }

void delete_plan_rows(DB& db, const std::vector<std::int64_t>& ids) {
    auto tx = db.transaction();
    PlanWriter writer(db, 0);
    std::set<std::string> users;
    for (const auto id : ids) {
        if (auto code = plans_table::user_of(db, id)) users.insert(std::move(*code));
        writer.remove(id);
    }
    for (const auto& code : users) resequence_plans(db, code);
    tx.commit();
}

}  // namespace talvo
