#pragma once
// A growable circular byte buffer: bytes go in at the back and leave from the
// front without moving the rest.
//
// The receive side also parks bytes that arrived ahead of a gap at their own
// position past the readable end (write_at), and makes them readable once the
// gap is filled (grow), so reordered data is copied once and costs no heap
// beyond the ring itself.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "tr/base/bytes.hpp"

namespace tr::stream {

// Storage of rings that are gone or have grown, kept for the next ring of
// the same size. Each stream's rings grow from a few kilobytes and go with
// the stream; freed and allocated again, large blocks come back as fresh
// pages, every one first touched at a page fault's cost. Bounded in bytes;
// the most recently returned block of a size is handed out first, while it
// is still in cache.
class RingStore {
 public:
  explicit RingStore(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // A block of exactly `cap` bytes (a power of two), or nothing.
  std::unique_ptr<std::uint8_t[]> take(std::size_t cap) {
    std::lock_guard lock(mu_);
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].cap != cap) continue;
      std::unique_ptr<std::uint8_t[]> out = std::move(kept_[i].buf);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      bytes_ -= cap;
      return out;
    }
    return nullptr;
  }

  // Keeps a block of `cap` bytes when there is room, else frees it.
  void give(std::unique_ptr<std::uint8_t[]> buf, std::size_t cap) {
    if (!buf || cap > max_bytes_) return;
    std::lock_guard lock(mu_);
    // Older blocks make way: the newest are the likeliest to be in cache.
    while (!kept_.empty() && bytes_ + cap > max_bytes_) {
      bytes_ -= kept_.front().cap;
      kept_.erase(kept_.begin());
    }
    kept_.push_back(Kept{std::move(buf), cap});
    bytes_ += cap;
  }

  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  void clear() {
    std::vector<Kept> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(kept_);
      bytes_ = 0;
    }
  }

 private:
  struct Kept {
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t cap = 0;
  };
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::vector<Kept> kept_;
  std::size_t bytes_ = 0;
};

class ByteRing {
 public:
  ByteRing() = default;
  // Storage comes from and goes back to `store` (which may be null).
  explicit ByteRing(std::shared_ptr<RingStore> store) : store_(std::move(store)) {}
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;
  ~ByteRing() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of storage held; the memory a stream costs.
  std::size_t capacity() const { return cap_; }

  void append(tr::base::ByteView bytes) {
    write_at(size_, bytes);
    size_ += bytes.size();
  }

  // Stores bytes `from` bytes after the front without making them readable;
  // the caller keeps from >= size().
  void write_at(std::size_t from, tr::base::ByteView bytes) {
    if (bytes.empty()) return;
    reserve(from + bytes.size());
    std::size_t at = (head_ + from) & (cap_ - 1);
    std::size_t first = std::min(bytes.size(), cap_ - at);
    std::memcpy(buf_.get() + at, bytes.data(), first);
    std::memcpy(buf_.get(), bytes.data() + first, bytes.size() - first);
    extent_ = std::max(extent_, from + bytes.size());
  }

  // Makes the next n stored bytes readable; they were stored by write_at.
  void grow(std::size_t n) {
    reserve(size_ + n);
    size_ += n;
    extent_ = std::max(extent_, size_);
  }

  // Copies n bytes starting `from` bytes after the front; the caller keeps
  // from + n within size().
  void copy_out(std::size_t from, std::uint8_t* dst, std::size_t n) const {
    if (n == 0) return;
    std::size_t at = (head_ + from) & (cap_ - 1);
    std::size_t first = std::min(n, cap_ - at);
    std::memcpy(dst, buf_.get() + at, first);
    std::memcpy(dst + first, buf_.get(), n - first);
  }

  // Appends n bytes starting `from` bytes after the front to `out`; the
  // caller keeps from + n within size(). Unlike resizing and copying, the
  // new room is not zeroed first.
  void append_to(std::size_t from, std::size_t n, tr::base::Bytes& out) const {
    if (n == 0) return;
    std::size_t at = (head_ + from) & (cap_ - 1);
    std::size_t first = std::min(n, cap_ - at);
    out.insert(out.end(), buf_.get() + at, buf_.get() + at + first);
    out.insert(out.end(), buf_.get(), buf_.get() + (n - first));
  }

  void drop_front(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    extent_ -= n;
    head_ = extent_ == 0 ? 0 : (head_ + n) & (cap_ - 1);
  }

  std::size_t pop_front(std::span<std::uint8_t> dst) {
    std::size_t n = std::min(dst.size(), size_);
    copy_out(0, dst.data(), n);
    drop_front(n);
    return n;
  }

  // Moves the stored bytes into storage of about `want` bytes (at least
  // what they need) when the ring holds four times that or more. The front
  // wraps round the whole storage, so a ring touches all of it however few
  // bytes it holds: room kept from a busier moment only costs cache. The
  // margin keeps a ring whose want moves a little from shrinking and
  // growing by turns.
  void shrink_to(std::size_t want) {
    const std::size_t cap = std::bit_ceil(std::max({want, extent_, std::size_t{4096}}));
    if (cap * 4 > cap_) return;
    replace_storage(cap);
  }

  void clear() {
    release();
    cap_ = 0;
    head_ = 0;
    size_ = 0;
    extent_ = 0;
  }

 private:
  void reserve(std::size_t need) {
    if (need <= cap_) return;
    std::size_t cap = std::max<std::size_t>(cap_, 4096);
    while (cap < need) cap *= 2;
    replace_storage(cap);
  }

  // Moves the stored bytes to storage of `cap` bytes, from the front.
  void replace_storage(std::size_t cap) {
    std::unique_ptr<std::uint8_t[]> fresh = store_ ? store_->take(cap) : nullptr;
    // Left uninitialised: every byte is written before it is read, and
    // zeroing megabytes for each stream cost more than the stream's copies.
    if (!fresh) fresh.reset(new std::uint8_t[cap]);
    copy_out(0, fresh.get(), extent_);
    release();
    buf_ = std::move(fresh);
    cap_ = cap;
    head_ = 0;
  }

  void release() {
    if (store_) store_->give(std::move(buf_), cap_);
    buf_.reset();
  }

  std::shared_ptr<RingStore> store_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;    // readable bytes
  std::size_t extent_ = 0;  // stored bytes, readable or parked, from the front
};

}  // namespace tr::stream
