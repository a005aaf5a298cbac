// Month generation from the weekly plans, replacing a month, storing records and the
// month rows with their running numbers.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "talvo/rules/month.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/store/person_names.h"
#include "talvo/store/plans_table.h"
#include "talvo/store/record_key.h"
#include "talvo/store/records_table.h"
#include "talvo/store/service_types.h"
#include "talvo/support/text.h"

namespace talvo {

namespace {

// ---- generation ----

// A plan row as generation reads it.
struct PlanForMonth {
    std::string user_code, user_name, week_text, day_name, service_type, start, end, helper_name;
    std::int64_t week_no = 0;
    std::optional<std::string> helper_code;
};

// Every plan row, and the order in which generation takes them.
struct PlansInOrder {
    std::vector<PlanForMonth> rows;  // in id order
    std::vector<std::uint32_t> order;
};

PlansInOrder plans_in_generation_order(DB& db) {
    // Read in id order (the table's own order, no sorting in SQL), then ordered by descending helper
    // name with a stable sort, so that equal names keep their ids' order: the order of the generated
    // rows and so of the new ids. SQLite compares text bytewise, as std::string does.
    PlansInOrder out;
    plans_table::each_line(db, [&](const plans_table::PlanLineView& v) {
        PlanForMonth& p = out.rows.emplace_back();
        p.user_code = v.user_code;
        p.user_name = v.user_name;
        p.week_text = v.week_text;
        p.week_no = v.week_no;
        p.day_name = v.day_name;
        p.service_type = v.service_type;
        p.start = v.start;
        p.end = v.end;
        p.helper_name = v.helper_name;
        if (v.helper_code) p.helper_code = *v.helper_code;
    });
    // A few hundred helper names over thousands of rows: the distinct names are sorted, and the
    // rows are bucketed by name in id order (a stable counting sort).
    std::unordered_map<std::string_view, std::uint32_t> name_ids;
    std::vector<std::string_view> names;
    std::vector<std::uint32_t> name_of(out.rows.size());
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        const auto [it, added] =
            name_ids.try_emplace(out.rows[i].helper_name, static_cast<std::uint32_t>(names.size()));
        if (added) names.push_back(out.rows[i].helper_name);
        name_of[i] = it->second;
    }
    std::vector<std::uint32_t> descending(names.size());
    std::iota(descending.begin(), descending.end(), 0u);
    std::sort(descending.begin(), descending.end(),
              [&](std::uint32_t a, std::uint32_t b) { return names[a] > names[b]; });
    std::vector<std::uint32_t> rows_of(names.size(), 0);
    for (const std::uint32_t n : name_of) ++rows_of[n];
    std::vector<std::uint32_t> next(names.size());  // where each name's next row goes
    std::uint32_t at = 0;
    for (const std::uint32_t n : descending) {
        next[n] = at;
        at += rows_of[n];
    }
    out.order.resize(out.rows.size());
    for (std::size_t i = 0; i < name_of.size(); ++i) out.order[next[name_of[i]]++] = static_cast<std::uint32_t>(i);
    return out;
}

// Code to name of every person of a table; with `first_code_by_name`, also each name's code of
// the lowest id.
std::unordered_map<std::string, std::string> names_by_code(
    std::vector<std::pair<std::string, std::string>> people,
    std::unordered_map<std::string, std::string>* first_code_by_name = nullptr) {
    std::unordered_map<std::string, std::string> out;
    for (auto& [code, name] : people) {  // in id order
        if (first_code_by_name) first_code_by_name->try_emplace(name, code);
        out.emplace(std::move(code), std::move(name));
    }
    return out;
}

// A plan row without helper code takes the code of the first helper (lowest id) of its
// helper name, as the fill at the next opening of the database will store it. Generation
// itself writes nothing, so no write lock is held while the window asks its question.
void resolve_missing_helper_codes(const std::unordered_map<std::string, std::string>& code_by_name,
                                  std::vector<PlanForMonth>& plans) {
    for (PlanForMonth& p : plans) {
        if (p.helper_code && !p.helper_code->empty()) continue;
        if (const auto it = code_by_name.find(p.helper_name); it != code_by_name.end()) p.helper_code = it->second;
    }
}

// The dates of a month by weekday number (1-7) and week (1-5), as yyyy-mm-dd and yyyymmdd;
// none where the week runs into the next month. A month has 35 of them, computed once.
class MonthDates {
public:
    MonthDates(int year, int month) {
        const auto first = date_of(year, month, 1);
        for (int wd = 1; wd <= 7; ++wd)
            for (int week = 1; week <= 5; ++week) {
                const auto date = date_of_week_num(year, month, wd, week);
                if (date.year() != first.year() || date.month() != first.month()) continue;
                Dated& d = at(wd, week).emplace();
                d.iso = iso_date(date);
                d.compact = compact_date(d.iso);
            }
    }
    struct Dated {
        std::string iso, compact;
    };
    // Week numbers outside 1-5 can only land outside the month.
    const std::optional<Dated>& get(int wd, std::int64_t week) const {
        static const std::optional<Dated> none;
        return week < 1 || week > 5 ? none : dates_[static_cast<std::size_t>((wd - 1) * 5 + (week - 1))];
    }

private:
    std::optional<Dated>& at(int wd, int week) { return dates_[static_cast<std::size_t>((wd - 1) * 5 + (week - 1))]; }
    std::array<std::optional<Dated>, 35> dates_;
};

// A map lookup that remembers its last key: generation takes the plan rows helper by helper, so
// the same helper, and often the same service type, comes many times in a row.
template <class Map>
class LastFind {
public:
    explicit LastFind(const Map& map) : map_(map), found_(map.end()) {}
    typename Map::const_iterator operator()(const std::string& key) {
        if (!asked_ || key != key_) {
            key_ = key;
            found_ = map_.find(key);
            asked_ = true;
        }
        return found_;
    }

private:
    const Map& map_;
    std::string key_;
    typename Map::const_iterator found_;
    bool asked_ = false;
};

std::string problems_message(const std::vector<std::string>& problems) {
    return "計画に直す所があるため、予定を作れませんでした。利用計画を確認してください。\n\n" +
           text::first_lines(problems);
}

// ---- running numbers ----

// For each row, the rank of one of its text fields in code point order; equal texts share a rank.
// Sorting a year of rows by small integers instead of by texts keeps numbering well under a second.
using Ranks = std::vector<std::uint32_t>;

template <typename Text>
Ranks ranks_of(std::size_t n, std::size_t field, const Text& text) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::string_view> distinct;
    Ranks out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view v = text(i, field);
        const auto [it, added] = ids.try_emplace(v, static_cast<std::uint32_t>(distinct.size()));
        if (added) distinct.push_back(v);
        out[i] = it->second;
    }
    std::vector<std::uint32_t> order(distinct.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return distinct[a] < distinct[b]; });
    std::vector<std::uint32_t> rank(distinct.size());
    for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    for (auto& v : out) v = rank[v];
    return out;
}

