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
#include "tr/base/clock.hpp"

namespace tr::stream {

struct RingBlock {
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t cap = 0;
};

// Ring storage of tables that are gone, kept a short while for the tables
// that follow (a reconnect, the next transfer's connection): without it
// every new table's rings are fresh pages, each first touched at a page
// fault's cost. Bounded in bytes, and a block not taken within a second is
// freed at the next use.
class SpareRingBlocks {
 public:
  static SpareRingBlocks& get() {
    // Never destroyed: a table held by a static may go after it at exit.
    static SpareRingBlocks* const spares = new SpareRingBlocks;
    return *spares;
  }
  static constexpr std::size_t kMaxBytes = 32u << 20;
  static constexpr std::uint64_t kMaxAgeUs = 1'000'000;

  // The smallest block of at least `cap` bytes, or an empty one.
  RingBlock take(std::size_t cap) {
    std::lock_guard lock(mu_);
    age_out_locked();
    std::size_t pick = kept_.size();
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].block.cap < cap || (pick < kept_.size() && kept_[i].block.cap >= kept_[pick].block.cap)) continue;
      pick = i;
    }
    if (pick == kept_.size()) return {};
    RingBlock out = std::move(kept_[pick].block);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(pick));
    bytes_ -= out.cap;
    return out;
  }

  void give(std::vector<RingBlock>& blocks) {
    std::lock_guard lock(mu_);
    age_out_locked();
    const std::uint64_t now = tr::base::monotonic_us();
    for (RingBlock& b : blocks) {
      if (!b.buf || b.cap > kMaxBytes) continue;
      while (!kept_.empty() && bytes_ + b.cap > kMaxBytes) {
        bytes_ -= kept_.front().block.cap;
        kept_.erase(kept_.begin());
      }
      bytes_ += b.cap;
      kept_.push_back(Kept{std::move(b), now});
    }
    blocks.clear();
  }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // Frees what has waited too long; the tables' ticks call it, so that spare
  // storage does not outlast its second while any table is about.
  void age_out() {
    std::lock_guard lock(mu_);
    age_out_locked();
  }

 private:
  struct Kept {
    RingBlock block;
    std::uint64_t since = 0;
  };
  void age_out_locked() {
    const std::uint64_t now = tr::base::monotonic_us();
    std::size_t old = 0;
    while (old < kept_.size() && now - kept_[old].since >= kMaxAgeUs) bytes_ -= kept_[old++].block.cap;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(old));
  }

  std::mutex mu_;
  std::vector<Kept> kept_;  // oldest first
  std::size_t bytes_ = 0;
};

// Storage of rings that are gone or have grown, kept for the next rings.
// Each stream's rings grow from a few kilobytes and go with the stream;
// freed and allocated again, large blocks come back as fresh pages, every
// one first touched at a page fault's cost. Bounded in bytes: at least
// `max_bytes`, and up to `most_bytes` as long as the rings held that much at
// once since the last clear, so that streams following as many others find
// storage again rather than fresh pages. A ring asking for room gets the
// smallest kept block that holds it (the most recently returned of that
// size, likeliest in cache), and grows within it before it asks again.
class RingStore {
 public:
  explicit RingStore(std::size_t max_bytes, std::size_t most_bytes = 0, bool shared_spares = false)
      : max_bytes_(max_bytes), most_bytes_(std::max(max_bytes, most_bytes)), shared_spares_(shared_spares) {}
  // With `shared_spares`, what it keeps goes to SpareRingBlocks, where it
  // also looks when it has no block that fits.
  ~RingStore() {
    if (shared_spares_) SpareRingBlocks::get().give(kept_);
  }
  RingStore(const RingStore&) = delete;
  RingStore& operator=(const RingStore&) = delete;

  using Block = RingBlock;

