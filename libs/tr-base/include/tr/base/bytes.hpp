/*
 * Converts integers to and from byte sequences one byte at a time with shifts, so the result
 * depends neither on the host's byte order nor on pointer alignment. Reads go through the load
 * templates at a caller-given offset. ByteWriter grows a caller-owned vector and fills the new
 * tail through the store templates.
 */
#pragma once
// Little- and big-endian integer access for the wire formats.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace tr::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A view, not a copy: the characters must outlive it.
inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

template <class T>
inline T load_le(const std::uint8_t* p) {
  T v = 0;
  // The cast to T comes before the shift because a byte promoted to int could not be shifted by 32
  // or more for a 64-bit T. Bytes 34 12 give 0x34 | 0x1200 = 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}
template <class T>
inline T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}
template <class T>
inline void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

// These getters check no bounds: off plus the integer's size must not exceed b.size().
inline std::uint16_t get_u16le(ByteView b, std::size_t off) { return load_le<std::uint16_t>(b.data() + off); }
inline std::uint32_t get_u32le(ByteView b, std::size_t off) { return load_le<std::uint32_t>(b.data() + off); }
inline std::uint64_t get_u64le(ByteView b, std::size_t off) { return load_le<std::uint64_t>(b.data() + off); }
inline std::int32_t get_i32le(ByteView b, std::size_t off) { return static_cast<std::int32_t>(get_u32le(b, off)); }

// Appends integers and bytes to a growable buffer.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16le(std::uint16_t v) { put_le(v); }
  void u32le(std::uint32_t v) { put_le(v); }
  void u64le(std::uint64_t v) { put_le(v); }
  // Negative values go out as two's complement: -2 becomes FE FF FF FF.
  void i32le(std::int32_t v) { put_le(static_cast<std::uint32_t>(v)); }
  void u16be(std::uint16_t v) { put_be(v); }
  void u32be(std::uint32_t v) { put_be(v); }
  void u64be(std::uint64_t v) { put_be(v); }
  // b must not view the buffer being written, since insert may not take its range from the same
  // vector.
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { bytes(as_bytes(s)); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

 private:
  template <class T>
  void put_le(T v) {
    // Kept as an index because resize may move the storage; the pointer is taken only afterwards.
    std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_le(out_.data() + at, v);
  }
  template <class T>
  void put_be(T v) {
    std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_be(out_.data() + at, v);
  }
  // Must outlive the writer; bytes already in it stay in front of what is appended.
  Bytes& out_;
};

}  // namespace tr::base