// Positions of the rows sorted stably by up to three rank keys. The keys are copied next to the
// position so that the sort runs over one contiguous array; the position breaks ties, which
// makes the plain sort stable.
std::vector<std::size_t> sorted_positions(std::size_t n, std::initializer_list<const Ranks*> keys) {
    struct Item {
        std::array<std::uint32_t, 3> key{};
        std::size_t pos = 0;
        bool operator<(const Item& o) const { return std::tie(key, pos) < std::tie(o.key, o.pos); }
    };
    assert(keys.size() <= 3);
    std::vector<Item> items(n);
    for (std::size_t i = 0; i < n; ++i) {
        items[i].pos = i;
        std::size_t k = 0;
        for (const Ranks* r : keys) items[i].key[k++] = (*r)[i];
    }
    std::sort(items.begin(), items.end());
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = items[i].pos;
    return order;
}

// Rearranges rows in place so that rows[i] becomes the old rows[order[i]] (a year of rows is
// too large to copy into a second vector for nothing).
void put_in_order(std::vector<NumberedRecord>& rows, std::vector<std::size_t> order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Follow the cycle that starts at i; each visited place is marked done by order[j] == j.
        std::size_t j = i;
        while (order[j] != i) {
            std::swap(rows[j], rows[order[j]]);
            j = std::exchange(order[j], j);
        }
        order[j] = j;
    }
}

