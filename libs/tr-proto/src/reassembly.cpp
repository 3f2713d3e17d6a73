#include "tr/proto/reassembly.hpp"

#include <iterator>
#include <utility>

namespace tr::proto {

namespace {

// Frame ids wrap at 2^32; "newer" is a positive signed 32-bit difference.
std::int32_t id_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace

std::optional<CompleteFrame> Reassembler::push(const VideoFragment& fragment) { return push_impl(fragment); }
std::optional<CompleteFrame> Reassembler::push(VideoFragment&& fragment) { return push_impl(std::move(fragment)); }

template <class Fragment>
std::optional<CompleteFrame> Reassembler::push_impl(Fragment&& fragment) {
  if (last_completed_ && id_diff(fragment.frame_id, *last_completed_) <= 0) {
    ++late_;
    return std::nullopt;
  }

  auto [it, created] = entries_.try_emplace(fragment.frame_id);
  PartialFrame& entry = it->second;
  if (created) {
    entry.count = fragment.count;
    entry.received.assign(fragment.count, false);
    entry.pieces.resize(fragment.count);
    entry.capture_us = fragment.capture_us;
    entry.encode_done_us = fragment.encode_done_us;
    entry.frame_id = fragment.frame_id;
    entry.flags = fragment.flags;
    entry.codec = fragment.codec;
    entry.frame_len = fragment.frame_len;
  }

  if (fragment.count != entry.count || fragment.index >= entry.count || entry.received[fragment.index]) {
    // An entry opened by a fragment that cannot belong to it holds nothing;
    // keeping it would only push the table past its limit.
    if (created) entries_.erase(it);
    return std::nullopt;
  }

  entry.pieces[fragment.index] = std::forward<Fragment>(fragment).payload;
  entry.received[fragment.index] = true;
  ++entry.received_count;

  if (entry.received_count < entry.count) {
    while (entries_.size() > kMaxPendingFrames) {
      entries_.erase(entries_.begin());
      ++dropped_;
    }
    return std::nullopt;
  }
  return finish(it->first);
}

CompleteFrame Reassembler::finish(std::uint32_t frame_id) {
  auto node = entries_.extract(frame_id);
  PartialFrame& entry = node.mapped();

  CompleteFrame frame;
  frame.capture_us = entry.capture_us;
  frame.encode_done_us = entry.encode_done_us;
  frame.frame_id = entry.frame_id;
  frame.flags = entry.flags;
  frame.codec = entry.codec;
  frame.frame_len = entry.frame_len;
  // Sized from the pieces actually held, never from the announced length: a
  // peer could announce up to 4 GiB.
  std::size_t total = 0;
  for (const Bytes& piece : entry.pieces) total += piece.size();
  frame.bytes.reserve(total);
  for (const Bytes& piece : entry.pieces) frame.bytes.insert(frame.bytes.end(), piece.begin(), piece.end());

  for (auto other = entries_.begin(); other != entries_.end();) {
    if (id_diff(other->first, frame_id) < 0) {
      other = entries_.erase(other);
      ++dropped_;
    } else {
      ++other;
    }
  }
  last_completed_ = frame_id;
  ++completed_;
  return frame;
}

}  // namespace tr::proto
