/*
 * Supplies one local time for a writer's changes, and writes and removes the settings row that
 * pauses the change tracking within an open transaction.
 */
#include "talvo/store/tracking.h"

#include <stdexcept>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"

namespace talvo {

std::string_view OfficeStamp::now() {
    // Asked of SQLite once and then kept, so rows written with the same stamp share one time.
    if (now_.empty()) now_ = conn_of(db_).scalar("SELECT datetime('now', 'localtime')").text();
    return now_;
}

TrackingPause::TrackingPause(DB& db) : db_(db) {
    if (!conn_of(db).in_transaction()) throw std::logic_error("the tracking pauses only inside a transaction");
    conn_of(db).execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '1')", {detail::kTrackingPauseKey});
}

TrackingPause::~TrackingPause() {
    if (ended_) return;
    try {
        end();
    } catch (...) {  // the caller's rollback removes the row as well
    }
}

void TrackingPause::end() {
    conn_of(db_).execute("DELETE FROM settings WHERE key = ?", {detail::kTrackingPauseKey});
    // Set only after the DELETE went through; if it throws, the destructor tries once more.
    ended_ = true;
}

}  // namespace talvo
