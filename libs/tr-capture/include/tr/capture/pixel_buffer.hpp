#pragma once
// Pixel buffers: one picture in NV12 (bi-planar 4:2:0, video range) or BGRA,
// shared by reference between the capture source, the encoder and the
// tests. Buffers from a pool go back to it when the last reference drops.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::capture {

enum class PixelFormat { Nv12, Bgra };

class PixelBuffer {
 public:
  // Rows of each plane start at a multiple of this many bytes.
  static constexpr std::size_t kRowAlignment = 64;

  PixelBuffer(PixelFormat format, std::uint32_t width, std::uint32_t height);

  PixelFormat format() const { return format_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // NV12 has two planes (luma; interleaved Cb, Cr), BGRA one.
  int plane_count() const { return format_ == PixelFormat::Nv12 ? 2 : 1; }
  std::uint8_t* plane(int index) { return data_.data() + offset_[index]; }
  const std::uint8_t* plane(int index) const { return data_.data() + offset_[index]; }
  std::size_t bytes_per_row(int index) const { return stride_[index]; }
  std::uint32_t plane_rows(int index) const;
  std::size_t byte_size() const { return data_.size(); }

 private:
  PixelFormat format_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::size_t offset_[2] = {0, 0};
  std::size_t stride_[2] = {0, 0};
  std::vector<std::uint8_t> data_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Largest side a buffer may have; keeps a bad size from asking for gigabytes.
inline constexpr std::uint32_t kMaxPixelBufferSide = 16384;

// Status numbers of the pool, in the style of the platform's own.
inline constexpr int kPixelBufferInvalidArgument = -6661;
inline constexpr int kPixelBufferAllocationFailed = -6662;

// A recycling pool of same-sized NV12 buffers.
class PixelBufferPool {
 public:
  // Fails with a status number when the size is zero or too large.
  static tr::base::Result<std::shared_ptr<PixelBufferPool>, int> create(std::uint32_t width, std::uint32_t height);
  ~PixelBufferPool();

  // A free buffer, or a new one when all are in use.
  tr::base::Result<PixelBufferRef, int> take();

  std::size_t allocated() const;

 private:
  struct Shared {
    std::mutex mu;
    bool open = true;
    std::vector<std::unique_ptr<PixelBuffer>> free;
    std::size_t allocated = 0;
  };
  PixelBufferPool(std::uint32_t width, std::uint32_t height);

  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tr::capture