  // The smallest kept block of at least `cap` bytes, or an empty one; the
  // caller then allocates one and says so with `allocated`.
  Block take(std::size_t cap) {
    std::lock_guard lock(mu_);
    std::size_t pick = kept_.size();
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].cap < cap || (pick < kept_.size() && kept_[i].cap >= kept_[pick].cap)) continue;
      pick = i;
      if (kept_[i].cap == cap) break;
    }
    if (pick == kept_.size()) {
      if (!shared_spares_) return {};
      Block spare = SpareRingBlocks::get().take(cap);
      if (spare.buf) note_in_use_locked(spare.cap);
      return spare;
    }
    Block out = std::move(kept_[pick]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(pick));
    bytes_ -= out.cap;
    note_in_use_locked(out.cap);
    return out;
  }

  // A block of `cap` bytes a ring allocated itself (it comes back by give).
  void allocated(std::size_t cap) {
    std::lock_guard lock(mu_);
    note_in_use_locked(cap);
  }

  // Keeps a block of `cap` bytes when there is room, else frees it.
  void give(std::unique_ptr<std::uint8_t[]> buf, std::size_t cap) {
    if (!buf) return;
    std::lock_guard lock(mu_);
    in_use_ -= std::min(in_use_, cap);
    const std::size_t limit = std::clamp(peak_in_use_, max_bytes_, most_bytes_);
    if (cap > limit) return;
    // Older blocks make way: the newest are the likeliest to be in cache.
    while (!kept_.empty() && bytes_ + cap > limit) {
      bytes_ -= kept_.front().cap;
      kept_.erase(kept_.begin());
    }
    kept_.push_back(Block{std::move(buf), cap});
    bytes_ += cap;
  }

  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  void clear() {
    std::vector<Block> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(kept_);
      bytes_ = 0;
      peak_in_use_ = in_use_;
    }
  }

 private:
  void note_in_use_locked(std::size_t cap) {
    in_use_ += cap;
    peak_in_use_ = std::max(peak_in_use_, in_use_);
  }

  const std::size_t max_bytes_;
  const std::size_t most_bytes_;
  const bool shared_spares_;
  mutable std::mutex mu_;
  std::vector<Block> kept_;
  std::size_t bytes_ = 0;
  // Bytes of blocks the rings hold now, and the most they held at once.
  std::size_t in_use_ = 0;
  std::size_t peak_in_use_ = 0;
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
  // Nothing stored, readable or parked.
  bool bare() const { return extent_ == 0; }
  // Bytes of storage the ring works in (its bytes wrap round them).
  std::size_t capacity() const { return cap_; }
  // Bytes of storage held, at least capacity(): the memory a ring costs.
  std::size_t held() const { return block_; }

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

  // Works in storage of about `want` bytes (at least what the stored bytes
  // need) when it works in four times that or more. The front wraps round
  // the whole room a ring works in, so a ring touches all of it however few
  // bytes it holds: room kept from a busier moment only costs cache. The
  // bytes move to the start of the storage the ring holds, which it keeps
  // to grow in again. The margin keeps a ring whose want moves a little from
  // shrinking and growing by turns.
  void shrink_to(std::size_t want) {
    const std::size_t cap = std::bit_ceil(std::max({want, extent_, std::size_t{4096}}));
    if (cap * 4 > cap_) return;
    std::uint8_t* b = buf_.get();
    if (head_ + extent_ <= cap_) {
      std::memmove(b, b + head_, extent_);
    } else {
      // [head, cap) then [0, wrapped): the second part moves up behind
      // where the first will go, then the first to the start. With at most a
      // quarter of the room stored, the head lies beyond both.
      const std::size_t first = cap_ - head_;
      const std::size_t wrapped = extent_ - first;
      std::memmove(b + first, b, wrapped);
      std::memcpy(b, b + head_, first);
    }
    cap_ = cap;
    head_ = 0;
  }

  void clear() {
    release();
    cap_ = 0;
    block_ = 0;
    head_ = 0;
    size_ = 0;
    extent_ = 0;
  }

 private:
  void reserve(std::size_t need) {
    if (need <= cap_) return;
    std::size_t cap = std::max<std::size_t>(cap_, 4096);
    while (cap < need) cap *= 2;
    if (cap <= block_) {
      // Room enough in the storage held: the part wrapped round to the
      // start moves to just past the old end, where it follows on.
      if (head_ + extent_ > cap_) std::memcpy(buf_.get() + cap_, buf_.get(), head_ + extent_ - cap_);
      cap_ = cap;
      return;
    }
    RingStore::Block fresh = store_ ? store_->take(cap) : RingStore::Block{};
    // Left uninitialised: every byte is written before it is read, and
    // zeroing megabytes for each stream cost more than the stream's copies.
    if (!fresh.buf) {
      fresh.buf.reset(new std::uint8_t[cap]);
      fresh.cap = cap;
      if (store_) store_->allocated(cap);
    }
    copy_out(0, fresh.buf.get(), extent_);
    release();
    buf_ = std::move(fresh.buf);
    block_ = fresh.cap;
    cap_ = cap;
    head_ = 0;
  }

  void release() {
    if (store_) store_->give(std::move(buf_), block_);
    buf_.reset();
  }

  std::shared_ptr<RingStore> store_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t block_ = 0;  // bytes of buf_
  std::size_t cap_ = 0;    // bytes worked in: a power of two at most block_, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;    // readable bytes
  std::size_t extent_ = 0;  // stored bytes, readable or parked, from the front
};

}  // namespace tr::stream
