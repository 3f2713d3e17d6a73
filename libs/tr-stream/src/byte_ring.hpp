#pragma once
// A growable circular byte buffer: bytes go in at the back and leave from the
// front without moving the rest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tr/base/bytes.hpp"

namespace tr::stream {

class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(tr::base::ByteView bytes) {
    if (bytes.empty()) return;
    reserve(size_ + bytes.size());
    std::size_t cap = buf_.size();
    std::size_t tail = (head_ + size_) & (cap - 1);
    std::size_t first = std::min(bytes.size(), cap - tail);
    std::memcpy(buf_.data() + tail, bytes.data(), first);
    std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
  }

  // Copies n bytes starting `from` bytes after the front; the caller keeps
  // from + n within size().
  void copy_out(std::size_t from, std::uint8_t* dst, std::size_t n) const {
    if (n == 0) return;
    std::size_t cap = buf_.size();
    std::size_t at = (head_ + from) & (cap - 1);
    std::size_t first = std::min(n, cap - at);
    std::memcpy(dst, buf_.data() + at, first);
    std::memcpy(dst + first, buf_.data(), n - first);
  }

  void drop_front(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & (buf_.size() - 1);
  }

  std::size_t pop_front(std::span<std::uint8_t> dst) {
    std::size_t n = std::min(dst.size(), size_);
    copy_out(0, dst.data(), n);
    drop_front(n);
    return n;
  }

  void clear() {
    buf_.clear();
    buf_.shrink_to_fit();
    head_ = 0;
    size_ = 0;
  }

 private:
  void reserve(std::size_t need) {
    if (need <= buf_.size()) return;
    std::size_t cap = std::max<std::size_t>(buf_.size(), 4096);
    while (cap < need) cap *= 2;
    std::vector<std::uint8_t> grown(cap);
    copy_out(0, grown.data(), size_);
    buf_.swap(grown);
    head_ = 0;
  }

  std::vector<std::uint8_t> buf_;  // power-of-two capacity
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tr::stream
