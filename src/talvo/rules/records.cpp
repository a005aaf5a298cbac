// Editing single records, the month check for overlaps and reversed times, and the
// snapshots the schedule editor undoes with.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "talvo/rules/month.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/store/record_key.h"
#include "talvo/support/text.h"

namespace talvo {

namespace {

constexpr std::string_view kHelperOverlap = "ヘルパー重複";
constexpr std::string_view kUserOverlap = "利用者重複";
constexpr std::string_view kReversed = "時刻の逆転";

// The fields the check compares, of every record of the month. The month's ids come from the
// date index alone; the rows are then read by ranges of ids in storage order, since a month lies
// together in the file but not in date order, and reading past the odd record of another month
// costs less than jumping from the index to each row. Whole records are read afterwards, for the
// few with a problem.
class MonthVisits {
public:
    enum Field : std::size_t { kDate, kStart, kEnd, kHelperCode, kUserCode, kFields };

    MonthVisits(DB& db, const RecordSelection& sel) {
        static constexpr std::array<const char*, kFields> columns = {"date", "start", "end", "helper_code",
                                                                     "user_code"};
        const std::vector<std::int64_t> ids = records_table::ids(db, sel);
        rows_.reserve(ids.size());
        records_table::read_columns(db, ids, columns,
                                    [&](std::int64_t id, std::span<const std::string_view> texts) { add(id, texts); });
        by_date_.resize(rows_.size());
        std::iota(by_date_.begin(), by_date_.end(), 0u);
        std::stable_sort(by_date_.begin(), by_date_.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return text(a, kDate) < text(b, kDate); });
    }

    // The rows by date, those of one date in id order.
    const std::vector<std::uint32_t>& by_date() const { return by_date_; }
    std::size_t size() const { return rows_.size(); }
    std::string_view text(std::size_t row, Field f) const {
        const Row& r = rows_[row];
        return std::string_view(buffer_).substr(r.at[f], r.size[f]);
    }
    std::int64_t id(std::size_t row) const { return rows_[row].id; }

private:
    struct Row {
        std::int64_t id = 0;
        std::array<std::uint32_t, kFields> at{}, size{};
    };

    void add(std::int64_t id, std::span<const std::string_view> texts) {
        Row& r = rows_.emplace_back();
        r.id = id;
        for (std::size_t i = 0; i < kFields; ++i) {
            r.at[i] = static_cast<std::uint32_t>(buffer_.size());
            r.size[i] = static_cast<std::uint32_t>(texts[i].size());
            buffer_.append(texts[i]);
        }
    }

    std::string buffer_;
    std::vector<Row> rows_;  // in id order
    std::vector<std::uint32_t> by_date_;
};

// Which reasons a record has. The check gives them in this order (the reversal excludes the
// others), so a record's reason text follows from the set.
enum Reason : unsigned { kReversedBit = 1, kHelperBit = 2, kUserBit = 4 };

class ProblemCollector {
public:
    explicit ProblemCollector(const MonthVisits& month) : month_(month) { checked_.reserve(month.size()); }

    void add(std::size_t row, std::int64_t start, std::int64_t end) {
        checked_.push_back(Checked{row, start, end});
        if (end <= start) give(checked_.size() - 1, kReversedBit);
    }

    // Pairs of overlapping visits of one person on one day; persons are told apart by code.
    void overlaps(MonthVisits::Field code_field, Reason reason) {
        const auto [group, groups] = groups_of(code_field);
        // The members of each group, groups in order and members in record order (a counting sort).
        std::vector<std::uint32_t> first(groups + 1, 0);
        for (const std::uint32_t g : group)
            if (g != kNoGroup) ++first[g + 1];
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<std::uint32_t> members(first.back());
        std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i < group.size(); ++i)
            if (group[i] != kNoGroup) members[next[group[i]]++] = static_cast<std::uint32_t>(i);

        for (std::size_t g = 0; g + 1 < first.size(); ++g)
            for (std::uint32_t i = first[g]; i < first[g + 1]; ++i)
                for (std::uint32_t j = i + 1; j < first[g + 1]; ++j) {
                    const Checked& a = checked_[members[i]];
                    const Checked& b = checked_[members[j]];
                    if (a.start < b.end && b.start < a.end) {
                        give(members[i], reason);
                        give(members[j], reason);
                    }
                }
    }

    // By date and start; ties in the order the records got their first reason.
    std::vector<Problem> result(DB& db) const {
        std::vector<std::size_t> order(first_reason_order_);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const std::size_t ra = checked_[a].row, rb = checked_[b].row;
            return std::pair{month_.text(ra, MonthVisits::kDate), month_.text(ra, MonthVisits::kStart)} <
                   std::pair{month_.text(rb, MonthVisits::kDate), month_.text(rb, MonthVisits::kStart)};
        });
        std::vector<Problem> out;
        out.reserve(order.size());
        for (const std::size_t c : order) {
            auto record = records_table::by_id(db, month_.id(checked_[c].row));
            if (!record) continue;  // cannot happen within one snapshot
            out.push_back({std::move(*record), reason_text(checked_[c].reasons)});
        }
        return out;
    }

