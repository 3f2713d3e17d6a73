/*
 * Keeps a shared flag for each connect under way: true while it may go on, false once cancelled.
 * start() hands out the flag, cancel() and cancel_all() clear it, and finish() drops the entry. A
 * cancel that comes before its start is remembered and applied when that id starts.
 */
#include "tr/ipc/pending_connects.hpp"

#include <algorithm>

namespace tr::ipc {

PendingConnects::Flag PendingConnects::start(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  std::lock_guard lock(mutex_);
  if (closing_) flag->store(false, std::memory_order_release);
  if (!id.empty()) {
    // Each start uses up one early cancel, so a later connect with the same id can run.
    if (auto early = std::find(early_.begin(), early_.end(), id); early != early_.end()) {
      early_.erase(early);
      flag->store(false, std::memory_order_release);
    }
  }
  under_way_.emplace(id, flag);
  return flag;
}

void PendingConnects::finish(const std::string& id, const Flag& flag) {
  std::lock_guard lock(mutex_);
  auto [first, last] = under_way_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    // Connects may share an id, so the flag's identity picks the entry.
    if (it->second == flag) {
      under_way_.erase(it);
      return;
    }
  }
}

void PendingConnects::cancel(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mutex_);
  auto [first, last] = under_way_.equal_range(id);
  if (first == last) {
    early_.push_back(id);
    if (early_.size() > kEarlyCancelsKept) early_.pop_front();
    return;
  }
  for (auto it = first; it != last; ++it) it->second->store(false, std::memory_order_release);
}

void PendingConnects::cancel_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  for (auto& [id, flag] : under_way_) flag->store(false, std::memory_order_release);
}

}  // namespace tr::ipc
