#pragma once
// Bounded multi-producer multi-consumer channels between a link's receive
// thread and the session threads that consume what it receives.
//
// Each end counts its clones: when every receiver is gone a send answers
// Closed (the consumer has left), and when every sender is gone a receiver
// drains what is queued and then reports the channel disconnected.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tr::link {

enum class PushResult : std::uint8_t { Accepted, Full, Closed };

// Wakes one thread that consumes several channels: each channel it is set on
// rings it whenever something is queued, so the consumer waits on the bell
// instead of on one channel while polling the others. A ring before the wait
// is kept, so none is lost between looking at the channels and waiting.
class Doorbell {
 public:
  void ring() {
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
    }
    cv_.notify_one();
  }
  // Waits at most `timeout` for a ring (or returns at once for one already
  // made); true when rung. Clears the ring.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return rung_; });
    return std::exchange(rung_, false);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool rung_ = false;
};

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Rung after each push; set by the receiving side.
  std::shared_ptr<Doorbell> bell;
};

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  ChannelSender(const ChannelSender& other) : core_(other.core_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  bool valid() const { return core_ != nullptr; }

  // Items queued and not yet taken.
  std::size_t queued() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  // Queues without waiting.
  PushResult try_push(T item) {
    if (!core_) return PushResult::Closed;
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receivers == 0) return PushResult::Closed;
      if (core_->items.size() >= core_->capacity) return PushResult::Full;
      core_->items.push_back(std::move(item));
      bell = core_->bell;
    }
    core_->readable.notify_one();
    if (bell) bell->ring();
    return PushResult::Accepted;
  }

  // Queues without waiting; a full channel gives up its oldest item instead.
  PushResult push_evict_oldest(T item) {
    if (!core_) return PushResult::Closed;
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receivers == 0) return PushResult::Closed;
      if (core_->capacity == 0) return PushResult::Full;
      if (core_->items.size() >= core_->capacity) core_->items.pop_front();
      core_->items.push_back(std::move(item));
      bell = core_->bell;
    }
    core_->readable.notify_one();
    if (bell) bell->ring();
    return PushResult::Accepted;
  }

  // Queues every item of `items` (moved from, in order) under one hold of the
  // lock and wakes one receiver once: the receive thread hands over a whole
  // batch this way. Items that find the channel full are dropped, or with
  // `evict_oldest` push out the oldest queued ones. Returns how many were
  // dropped (new items refused) and evicted (old items pushed out); Closed
  // (nothing queued) when every receiver has gone.
  struct Pushed {
    PushResult result = PushResult::Accepted;
    std::size_t dropped = 0;
    std::size_t evicted = 0;
  };
  Pushed push_all(std::vector<T>& items, bool evict_oldest) {
    Pushed out;
    if (items.empty()) return out;
    if (!core_) return Pushed{PushResult::Closed, 0};
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receivers == 0) return Pushed{PushResult::Closed, 0};
      bell = core_->bell;
      for (auto& item : items) {
        if (core_->items.size() >= core_->capacity) {
          if (!evict_oldest || core_->capacity == 0) {
            ++out.dropped;
            continue;
          }
          core_->items.pop_front();
          ++out.evicted;
        }
        core_->items.push_back(std::move(item));
      }
    }
    core_->readable.notify_one();
    if (bell) bell->ring();
    return out;
  }

  // Queues every item of `items` (moved from, in order) under one hold of the
  // lock, waiting for room until `deadline`; items still without room then
  // are dropped and counted. Closed when every receiver has gone (items from
  // there on are not queued and not counted).
  template <class Clock, class Duration>
  Pushed push_all_wait(std::vector<T>& items, std::chrono::time_point<Clock, Duration> deadline) {
    Pushed out;
    if (items.empty()) return out;
    if (!core_) return Pushed{PushResult::Closed, 0, 0};
    std::size_t queued = 0;
    std::shared_ptr<Doorbell> bell;
    {
      std::unique_lock lock(core_->mutex);
      bell = core_->bell;
      for (auto& item : items) {
        if (core_->items.size() >= core_->capacity && core_->receivers > 0) {
          // Whoever drains may be waiting for what is already queued.
          if (queued > 0) {
            core_->readable.notify_all();
            if (bell) bell->ring();
          }
          queued = 0;
          core_->writable.wait_until(lock, deadline,
                                     [&] { return core_->receivers == 0 || core_->items.size() < core_->capacity; });
        }
        if (core_->receivers == 0) {
          out.result = PushResult::Closed;
          break;
        }
        if (core_->items.size() >= core_->capacity) {
          ++out.dropped;
          continue;
        }
        core_->items.push_back(std::move(item));
        ++queued;
      }
    }
    core_->readable.notify_all();
    if (bell) bell->ring();
    return out;
  }

  // Waits for room at most `timeout`; Full when none came.
  template <class Rep, class Period>
  PushResult push_wait(T item, std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return PushResult::Closed;
    std::shared_ptr<Doorbell> bell;
    {
      std::unique_lock lock(core_->mutex);
      bool room = core_->writable.wait_for(
          lock, timeout, [&] { return core_->receivers == 0 || core_->items.size() < core_->capacity; });
      if (core_->receivers == 0) return PushResult::Closed;
      if (!room) return PushResult::Full;
      core_->items.push_back(std::move(item));
      bell = core_->bell;
    }
    core_->readable.notify_one();
    if (bell) bell->ring();
    return PushResult::Accepted;
  }

  // False once every receiver is gone.
  bool has_receivers() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receivers > 0;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->readable.notify_all();
    core_.reset();
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  ChannelReceiver(const ChannelReceiver& other) : core_(other.core_) { attach(); }
  ChannelReceiver(ChannelReceiver&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelReceiver() { reset(); }

  bool valid() const { return core_ != nullptr; }

  // Every push from now on also rings `bell` (nullptr: none).
  void set_doorbell(std::shared_ptr<Doorbell> bell) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->bell = std::move(bell);
  }

  // Takes the oldest item without waiting.
  std::optional<T> try_pop() {
    if (!core_) return std::nullopt;
    std::optional<T> out;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->items.empty()) return std::nullopt;
      out.emplace(std::move(core_->items.front()));
      core_->items.pop_front();
    }
    core_->writable.notify_one();
    return out;
  }

  // Waits at most `timeout` for an item; nothing on time-out or when every
  // sender has gone and the queue is empty.
  template <class Rep, class Period>
  std::optional<T> pop_wait(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::optional<T> out;
    {
      std::unique_lock lock(core_->mutex);
      core_->readable.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
      if (core_->items.empty()) return std::nullopt;
      out.emplace(std::move(core_->items.front()));
      core_->items.pop_front();
    }
    core_->writable.notify_one();
    return out;
  }

  // Moves up to `max` items into `out` without waiting; returns how many.
  std::size_t try_pop_batch(std::vector<T>& out, std::size_t max) {
    if (!core_ || max == 0) return 0;
    std::size_t n = 0;
    {
      std::lock_guard lock(core_->mutex);
      n = move_out_locked(out, max);
    }
    if (n > 0) core_->writable.notify_all();
    return n;
  }

  // Waits at most `timeout` for the first item, then moves up to `max` items
  // into `out` under one hold of the lock; returns how many it moved.
  template <class Rep, class Period>
  std::size_t pop_batch_wait(std::vector<T>& out, std::size_t max, std::chrono::duration<Rep, Period> timeout) {
    if (!core_ || max == 0) return 0;
    std::size_t n = 0;
    {
      std::unique_lock lock(core_->mutex);
      core_->readable.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
      n = move_out_locked(out, max);
    }
    if (n > 0) core_->writable.notify_all();
    return n;
  }

  // Every sender has gone and nothing is left to take.
  bool disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0 && core_->items.empty();
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->receivers == 0) core_->items.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

 private:
  // Moves up to `max` queued items into `out`; the caller holds the lock.
  std::size_t move_out_locked(std::vector<T>& out, std::size_t max) {
    std::size_t n = 0;
    for (; n < max && !core_->items.empty(); ++n) {
      out.push_back(std::move(core_->items.front()));
      core_->items.pop_front();
    }
    return n;
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<ChannelCore<T>>(capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace tr::link
