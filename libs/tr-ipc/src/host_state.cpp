/*
 * Holds the state shared between threads that admit connections and threads that speak for the
 * person here: a process-wide switch wrapped as a gate, consent questions waiting by id, and a
 * bounded queue of links. A question is inserted, its slot is waited on, and an answer or a
 * general refusal removes the entry and wakes the waiter. The map's lock is taken before a slot's
 * lock, never the other way round.
 */
#include "tr/ipc/host_state.hpp"

#include <utility>

namespace tr::ipc {

const std::shared_ptr<IncomingSwitch>& incoming_switch() {
  static const std::shared_ptr<IncomingSwitch> sw = std::make_shared<IncomingSwitch>();
  return sw;
}

// The predicate reads the switch when it is called, so a gate built earlier follows later changes.
std::shared_ptr<IncomingGate> incoming_switch_gate(std::shared_ptr<IncomingSwitch> sw) {
  return std::make_shared<engine::PredicateGate>([sw = std::move(sw)] { return sw->allowed(); }, kReasonIncomingOff);
}

// Only the two exact spellings admit; empty or unknown text is a refusal.
ConsentAnswer consent_answer_from_text(std::string_view text) {
  if (text == "acceptTrust") return ConsentAnswer::AcceptAndTrust;
  if (text == "accept") return ConsentAnswer::Accept;
  return ConsentAnswer::Refuse;
}

void ConsentSlot::deliver(ConsentAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    // The first answer stands, so a late one cannot turn a refusal into consent.
    if (answer_) return;
    answer_ = answer;
  }
  delivered_.notify_all();
}

std::optional<ConsentAnswer> ConsentSlot::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  delivered_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  return answer_;
}

std::shared_ptr<ConsentSlot> PendingConsents::insert(std::string id) {
  auto slot = std::make_shared<ConsentSlot>();
  std::lock_guard lock(mutex_);
  if (refusing_) {
    slot->deliver(ConsentAnswer::Refuse);
    return slot;
  }
  entries_[std::move(id)] = slot;
  return slot;
}

// Flag and entries change under one lock: a question arriving meanwhile is refused either here or
// in insert().
void PendingConsents::set_refusing(bool refusing) {
  std::lock_guard lock(mutex_);
  refusing_ = refusing;
  if (!refusing) return;
  // Delivering never blocks (see answer()).
  for (auto& [id, slot] : entries_) slot->deliver(ConsentAnswer::Refuse);
  entries_.clear();
}

std::shared_ptr<ConsentSlot> PendingConsents::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return nullptr;
  auto slot = std::move(it->second);
  entries_.erase(it);
  return slot;
}

bool PendingConsents::answer(std::string_view id, ConsentAnswer answer) {
  // Delivering never blocks, so it may happen under the map's lock: the
  // prompt cannot give up between the lookup and the delivery.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return false;
  it->second->deliver(answer);
  entries_.erase(it);
  return true;
}

std::size_t PendingConsents::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

const std::shared_ptr<PendingConsents>& pending_consents() {
  static const std::shared_ptr<PendingConsents> p = std::make_shared<PendingConsents>();
  return p;
}

void DeepLinkQueue::push(std::string url) {
  std::lock_guard lock(mutex_);
  // When full, the oldest link makes room.
  if (urls_.size() >= kLimit) urls_.pop_front();
  urls_.push_back(std::move(url));
}

std::vector<std::string> DeepLinkQueue::take_all() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(urls_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace tr::ipc
