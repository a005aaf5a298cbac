#pragma once
// How written records and plan rows are tracked for the sync, and the pause that lets the sync
// write what it received without marking it.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "talvo/store/db.h"

namespace talvo {

class TrackingPause;

namespace detail {
// The setting whose presence pauses the triggers.
inline constexpr std::string_view kTrackingPauseKey = "sync_applying";
}  // namespace detail

// The office's own change: a fresh uid (for a new row), the local time, marked to be sent.
struct OfficeChange {};

// A change the web service sent: its uid (for a new row; a stored row keeps its own) and time are
// kept and the row is not marked. Only a
// TrackingPause hands these out, so that nothing writes them while the triggers would mark the row.
class ReceivedChange {
public:
    std::string_view uid() const { return uid_; }
    std::string_view updated_at() const { return updated_at_; }

private:
    friend class TrackingPause;
    ReceivedChange(std::string_view uid, std::string_view updated_at) : uid_(uid), updated_at_(updated_at) {}
    std::string_view uid_, updated_at_;
};

// What a writer does about the change tracking of the rows it writes.
using WritePolicy = std::variant<OfficeChange, ReceivedChange>;

// What a writer's office changes carry, written at once to spare the triggers a second write:
// fresh uids, `expected` of them drawn at once in ascending order (rows then append to the uid
// index instead of landing at random pages of it), and SQLite's local time, the triggers' clock.
class OfficeStamp {
public:
    OfficeStamp(DB& db, std::size_t expected) : db_(db), uids_(expected) {}
    Uid next_uid() { return next_ < uids_.size() ? uids_[next_++] : FreshUids(1)[0]; }
    std::string_view now();

private:
    DB& db_;
    FreshUids uids_;
    std::size_t next_ = 0;
    std::string now_;
};

// Pauses the change-tracking triggers for this connection's open transaction: the guard row the
// triggers look for is written here and removed again before the caller commits, so no other
// connection ever sees it and the windows' writes stay tracked meanwhile.
class TrackingPause {
public:
    // Refuses (std::logic_error) outside a transaction: the guard row would be seen by everyone.
    explicit TrackingPause(DB& db);
    TrackingPause(const TrackingPause&) = delete;
    TrackingPause& operator=(const TrackingPause&) = delete;
    // Ends the pause if end() did not; an error then is left to the transaction's rollback.
    ~TrackingPause();
    // Removes the guard row; call before committing.
    void end();

    ReceivedChange received(std::string_view uid, std::string_view updated_at) const { return {uid, updated_at}; }

private:
    DB& db_;
    bool ended_ = false;
};

}  // namespace talvo
