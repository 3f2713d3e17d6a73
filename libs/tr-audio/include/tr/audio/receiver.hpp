#pragma once
// AudioReceiver: the receiving side of one audio stream. It opens the sealed
// datagrams of lanes 1 and 3, keeps Opus frames by index, plays them out with
// a delay that follows the measured arrival slack, repairs lost frames from
// RED copies, parity blocks and Opus in-band FEC, conceals the rest, and
// decodes to 48 kHz interleaved stereo floats.
//
// States: idle (nothing heard, or stopped after 25 concealments in a row with
// an empty buffer) -> waiting (buffering until the first due time) ->
// playing. Idle and waiting pulls give one frame of silence.
//
// Frame indices are compared as plain unsigned numbers; sums that could
// overflow saturate. One thread owns a receiver; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tr/audio/error.hpp"
#include "tr/audio/packet.hpp"
#include "tr/audio/seal.hpp"
#include "tr/base/result.hpp"

struct OpusDecoder;

namespace tr::audio {

struct JitterParams {
  std::uint64_t frame_us = 20000;
  std::uint64_t margin_us = 2000;
  std::uint64_t max_delay_us = 200000;
  std::uint64_t initial_delay_us = 20000;
  double low_quantile = 0.03;
  std::uint64_t window = 100;  // slack values kept; index distance that yields one
  double loss_high = 0.02;
  double loss_low = 0.004;
  std::uint32_t adapt_every = 5;
  bool repair_headroom = true;
};

inline constexpr std::uint32_t kMaxEmptyConcealments = 25;
inline constexpr std::size_t kTapTimestampEntries = 256;
inline constexpr std::size_t kParityHistory = 16;

struct FrameEntry {
  base::Bytes bytes;
  bool primary = false;  // from the frame's own packet
  bool fec = false;      // that packet was sent with in-band FEC
};

struct ReceiverCounters {
  std::uint64_t received = 0;
  std::uint64_t bad_datagrams = 0;
  std::uint64_t in_order = 0;
  std::uint64_t red_repaired = 0;
  std::uint64_t parity_repaired = 0;
  std::uint64_t fec_repaired = 0;
  std::uint64_t concealed = 0;
  std::uint64_t concealment_runs = 0;
  std::uint64_t max_concealment_run = 0;
};

// Index and widened capture time of the first audio packet ever accepted.
struct ReceiverAnchor {
  std::uint32_t index = 0;
  std::uint64_t timestamp_us = 0;
};

namespace detail {
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const;
};
}  // namespace detail