// Numbers the rows from 1 within each group, walking them in the order of `keys`; the group
// is the first `group_keys` of the keys.
std::vector<int> running_numbers(std::size_t n, std::initializer_list<const Ranks*> keys, std::size_t group_keys) {
    const auto order = sorted_positions(n, keys);
    const auto same_group = [&](std::size_t a, std::size_t b) {
        return std::all_of(keys.begin(), keys.begin() + static_cast<long>(group_keys),
                           [&](const Ranks* k) { return (*k)[a] == (*k)[b]; });
    };
    std::vector<int> out(n);
    for (std::size_t i = 0; i < order.size(); ++i)
        out[order[i]] = i > 0 && same_group(order[i - 1], order[i]) ? out[order[i - 1]] + 1 : 1;
    return out;
}

constexpr std::size_t field_index(std::string_view name) {
    for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i)
        if (RECORD_FIELDS[i] == name) return i;
    throw std::logic_error("no such record field");
}

// The four running numbers of n rows read in id order, and the order they are listed in;
// text(i, f) is field f (an index into RECORD_FIELDS) of row i.
struct Numbering {
    std::vector<int> user_seq, helper_seq, record_seq, record_seq2;
    std::vector<std::size_t> order;
};

template <typename Text>
Numbering number_records(std::size_t n, const Text& text) {
    const Ranks user = ranks_of(n, field_index("user_name"), text),
                helper = ranks_of(n, field_index("helper_name"), text),
                type = ranks_of(n, field_index("service_type"), text), date = ranks_of(n, field_index("date"), text),
                start = ranks_of(n, field_index("start"), text), end = ranks_of(n, field_index("end"), text);
    return {running_numbers(n, {&user, &date, &start}, 1), running_numbers(n, {&helper, &date, &start}, 1),
            running_numbers(n, {&user, &type, &date}, 2), running_numbers(n, {&user, &date}, 1),
            sorted_positions(n, {&date, &start, &end})};
}

}  // namespace

std::pair<std::string, std::string> month_range(int year, int month) {
    return {iso_date(date_of(year, month, 1)), iso_date(date_of(year, month, last_day_of(year, month)))};
}

std::vector<RecordRow> generate_month_records(DB& db, int year, int month, const UserFilter& filter) {
    auto [plans, order] = plans_in_generation_order(db);
    std::unordered_map<std::string, std::string> helper_code_by_name;
    const auto helpers = names_by_code(helper_names(db), &helper_code_by_name);
    resolve_missing_helper_codes(helper_code_by_name, plans);
    const auto users = names_by_code(user_names(db));
    const auto types = type_numbers(db);
    std::unordered_set<std::string> wanted;
    if (filter) wanted.insert(filter->begin(), filter->end());

    const MonthDates dates(year, month);
    std::vector<RecordRow> rows;
    rows.reserve(order.size());  // at most one record per plan row; a month's rows are never moved
    std::vector<std::string> problems;
    LastFind find_type(types), find_helper(helpers);
    for (const std::uint32_t i : order) {
        PlanForMonth& p = plans[i];
        if (filter && !wanted.contains(p.user_code)) continue;
        const auto place = [&] { return p.user_name + " の第" + p.week_text + p.day_name + "曜 " + p.start; };
        const auto type = find_type(p.service_type);
        if (type == types.end()) {
            problems.push_back(place() + "：種別「" + p.service_type + "」が種別マスタにありません");
            continue;
        }
        const auto helper = p.helper_code ? find_helper(*p.helper_code) : helpers.end();
        if (helper == helpers.end()) {
            problems.push_back(place() + "：ヘルパー「" + p.helper_name + "」がヘルパーマスタにいません");
            continue;
        }
        const auto user = users.find(p.user_code);
        if (user == users.end()) {
            problems.push_back(place() + "：利用者がマスタにいません");
            continue;
        }
        const auto wd = VB_WEEKDAY.find(p.day_name);
        if (wd == VB_WEEKDAY.end()) {
            problems.push_back(place() + "：曜日「" + p.day_name + "」が読み取れません");
            continue;
        }
        const auto& date = dates.get(wd->second, p.week_no);
        if (!date) continue;              // a fifth week into the next month
        if (!problems.empty()) continue;  // no rows come back; only the problems still count

        RecordRow& r = rows.emplace_back();
        r.key = make_key(date->compact, p.user_code, type->second, p.start, p.end, helper->first);
        r.date = date->iso;
        r.user_code = std::move(p.user_code);
        r.type_no = type->second;
        r.start = std::move(p.start);
        r.end = std::move(p.end);
        r.helper_code = helper->first;
        r.service_type = std::move(p.service_type);
        r.user_name = user->second;
        r.helper_name = helper->second;
    }
    if (!problems.empty()) throw PlanError(problems_message(problems));
    return rows;
}

