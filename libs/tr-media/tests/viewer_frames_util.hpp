#pragma once
// Scripted media packets for the viewer's tests: whole frames cut into
// fragments with real repair shards, numbered from a running sequence.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tr/proto/packet.hpp"

namespace tr::media::test {

inline constexpr std::size_t kTestPiece = 100;

struct ScriptedFrame {
  std::uint64_t id = 0;                  // wire frame number
  std::uint32_t first_seq = 0;           // sequence of fragment 0
  std::vector<proto::Packet> fragments;  // in index order
  std::vector<proto::Packet> parity;     // in repair index order
  std::uint32_t end_seq() const { return first_seq + static_cast<std::uint32_t>(fragments.size() + parity.size()); }
  std::vector<proto::Packet> all() const;
};

// Numbers frames and packets in sending order, as the host does.
class FrameScript {
 public:
  explicit FrameScript(std::uint32_t first_seq = 1000, std::uint32_t first_frame = 1)
      : seq_(first_seq), frame_(first_frame) {}

  // A frame of `data_count` fragments of kTestPiece bytes and `parity_count`
  // repair shards. Flags 0x03 mark a keyframe.
  ScriptedFrame frame(std::size_t data_count, std::size_t parity_count, std::uint8_t flags = 0,
                      std::uint64_t capture_us = 0);
  // A frame of the given bytes in kTestPiece fragments, without repair shards.
  ScriptedFrame frame_of(const base::Bytes& bytes, std::uint8_t flags = 0);
  // Skips sequence numbers, as if packets had been sent and all lost.
  void skip_seqs(std::uint32_t n) { seq_ += n; }
  std::uint32_t next_seq() const { return seq_; }

 private:
  std::uint32_t seq_;
  std::uint32_t frame_;
};

}  // namespace tr::media::test
