/*
 * Builds test frames by running patterned or given bytes through the real fragmenter and, for
 * frame(), the real repair encoder, so receivers under test see genuine shards. Both builders note
 * the current frame and sequence numbers first and then advance them, so the order of calls is the
 * sending order.
 */
#include "viewer_frames_util.hpp"

#include <span>

#include "tr/fec/fec.hpp"
#include "tr/proto/fragment.hpp"

namespace tr::media::test {

std::vector<proto::Packet> ScriptedFrame::all() const {
  // Repair shards follow the fragments, which matches their sequence order.
  std::vector<proto::Packet> out = fragments;
  out.insert(out.end(), parity.begin(), parity.end());
  return out;
}

ScriptedFrame FrameScript::frame(std::size_t data_count, std::size_t parity_count, std::uint8_t flags,
                                 std::uint64_t capture_us) {
  ScriptedFrame f;
  f.id = frame_;
  f.first_seq = seq_;
  base::Bytes bytes(data_count * kTestPiece);
  // The frame number shifts the pattern: frame 1 starts 1, 8, 15 and frame 2 starts 2, 9, 16, so
  // mixed-up frames differ in content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + frame_);

  proto::FrameMeta meta;
  meta.frame_id = frame_++;
  meta.flags = flags;
  meta.capture_us = capture_us;
  meta.encode_done_us = capture_us;
  f.fragments = proto::fragment_frame(meta, bytes, kTestPiece, seq_).value();
  // The fragmenter is not told of repair shards, so their count is written in afterwards.
  for (auto& p : f.fragments) p.get<proto::VideoFragment>()->parity_count = static_cast<std::uint16_t>(parity_count);

  std::vector<base::ByteView> pieces;
  for (const auto& p : f.fragments) pieces.push_back(p.get<proto::VideoFragment>()->payload);
  auto shards = fec::fec_encode(pieces, parity_count, kTestPiece, bytes.size()).value();
  for (std::size_t i = 0; i < shards.size(); ++i) {
    proto::FecParity parity;
    parity.frame_id = meta.frame_id;
    parity.capture_us = capture_us;
    parity.encode_done_us = capture_us;
    parity.data_count = static_cast<std::uint16_t>(data_count);
    parity.parity_index = static_cast<std::uint16_t>(i);
    parity.parity_count = static_cast<std::uint16_t>(parity_count);
    parity.flags = flags;
    parity.frame_len = static_cast<std::uint32_t>(bytes.size());
    parity.shard = std::move(shards[i]);
    f.parity.push_back(proto::Packet{seq_++, std::move(parity)});
  }
  return f;
}

ScriptedFrame FrameScript::frame_of(const base::Bytes& bytes, std::uint8_t flags) {
  ScriptedFrame f;
  f.id = frame_;
  f.first_seq = seq_;
  proto::FrameMeta meta;
  meta.frame_id = frame_++;
  meta.flags = flags;
  f.fragments = proto::fragment_frame(meta, bytes, kTestPiece, seq_).value();
  return f;
}

}  // namespace tr::media::test
