#include "talvo/store/tracking.h"

#include <stdexcept>

#include "talvo/store/db.h"

namespace talvo {

std::string_view OfficeStamp::now() {
    if (now_.empty()) now_ = db_.conn.scalar("SELECT datetime('now', 'localtime')").text();
    return now_;
}

TrackingPause::TrackingPause(DB& db) : db_(db) {
    if (!db.conn.in_transaction()) throw std::logic_error("the tracking pauses only inside a transaction");
    db.conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '1')", {detail::kTrackingPauseKey});
}

TrackingPause::~TrackingPause() {
    if (ended_) return;
    try {
        end();
    } catch (...) {  // the caller's rollback removes the row as well
    }
}

void TrackingPause::end() {
    db_.conn.execute("DELETE FROM settings WHERE key = ?", {detail::kTrackingPauseKey});
    ended_ = true;
}

}  // namespace talvo
