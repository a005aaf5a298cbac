#pragma once
// One two-way sync run with the web service, and what tells whether one is needed.
#include <string>
#include <vector>

#include "talvo/store/db.h"
#include "talvo/support/http.h"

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

// True when a record, a plan row or a deletion waits to be sent.
bool has_local_changes(DB& db);

// One sync run: sends the office's changes (everything when a full run is due), applies the
// web version's and stores the new revision. Raises SyncError ("NOT_PAIRED", "OFFLINE", the
// service's codes) or another error for anything unexpected. `client`, when given, carries the
// request so that another thread can abort it.
SyncResult run_once(DB& db, http::Client* client = nullptr);

}  // namespace talvo