private:
    static constexpr std::uint32_t kNoGroup = UINT32_MAX;
    struct Checked {
        std::size_t row;  // in the month's rows
        std::int64_t start = 0, end = 0;
        unsigned reasons = 0;
    };

    // The (person, day) group of every checked record, numbered in order of first appearance so
    // that ties keep the order of the records; kNoGroup for a reversed one. Rows come by date, so
    // a day is a run of rows and only the persons met on the current day need a group number.
    std::pair<std::vector<std::uint32_t>, std::uint32_t> groups_of(MonthVisits::Field code_field) const {
        std::unordered_map<std::string_view, std::uint32_t> persons;
        std::vector<std::uint32_t> group_of_person;  // on the current day
        std::vector<std::uint32_t> met_today;
        std::uint32_t groups = 0;
        std::string_view day;
        std::vector<std::uint32_t> group(checked_.size(), kNoGroup);
        for (std::size_t i = 0; i < checked_.size(); ++i) {
            if (checked_[i].reasons & kReversedBit) continue;
            const std::size_t row = checked_[i].row;
            if (const std::string_view d = month_.text(row, MonthVisits::kDate); d != day) {
                for (const std::uint32_t p : met_today) group_of_person[p] = kNoGroup;
                met_today.clear();
                day = d;
            }
            const std::uint32_t person =
                persons.try_emplace(month_.text(row, code_field), static_cast<std::uint32_t>(persons.size()))
                    .first->second;
            if (person >= group_of_person.size()) group_of_person.resize(person + 1, kNoGroup);
            if (group_of_person[person] == kNoGroup) {
                group_of_person[person] = groups++;
                met_today.push_back(person);
            }
            group[i] = group_of_person[person];
        }
        return {std::move(group), groups};
    }

    static std::string reason_text(unsigned reasons) {
        if (reasons & kReversedBit) return std::string(kReversed);
        std::string out;
        if (reasons & kHelperBit) out = kHelperOverlap;
        if (reasons & kUserBit) out.append(out.empty() ? "" : "・").append(kUserOverlap);
        return out;
    }

    void give(std::size_t c, Reason reason) {
        unsigned& reasons = checked_[c].reasons;
        if (reasons == 0) first_reason_order_.push_back(c);
        reasons |= reason;
    }

    const MonthVisits& month_;
    std::vector<Checked> checked_;
    std::vector<std::size_t> first_reason_order_;
};

}  // namespace

std::string clean_note(const std::optional<std::string>& note) {
    std::string s = text::strip(note.value_or(std::string()));
    s = text::replace_all(text::replace_all(s, "\r\n", "\n"), "\r", "\n");
    const std::size_t length = text::length(s);
    if (length > static_cast<std::size_t>(NOTE_MAX))
        throw PlanError("備考は" + std::to_string(NOTE_MAX) + "文字までです（いま" + std::to_string(length) + "文字）");
    return s;
}

std::int64_t add_record(DB& db, std::string_view date, std::string_view start, std::string_view end,
                        std::string_view service_type, std::string_view user_code, std::string_view helper_code,
                        std::string_view note) {
    const auto [s, e] = check_times(start, end);
    const std::string cleaned = clean_note(std::string(note));
    const auto user = db.find_user(user_code);
    if (!user) throw PlanError("利用者を選んでください");
    const auto helper = db.find_helper(helper_code);
    if (!helper) throw PlanError("ヘルパーを選んでください");
    const auto type_no = db.type_no(service_type);
    if (!type_no) throw PlanError("種別を選んでください");

    const std::string type_text = std::to_string(*type_no);
    const std::string key = record_key(date, user->code, type_text, s, e, helper->code);
    auto tx = db.transaction();
    const std::int64_t id = RecordWriter(db).insert({key, date, user->code, type_text, s, e, helper->code, service_type,
                                                     user->name, helper->name, cleaned});
    tx.commit();
    return id;
}

void update_record(DB& db, std::int64_t id, const std::vector<std::pair<std::string, sqlite::Value>>& changes) {
    RecordWriter(db, 0).update_columns(id, changes);
}

void regenerate_key(DB& db, std::int64_t id) { RecordWriter(db, 0).regenerate_key(id); }

std::vector<Record> records_on(DB& db, std::string_view date) { return records_table::on_date(db, date); }

std::vector<Problem> find_problems(DB& db, int year, int month) {
    const auto snapshot = db.snapshot();
    const MonthVisits month_rows(db, month_selection(year, month));
    ProblemCollector check(month_rows);
    for (const std::size_t row : month_rows.by_date()) {
        std::int64_t s = 0, e = 0;
        try {
            s = to_minutes(month_rows.text(row, MonthVisits::kStart));
            e = to_minutes(month_rows.text(row, MonthVisits::kEnd));
        } catch (const InvalidValueError&) {
            continue;  // unreadable stored times are left out of the check
        }
        check.add(row, s, e);
    }
    check.overlaps(MonthVisits::kHelperCode, kHelperBit);
    check.overlaps(MonthVisits::kUserCode, kUserBit);
    return check.result(db);
}

std::vector<Record> find_overlaps(DB& db, int year, int month) {
    std::vector<Record> out;
    for (Problem& p : find_problems(db, year, month))
        if (p.reason.find(kHelperOverlap) != std::string::npos) out.push_back(std::move(p.record));
    return out;
}

}  // namespace talvo