class AudioReceiver {
 public:
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&&) noexcept = default;

  const ReceiverCounters& counters() const { return counters_; }
  double loss_avg() const { return loss_avg_; }
  double mean_loss_run() const { return mean_loss_run_; }
  bool high_loss() const { return high_loss_; }
  std::uint32_t next_index() const { return next_; }
  bool playing() const { return playing_; }
  bool started() const { return started_; }
  std::uint64_t frame_us() const { return params_.frame_us; }
  const std::optional<ReceiverAnchor>& anchor() const { return anchor_; }
  const std::vector<std::uint32_t>& played_indices() const { return played_indices_; }
  const std::vector<AudioTapFrame>& tap_frames() const { return tap_frames_; }
  std::size_t buffered() const { return buffer_.size(); }
  // Whether frame `index` waits in the buffer, and whether from its own packet.
  bool has_frame(std::uint32_t index) const { return buffer_.contains(index); }
  bool has_own_frame(std::uint32_t index) const {
    auto it = buffer_.find(index);
    return it != buffer_.end() && it->second.primary;
  }
  // Arrival slack values kept, oldest first (µs).
  const std::deque<std::int64_t>& slack_values() const { return slack_; }
  // Median of the slack values at the last playing pull, µs.
  std::int64_t median_slack_us() const { return median_slack_; }
  const AudioLaneOpen& audio_lane() const { return audio_lane_; }
  const AudioLaneOpen& parity_lane() const { return parity_lane_; }

  bool tap_enabled = false;
  // Marker probe: send times (µs) queued by the audio check, and what the
  // probe measured from them.
  std::deque<std::uint64_t> marker_sent;
  const std::vector<std::uint64_t>& marker_latencies() const { return marker_latencies_; }
  std::uint64_t markers_missed() const { return markers_missed_; }
  void add_markers_missed(std::uint64_t n) { markers_missed_ += n; }

 private:
  friend base::Result<AudioReceiver, AudioError> audio_receiver_new(std::uint32_t, const AudioKey&,
                                                                    const JitterParams&);
  friend void jitter_push(AudioReceiver&, base::ByteView, std::uint64_t);
  friend void jitter_pull(AudioReceiver&, std::uint64_t, std::vector<float>&);

  enum class Source : std::uint8_t { Own, Red, Parity, Fec, Conceal };
  struct Taken {
    Source source = Source::Conceal;
    std::uint32_t index = 0;
    base::Bytes bytes;  // own, RED or rebuilt bytes; the next frame's for FEC
  };

  AudioReceiver(std::unique_ptr<OpusDecoder, detail::OpusDecoderDeleter> decoder, std::uint32_t frame_ms,
                const AudioKey& key, const JitterParams& params);

  void push(base::ByteView datagram, std::uint64_t now);
  void pull(std::uint64_t t, std::vector<float>& out);
  void store_parity(const AudioPacket& packet);
  void add_slack(std::int64_t slack);
  void shift_slack(std::int64_t delta);
  Taken take_frame(std::uint32_t i, bool commit);
  std::optional<base::Bytes> rebuild_from_parity(std::uint32_t i) const;
  const base::Bytes* find_bytes(std::uint32_t m) const;
  void decode(const Taken& taken, std::vector<float>& out);
  std::optional<std::uint32_t> tap_timestamp(std::uint32_t index) const;
  void probe_markers(std::uint64_t t, const std::vector<float>& out);

  std::unique_ptr<OpusDecoder, detail::OpusDecoderDeleter> decoder_;
  std::uint32_t frame_ms_;
  std::vector<std::int16_t> pcm_;
  AudioLaneOpen audio_lane_;
  AudioLaneOpen parity_lane_;
  JitterParams params_;

  std::map<std::uint32_t, FrameEntry> buffer_;
  std::map<std::uint32_t, ParityBlock> parity_blocks_;
  std::uint32_t parity_group_size_ = 0;
  std::deque<std::pair<std::uint32_t, base::Bytes>> history_;

  std::deque<std::int64_t> slack_;
  std::vector<std::int64_t> slack_sorted_;

  bool playing_ = false;
  bool started_ = false;
  std::uint64_t due_ = 0;
  std::uint32_t next_ = 0;
  std::uint64_t pulls_ = 0;
  std::uint64_t last_change_pull_ = 0;
  std::int64_t median_slack_ = 0;
  std::uint32_t empty_concealments_ = 0;
  std::uint32_t concealment_run_ = 0;
  std::uint32_t red_distance_ = 0;
  bool repair_ = false;
  bool high_loss_ = false;

  double loss_avg_ = 0.0;
  double mean_loss_run_ = 1.0;
  std::uint32_t loss_run_ = 0;
  ReceiverCounters counters_;
  std::optional<ReceiverAnchor> anchor_;

  std::map<std::uint32_t, std::uint32_t> tap_timestamps_;
  std::vector<AudioTapFrame> tap_frames_;
  std::vector<std::uint32_t> played_indices_;

  std::vector<std::uint64_t> marker_latencies_;
  std::uint64_t markers_missed_ = 0;
  std::vector<float> tail_;
  std::uint64_t tail_start_ = 0;
  std::vector<float> joined_;
};

// Makes the decoder (48 kHz stereo) and the two lanes: lane 1 keyed with
// `key` (the session's lane-1 key), lane 3 with derive_lane_key(key, 3).
base::Result<AudioReceiver, AudioError> audio_receiver_new(std::uint32_t frame_ms, const AudioKey& key,
                                                           const JitterParams& params);

// Stores what one datagram carries; a datagram that does not open or parse
// only counts in bad_datagrams.
void jitter_push(AudioReceiver& receiver, base::ByteView datagram, std::uint64_t now_us);

// Fills `out` with the frame due to play at `t_us`: frame_us * 48 / 1000
// stereo frames, silence when nothing can play.
void jitter_pull(AudioReceiver& receiver, std::uint64_t t_us, std::vector<float>& out);

}  // namespace tr::audio