RecordSelection month_selection(int year, int month, const UserFilter& filter) {
    auto [first, last] = month_range(year, month);
    return {std::move(first), std::move(last), filter};
}

std::int64_t count_month_records(DB& db, int year, int month, const UserFilter& filter) {
    return records_table::count(db, month_selection(year, month, filter));
}

std::pair<std::int64_t, std::int64_t> replace_month_records(DB& db, int year, int month, std::vector<RecordRow> rows,
                                                            const UserFilter& filter) {
    auto tx = db.transaction();  // the notes are read inside the transaction that replaces their records
    const RecordSelection sel = month_selection(year, month, filter);
    const auto notes = records_table::notes_by_key(db, sel);
    for (RecordRow& r : rows)
        if (const auto it = notes.find(r.key); it != notes.end()) r.note = it->second;
    const std::int64_t deleted = RecordWriter(db, 0).remove(sel);
    insert_records(db, rows);
    tx.commit();
    return {deleted, static_cast<std::int64_t>(rows.size())};
}

void insert_records(DB& db, const std::vector<RecordRow>& rows) {
    insert_record_fields(db, rows.size(), [&](std::size_t i) { return record_fields(rows[i]); });
}

std::vector<NumberedRecord> numbered_records(DB& db, const std::optional<RecordSelection>& selection) {
    // Read in id order: rows tied under every sort keep it.
    auto rows = records_table::read<NumberedRecord>(db, selection);
    const Numbering numbering = number_records(
        rows.size(), [&](std::size_t i, std::size_t f) -> std::string_view { return rows[i].*RECORD_MEMBERS[f]; });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].user_seq = numbering.user_seq[i];
        rows[i].helper_seq = numbering.helper_seq[i];
        rows[i].record_seq = numbering.record_seq[i];
        rows[i].record_seq2 = numbering.record_seq2[i];
    }
    put_in_order(rows, numbering.order);
    return rows;
}

void for_each_numbered_record(DB& db, const std::function<void(const NumberedRecordView&)>& visit) {
    constexpr std::size_t fields = RECORD_FIELDS.size();
    // Every text of every row in one buffer; ends[i * fields + f] is where field f of row i ends.
    const auto expected = static_cast<std::size_t>(records_table::count(db));
    std::string texts;
    std::vector<std::uint32_t> ends;
    ends.reserve(expected * fields);
    // Room for the whole text, judged from the first rows: growing by doubling would copy a
    // year's text several times and hold the old copies' memory besides.
    constexpr std::size_t sample = 1024;
    std::size_t row = 0;
    records_table::each_fields(db, [&](const RecordFields& read) {
        if (row++ == sample) texts.reserve(texts.size() / sample * expected * 9 / 8);
        for (const std::string_view v : read) {
            texts += v;
            if (texts.size() > UINT32_MAX) throw std::length_error("records too large to number");
            ends.push_back(static_cast<std::uint32_t>(texts.size()));
        }
    });
    const std::size_t n = ends.size() / fields;
    const auto text = [&](std::size_t i, std::size_t f) -> std::string_view {
        const std::size_t k = i * fields + f, begin = k == 0 ? 0 : ends[k - 1];
        return std::string_view(texts).substr(begin, ends[k] - begin);
    };
    const Numbering numbering = number_records(n, text);
    NumberedRecordView view;
    for (const std::size_t i : numbering.order) {
        for (std::size_t f = 0; f < fields; ++f) view.fields[f] = text(i, f);
        view.user_seq = numbering.user_seq[i];
        view.helper_seq = numbering.helper_seq[i];
        view.record_seq = numbering.record_seq[i];
        view.record_seq2 = numbering.record_seq2[i];
        visit(view);
    }
}

std::optional<std::pair<int, int>> latest_record_month(DB& db) {
    const auto latest = records_table::latest_date(db);
    if (!latest) return std::nullopt;
    const auto parts = text::split(*latest, "-");
    long long year = 0, month = 0;
    // Dates are always yyyy-mm-dd; anything else gives no month to preselect.
    if (parts.size() < 2 || !text::parse_int(parts[0], year) || !text::parse_int(parts[1], month)) return std::nullopt;
    return std::pair{static_cast<int>(year), static_cast<int>(month)};
}

}  // namespace talvo
