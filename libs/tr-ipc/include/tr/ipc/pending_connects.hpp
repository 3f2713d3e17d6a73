#pragma once
// The `connect` calls under way, each with the flag that cancels it. The page
// names a connect by the "connectId" of its request and cancels it with
// `end_session` of that id (it has no session id yet); the connect then gives
// up at its next wait. A cancel that comes before its connect has started
// (both wait for a worker) is kept, the last few only, so that the connect
// gives up as soon as it starts.

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tr::ipc {

class PendingConnects {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  static constexpr std::size_t kEarlyCancelsKept = 16;

  // A connect starts under `id` (empty: one that cannot be cancelled by
  // name). Its flag is false at once when it was cancelled early or the
  // dispatcher is closing.
  Flag start(const std::string& id);
  void finish(const std::string& id, const Flag& flag);
  // Cancels the connects under way with this id; an id of none is kept as an
  // early cancel.
  void cancel(const std::string& id);
  // Every connect under way or still to start gives up.
  void cancel_all();

 private:
  std::mutex mutex_;
  std::multimap<std::string, Flag> under_way_;
  std::deque<std::string> early_;
  bool closing_ = false;
};

// Ends the connect's registration however its call ends.
class ConnectUnderWay {
 public:
  ConnectUnderWay(PendingConnects& connects, std::string id)
      : connects_(connects), id_(std::move(id)), flag_(connects_.start(id_)) {}
  ~ConnectUnderWay() { connects_.finish(id_, flag_); }
  ConnectUnderWay(const ConnectUnderWay&) = delete;
  ConnectUnderWay& operator=(const ConnectUnderWay&) = delete;
  const PendingConnects::Flag& flag() const { return flag_; }

 private:
  PendingConnects& connects_;
  std::string id_;
  PendingConnects::Flag flag_;
};

}  // namespace tr::ipc
