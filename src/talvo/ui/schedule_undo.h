#pragma once
// The schedule editor's undo stack: the latest changes, each with the snapshot of
// the records as they were before it.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "talvo/rules/records.h"

namespace talvo::ui {

struct UndoEntry {
    std::string label;  // 予定の追加, 予定の変更 or 予定の削除
    Snapshot snapshot;
};

class UndoStack {
public:
    static constexpr std::size_t LIMIT = 30;

    // Appends; the oldest entries go once more than LIMIT are held.
    void push(std::string label, Snapshot snapshot);
    // Takes the newest entry off; none when empty.
    std::optional<UndoEntry> pop();
    // The newest entry, or nullptr.
    const UndoEntry* newest() const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::deque<UndoEntry> entries_;  // newest last
};

}  // namespace talvo::ui
