/*
 * Lays out BGRA and NV12 pictures in one block of memory and recycles NV12 buffers through a pool.
 * take() hands out a handle whose deleter returns the buffer to the free list. Pool and handles
 * share ownership of that list and its mutex, so a handle may be released after the pool is gone.
 */
#include "tr/capture/pixel_buffer.hpp"

#include <new>

namespace tr::capture {
namespace {
// Rounds up to a multiple of kRowAlignment; an exact multiple stays as it is.
std::size_t aligned(std::size_t n) {
  return (n + PixelBuffer::kRowAlignment - 1) / PixelBuffer::kRowAlignment * PixelBuffer::kRowAlignment;
}
}  // namespace

PixelBuffer::PixelBuffer(PixelFormat format, std::uint32_t width, std::uint32_t height)
    : format_(format), width_(width), height_(height) {
  if (format == PixelFormat::Bgra) {
    stride_[0] = aligned(std::size_t{width} * 4);
    data_.resize(stride_[0] * height);
    return;
  }
  // Odd sizes round the chroma plane up so that every luma pixel has a sample.
  stride_[0] = aligned(width);
  // A 5x3 picture gets 3 pairs, or 6 bytes before alignment, in each of 2 chroma rows.
  stride_[1] = aligned(std::size_t{(width + 1) / 2} * 2);
  offset_[1] = stride_[0] * height;
  data_.resize(offset_[1] + stride_[1] * ((height + 1) / 2));
}

std::uint32_t PixelBuffer::plane_rows(int index) const { return index == 0 ? height_ : (height_ + 1) / 2; }

tr::base::Result<std::shared_ptr<PixelBufferPool>, int> PixelBufferPool::create(std::uint32_t width,
                                                                                std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxPixelBufferSide || height > kMaxPixelBufferSide) {
    return tr::base::Err{kPixelBufferInvalidArgument};
  }
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height));
}

PixelBufferPool::PixelBufferPool(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), shared_(std::make_shared<Shared>()) {}

PixelBufferPool::~PixelBufferPool() {
  // Buffers still held by frames outlive the pool and are freed on release.
  std::lock_guard lock(shared_->mu);
  // Tells later deleters to free their buffer instead of putting it back on the list.
  shared_->open = false;
  shared_->free.clear();
}

// A reused buffer still holds its previous picture, so the caller must overwrite it. A new one is
// allocated outside the lock, and only when the list is empty.
tr::base::Result<PixelBufferRef, int> PixelBufferPool::take() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->free.empty()) {
      buffer = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
  }
  if (!buffer) {
    try {
      buffer = std::make_unique<PixelBuffer>(PixelFormat::Nv12, width_, height_);
    } catch (const std::bad_alloc&) {
      return tr::base::Err{kPixelBufferAllocationFailed};
    }
    std::lock_guard lock(shared_->mu);
    // Counts buffers created, not those in use; reuse leaves it unchanged.
    ++shared_->allocated;
  }
  std::shared_ptr<Shared> shared = shared_;
  return PixelBufferRef(buffer.release(), [shared](PixelBuffer* b) {
    // Declared before the lock, so once the pool is closed the memory is freed after the mutex is
    // released.
    std::unique_ptr<PixelBuffer> owned(b);
    std::lock_guard lock(shared->mu);
    if (shared->open) shared->free.push_back(std::move(owned));
  });
}

std::size_t PixelBufferPool::allocated() const {
  std::lock_guard lock(shared_->mu);
  return shared_->allocated;
}

}  // namespace tr::capture
