#pragma once
// An unbounded queue between threads with any number of senders and one
// receiver. The receiver learns when every sender is gone (Closed), and a
// sender when the receiver is gone (send returns false), so a thread at
// either end can end on its own when its partner has.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tr::gamepad {

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      if (s_) {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
      }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the item is dropped) or this sender is empty.
    bool send(T item) {
      if (!s_) return false;
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(item));
      }
      s_->ready.notify_one();
      return true;
    }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        --s_->senders;
      }
      s_->ready.notify_all();
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<Shared> s_;
  };

  enum class Status { Item, Timeout, Closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->items.clear();
    }

    // An item already queued, without waiting; Closed when none is queued and no sender is left.
    Status try_recv(std::optional<T>& out) {
      std::lock_guard lock(s_->mutex);
      return take(out);
    }
    Status recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
      std::unique_lock lock(s_->mutex);
      s_->ready.wait_until(lock, deadline, [this] { return !s_->items.empty() || s_->senders == 0; });
      return take(out);
    }
    Status recv_for(std::chrono::steady_clock::duration wait, std::optional<T>& out) {
      return recv_until(std::chrono::steady_clock::now() + wait, out);
    }

   private:
    Status take(std::optional<T>& out) {
      if (!s_->items.empty()) {
        out.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
        return Status::Item;
      }
      return s_->senders == 0 ? Status::Closed : Status::Timeout;
    }
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace tr::gamepad
