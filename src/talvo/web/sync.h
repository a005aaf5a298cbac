#pragma once
// One two-way sync run with the web service, and what tells whether one is needed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo/store/db.h"
#include "talvo/store/sync_rows.h"
#include "talvo/support/http.h"
#include "talvo/web/sync_reply.h"

namespace talvo {

inline constexpr int PUSH_CHECK_SECONDS = 5;
inline constexpr int PULL_SECONDS = 30;
inline constexpr int RETRY_SECONDS = 60;

inline constexpr const char* MSG_NOT_PAIRED = "まだスマホ連携をしていません。";

// What one run did.
struct SyncResult {
    int sent = 0;      // shift, plan and deletion objects sent
    int received = 0;  // changes written from the reply
    int rejected = 0;  // office changes the service kept its own newer version of
    int skipped = 0;   // rows not sent (their person has no match)
    std::vector<std::string> problems;
};

// True when a record, a plan row or a deletion waits to be sent. Rows whose service user or
// helper has no match do not count: they can only be skipped until they or the persons change.
bool has_local_changes(DB& db);

// One sync run: sends the office's changes (everything when a full run is due), applies the
// web version's and stores the new revision. Raises SyncError ("NOT_PAIRED", "OFFLINE",
// "BAD_CHANGE" for a received object the office cannot store, the service's codes) or another
// error for anything unexpected; the revision then stays, so the next run asks again. `client`, when given, carries the
// request so that another thread can abort it.
SyncResult run_once(DB& db, http::Client* client = nullptr);

namespace detail {

// Persons of one table that have a web ID, in table order, found by code.
struct PersonMap {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Person> rows;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> by_code;
    const Person* find(std::string_view code) const;
};

using SentRow = sync_rows::SentRow;
using SentTombstone = sync_rows::Tombstone;
struct Collected {
    // The request body as sent: a JSON object still open after its last member, so that the
    // run can add its own before the service call closes it.
    std::string body;
    std::string roster_key;
    std::vector<SentRow> records, plans;
    // Every tombstone that existed when collecting (sent or, in a full run, made needless).
    std::vector<SentTombstone> tombstones;
    int sent = 0;
    int skipped = 0;
};
Collected _collect(DB& db, bool full);

// The reply of a sync call, read and checked as _post checks replies (SyncError when it is not
// JSON or its `ok` is not true).
SyncReply _read_reply(std::string body);

// Writes the received changes under the guard that keeps them from being sent back; returns
// their number. A received object that is not in the stored forms raises SyncError "BAD_CHANGE"
// naming it; what was written before it stays.
int _apply(DB& db, const SyncReply& reply);

}  // namespace detail

}  // namespace talvo
