#pragma once
// The segments a stream has in flight, ordered by offset.
//
// A stream only ever adds a segment above every other (at its next send
// offset) and only removes them from the lowest up (as the cumulative offset
// passes them), so a ring of entries sorted by offset does what an ordered
// map would, without a heap node per segment: the writer that sends and the
// feeder that takes the acks no longer pass allocations between threads.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tr::stream {

template <typename Segment>
class SegmentRing {
 public:
  struct Entry {
    std::uint64_t first = 0;  // start offset
    Segment second{};
  };

  template <typename Ring, typename Value>
  class Iter {
   public:
    Iter(Ring* ring, std::size_t index) : ring_(ring), index_(index) {}
    Value& operator*() const { return ring_->slot(index_); }
    Value* operator->() const { return &ring_->slot(index_); }
    Iter& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iter& other) const { return index_ == other.index_; }
    bool operator!=(const Iter& other) const { return index_ != other.index_; }
    std::size_t index() const { return index_; }

   private:
    Ring* ring_;
    std::size_t index_;
  };
  using iterator = Iter<SegmentRing, Entry>;
  using const_iterator = Iter<const SegmentRing, const Entry>;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // Adds a segment above every one held; false (nothing added) otherwise.
  bool emplace(std::uint64_t offset, const Segment& segment) {
    if (size_ > 0 && offset <= slot(size_ - 1).first) return false;
    if (size_ == cap_) grow();
    slot(size_) = Entry{offset, segment};
    ++size_;
    return true;
  }

  // Removes the lowest segment (segments leave from the lowest up).
  void pop_front() {
    if (size_ == 0) return;
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    ++popped_;
  }

  // A segment's place in the order of every segment ever added: it stays
  // the same while others come and go, so it can be kept and found again
  // in constant time.
  std::uint64_t seq(const_iterator it) const { return popped_ + it.index(); }
  std::uint64_t seq(iterator it) const { return popped_ + it.index(); }
  // The segment at a kept place (begin when it has left, end when past).
  iterator at_seq(std::uint64_t seq) {
    if (seq <= popped_) return begin();
    return iterator(this, static_cast<std::size_t>(std::min<std::uint64_t>(seq - popped_, size_)));
  }

  // The first segment starting at or above `offset`.
  iterator lower_bound(std::uint64_t offset) {
    std::size_t lo = 0, hi = size_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (slot(mid).first < offset)
        lo = mid + 1;
      else
        hi = mid;
    }
    return iterator(this, lo);
  }

  Segment& at(std::uint64_t offset) {
    iterator it = lower_bound(offset);
    if (it == end() || it->first != offset) throw std::out_of_range("no segment at this offset");
    return it->second;
  }
  const Segment& at(std::uint64_t offset) const { return const_cast<SegmentRing*>(this)->at(offset); }

 private:
  Entry& slot(std::size_t i) { return buf_[(head_ + i) & (cap_ - 1)]; }
  const Entry& slot(std::size_t i) const { return buf_[(head_ + i) & (cap_ - 1)]; }

  void grow() {
    const std::size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    std::unique_ptr<Entry[]> grown(new Entry[cap]);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = slot(i);
    buf_ = std::move(grown);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<Entry[]> buf_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t popped_ = 0;  // segments removed so far
};

}  // namespace tr::stream
