#pragma once
// Which rows of a recycled picture buffer need converting again: those that
// changed on the screen since the buffer last went out. A buffer that comes
// back from the consumer holds an older picture; only its stale rows are
// redone, so a mostly still screen costs little and full-screen motion is
// converted once, straight into the buffer that goes out.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tr/capture/capture_source.hpp"

namespace tr::capture {

class ChangedRows {
 public:
  // [top, bottom) rows.
  using Span = std::pair<std::uint32_t, std::uint32_t>;

  // `depth`: how many pictures back the changes are remembered; a buffer
  // last filled further back is converted whole.
  explicit ChangedRows(std::uint32_t height, std::size_t depth = 8) : height_(height), depth_(depth) {}

  // Records the next picture's changes (nullptr: everything changed, as on
  // the first picture) and returns the rows `buffer` needs for it, sorted,
  // merged and within the picture. Buffers are told apart by address.
  std::vector<Span> next(const void* buffer, const std::vector<CaptureRegion>* changed);

  // Forgets every buffer and change (the buffers are going away).
  void reset();

 private:
  std::vector<Span> merged(std::vector<Span> spans) const;

  std::uint32_t height_;
  std::size_t depth_;
  // Number of the next picture.
  std::uint64_t picture_ = 0;
  // Changed rows of the latest pictures, the newest last.
  std::deque<std::vector<Span>> history_;
  // The picture each buffer holds.
  std::unordered_map<const void*, std::uint64_t> filled_;
};

}  // namespace tr::capture
