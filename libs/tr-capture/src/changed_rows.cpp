/*
 * Works out which rows of a reused buffer are out of date by numbering the pictures, keeping the
 * changed rows of the latest ones and noting which picture each buffer was last given. The caller
 * must really fill the returned rows, since the buffer is recorded as current at once.
 */
#include "changed_rows.hpp"

#include <algorithm>

namespace tr::capture {

std::vector<ChangedRows::Span> ChangedRows::merged(std::vector<Span> spans) const {
  std::vector<Span> out;
  for (Span& s : spans) {
    s.second = std::min(s.second, height_);
  }
  // Sorting by top row lets one pass join spans that overlap or touch: [4,8) and [0,4) become
  // [0,8). Empty spans are dropped.
  std::sort(spans.begin(), spans.end());
  for (const Span& s : spans) {
    if (s.second <= s.first) continue;
    if (!out.empty() && s.first <= out.back().second) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<ChangedRows::Span> ChangedRows::next(const void* buffer, const std::vector<CaptureRegion>* changed) {
  std::vector<Span> rows;
  if (!changed) {
    rows.emplace_back(0, height_);
  } else {
    for (const CaptureRegion& r : *changed) {
      const std::int64_t top = std::clamp<std::int64_t>(r.y, 0, height_);
      // Added in 64 bits, so a large height cannot wrap: y = -3 with height 10 gives rows [0,7).
      const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t{r.y} + r.height, 0, height_);
      rows.emplace_back(static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom));
    }
    rows = merged(std::move(rows));
  }
  history_.push_back(std::move(rows));
  if (history_.size() > depth_) history_.pop_front();
  const std::uint64_t picture = picture_++;

  std::vector<Span> needed;
  const auto found = filled_.find(buffer);
  // The buffer holds picture q: it lacks the changes of pictures q+1 .. picture.
  const std::uint64_t missing = found == filled_.end() ? UINT64_MAX : picture - found->second;
  // With picture 5 and a buffer holding picture 3, two are missing and the last two history
  // entries are joined. An unknown buffer, or one older than the history, needs every row.
  if (missing > history_.size()) {
    needed.emplace_back(0, height_);
  } else {
    for (auto it = history_.end() - static_cast<std::ptrdiff_t>(missing); it != history_.end(); ++it) {
      needed.insert(needed.end(), it->begin(), it->end());
    }
    needed = merged(std::move(needed));
  }
  filled_[buffer] = picture;
  return needed;
}

void ChangedRows::reset() {
  picture_ = 0;
  history_.clear();
  filled_.clear();
}

}  // namespace tr::capture
