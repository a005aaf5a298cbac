/*
 * Keeps changes in a deque, newest at the back: push drops from the front beyond LIMIT, so the
 * 31st entry removes the first.
 */
#include "talvo/rules/records.h"
#include "talvo/ui/schedule_undo.h"

namespace talvo::ui {

void UndoStack::push(std::string label, Snapshot snapshot) {
    entries_.push_back({std::move(label), std::move(snapshot)});
    while (entries_.size() > LIMIT) entries_.pop_front();
}

std::optional<UndoEntry> UndoStack::pop() {
    if (entries_.empty()) return std::nullopt;
    UndoEntry e = std::move(entries_.back());
    entries_.pop_back();
    return e;
}

// Points into the deque; popping that entry leaves it dangling.
const UndoEntry* UndoStack::newest() const { return entries_.empty() ? nullptr : &entries_.back(); }

}  // namespace talvo::ui
