#include "tr/audio/receiver.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "opus_error.hpp"
#include "tr/audio/tone.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/text.hpp"

namespace tr::audio {

using base::Bytes;
using base::ByteView;
using base::Err;
using base::Result;

void detail::OpusDecoderDeleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

namespace {

constexpr std::uint32_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();

std::uint32_t add_saturating(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, kMaxIndex));
}

std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

Result<AudioReceiver, AudioError> audio_receiver_new(std::uint32_t frame_ms, const AudioKey& key,
                                                     const JitterParams& params) {
  if (frame_ms > kMaxFrameMs) {
    return Err{AudioError::codec(
        base::fill(base::fill("decoder: frame of {} ms is longer than {} ms", std::to_string(frame_ms)),
                   std::to_string(kMaxFrameMs)))};
  }
  int code = OPUS_OK;
  std::unique_ptr<OpusDecoder, detail::OpusDecoderDeleter> decoder(opus_decoder_create(48000, 2, &code));
  if (!decoder || code != OPUS_OK) {
    return Err{opus_codec_error("decoder", "opus_decoder_create", decoder && code == OPUS_OK ? -8 : code)};
  }
  return AudioReceiver(std::move(decoder), frame_ms, key, params);
}

AudioReceiver::AudioReceiver(std::unique_ptr<OpusDecoder, detail::OpusDecoderDeleter> decoder, std::uint32_t frame_ms,
                             const AudioKey& key, const JitterParams& params)
    : decoder_(std::move(decoder)),
      frame_ms_(frame_ms),
      pcm_(static_cast<std::size_t>(frame_ms) * 96),
      audio_lane_(key, kAudioLaneEpoch, LANE_AUDIO),
      parity_lane_(derive_lane_key(key, LANE_PARITY), kAudioLaneEpoch, LANE_PARITY),
      params_(params) {}

void jitter_push(AudioReceiver& receiver, ByteView datagram, std::uint64_t now_us) { receiver.push(datagram, now_us); }

void jitter_pull(AudioReceiver& receiver, std::uint64_t t_us, std::vector<float>& out) { receiver.pull(t_us, out); }

// ---------------------------------------------------------------------------
// Push

void AudioReceiver::push(ByteView d, std::uint64_t now) {
  const bool on_parity_lane = d.size() >= 3 && d[0] == kSealedAudioMagic && d[1] == LANE_PARITY;
  auto plain = audio_open(on_parity_lane ? parity_lane_ : audio_lane_, d);
  if (!plain) {
    ++counters_.bad_datagrams;
    return;
  }
  auto parsed = audio_packet_decode(*plain);
  if (!parsed) {
    ++counters_.bad_datagrams;
    return;
  }
  AudioPacket& p = *parsed;
  const bool is_parity = (p.flags & FLAG_PARITY) != 0;

  if (tap_enabled && !is_parity) {
    tap_timestamps_[p.index] = p.timestamp;
    while (tap_timestamps_.size() > kTapTimestampEntries) tap_timestamps_.erase(tap_timestamps_.begin());
  }
  ++counters_.received;
  if (!playing_) {
    next_ = p.index;
    playing_ = true;
    due_ = now + params_.initial_delay_us;
  }
  if (is_parity) {
    store_parity(p);
    return;
  }

  if (!anchor_) anchor_ = ReceiverAnchor{p.index, transport::extend_index_nearest(now, p.timestamp)};

  const bool has_red = (p.flags & FLAG_RED) != 0;
  const std::uint32_t red_dist = red_distance_of(p.flags);
  if (has_red && p.red && p.index >= red_dist) {
    const std::uint32_t r = p.index - red_dist;
    if (r >= next_) {
      auto it = buffer_.find(r);
      if (it == buffer_.end()) {
        buffer_.emplace(r, FrameEntry{*p.red, false, false});
      } else if (!it->second.primary) {
        it->second.bytes = *p.red;
      }
    }
  }

  const std::int64_t distance = static_cast<std::int64_t>(p.index) - static_cast<std::int64_t>(next_);
  if (static_cast<std::uint64_t>(distance < 0 ? -distance : distance) <= params_.window) {
    add_slack(distance * static_cast<std::int64_t>(params_.frame_us) +
              (static_cast<std::int64_t>(due_) - static_cast<std::int64_t>(now)));
  }

  if (p.index < next_) return;  // late

  auto it = buffer_.find(p.index);
  if (it == buffer_.end() || !it->second.primary) {
    buffer_[p.index] = FrameEntry{std::move(p.payload), true, (p.flags & FLAG_FEC) != 0};
    repair_ = (p.flags & (FLAG_RED | FLAG_FEC)) != 0;
    red_distance_ = has_red ? red_dist : 0;
  }

  // Never hold more than the largest delay: skip the oldest frames instead.
  const std::uint64_t span = (std::uint64_t{p.index} - next_ + 1) * params_.frame_us;
  if (span > params_.max_delay_us && params_.frame_us > 0) {
    const std::uint64_t k = (span - params_.max_delay_us + params_.frame_us - 1) / params_.frame_us;
    const std::uint32_t new_next = add_saturating(next_, k);
    buffer_.erase(buffer_.lower_bound(next_), buffer_.lower_bound(new_next));
    next_ = new_next;
  }
}

void AudioReceiver::store_parity(const AudioPacket& p) {
  auto block = parse_parity_block(p.index, p.payload);
  if (!block) return;
  const std::size_t n = block->lengths.size();
  if (add_saturating(p.index, n) <= next_) return;  // covers only frames already played
  parity_group_size_ = static_cast<std::uint32_t>(n);
  parity_blocks_[p.index] = std::move(*block);
}

void AudioReceiver::add_slack(std::int64_t slack) {
  if (params_.window == 0) return;
  if (slack_.size() >= params_.window) {
    const std::int64_t oldest = slack_.front();
    slack_.pop_front();
    auto at = std::lower_bound(slack_sorted_.begin(), slack_sorted_.end(), oldest);
    if (at != slack_sorted_.end() && *at == oldest) slack_sorted_.erase(at);
  }
  slack_.push_back(slack);
  slack_sorted_.insert(std::upper_bound(slack_sorted_.begin(), slack_sorted_.end(), slack), slack);
}

void AudioReceiver::shift_slack(std::int64_t delta) {
  for (auto& s : slack_) s += delta;
  for (auto& s : slack_sorted_) s += delta;
}

// ---------------------------------------------------------------------------
// Taking a frame

const Bytes* AudioReceiver::find_bytes(std::uint32_t m) const {
  if (auto it = buffer_.find(m); it != buffer_.end()) return &it->second.bytes;
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->first == m) return &it->second;
  }
  return nullptr;
}

std::optional<Bytes> AudioReceiver::rebuild_from_parity(std::uint32_t i) const {
  auto it = parity_blocks_.upper_bound(i);
  if (it == parity_blocks_.begin()) return std::nullopt;
  --it;
  const ParityBlock& block = it->second;
  const std::uint64_t offset = std::uint64_t{i} - block.first;
  if (offset >= block.lengths.size()) return std::nullopt;

  Bytes acc = block.xor_bytes;
  for (std::size_t k = 0; k < block.lengths.size(); ++k) {
    const std::uint64_t m = std::uint64_t{block.first} + k;
    if (m == i) continue;
    if (m > kMaxIndex) return std::nullopt;
    const Bytes* other = find_bytes(static_cast<std::uint32_t>(m));
    if (!other || other->size() != block.lengths[k]) return std::nullopt;
    const std::size_t n = std::min(other->size(), acc.size());
    for (std::size_t j = 0; j < n; ++j) acc[j] ^= (*other)[j];
  }
  acc.resize(std::min<std::size_t>(acc.size(), block.lengths[offset]));
  return acc;
}

AudioReceiver::Taken AudioReceiver::take_frame(std::uint32_t i, bool commit) {
  auto it = buffer_.find(i);
  const bool lost = it == buffer_.end() || !it->second.primary;
  loss_avg_ += ((lost ? 1.0 : 0.0) - loss_avg_) / 50.0;
  if (!lost && loss_run_ > 0) {
    mean_loss_run_ += (static_cast<double>(loss_run_) - mean_loss_run_) * 0.125;
    loss_run_ = 0;
  }
  if (lost) ++loss_run_;
  if (loss_avg_ > params_.loss_high) {
    high_loss_ = true;
  } else if (loss_avg_ < params_.loss_low) {
    high_loss_ = false;
  }

  Taken taken;
  taken.index = i;
  std::optional<Bytes> rebuilt;
  if (it != buffer_.end()) {
    const bool own = it->second.primary;
    taken.source = own ? Source::Own : Source::Red;
    taken.bytes = std::move(it->second.bytes);
    buffer_.erase(it);
    if (commit) ++(own ? counters_.in_order : counters_.red_repaired);
  } else if (parity_group_size_ != 0 && !parity_blocks_.empty() && (rebuilt = rebuild_from_parity(i))) {
    taken.source = Source::Parity;
    taken.bytes = std::move(*rebuilt);
    if (commit) ++counters_.parity_repaired;
  } else if (auto next = i < kMaxIndex ? buffer_.find(i + 1) : buffer_.end();
             next != buffer_.end() && next->second.primary && next->second.fec) {
    taken.source = Source::Fec;
    taken.bytes = next->second.bytes;
    if (commit) ++counters_.fec_repaired;
  } else {
    taken.source = Source::Conceal;
    if (commit) {
      ++counters_.concealed;
      ++concealment_run_;
      counters_.max_concealment_run = std::max<std::uint64_t>(counters_.max_concealment_run, concealment_run_);
    }
  }
  if (commit && taken.source != Source::Conceal && concealment_run_ > 0) {
    ++counters_.concealment_runs;
    concealment_run_ = 0;
  }
  if (parity_group_size_ != 0 &&
      (taken.source == Source::Own || taken.source == Source::Red || taken.source == Source::Parity)) {
    history_.emplace_back(i, taken.bytes);
    if (history_.size() > kParityHistory) history_.pop_front();
  }
  const std::uint32_t passed = add_saturating(i, 1);
  while (!parity_blocks_.empty()) {
    const ParityBlock& first = parity_blocks_.begin()->second;
    if (add_saturating(first.first, first.lengths.size()) > passed) break;
    parity_blocks_.erase(parity_blocks_.begin());
  }
  return taken;
}

// ---------------------------------------------------------------------------
// Pull

std::optional<std::uint32_t> AudioReceiver::tap_timestamp(std::uint32_t index) const {
  if (auto it = tap_timestamps_.find(index); it != tap_timestamps_.end()) return it->second;
  if (!anchor_) return std::nullopt;
  std::uint64_t ts;
  if (index >= anchor_->index) {
    ts = anchor_->timestamp_us + std::uint64_t{index - anchor_->index} * params_.frame_us;
  } else {
    ts = base::saturating_sub(anchor_->timestamp_us, std::uint64_t{anchor_->index - index} * params_.frame_us);
  }
  return static_cast<std::uint32_t>(ts);
}

void AudioReceiver::decode(const Taken& taken, std::vector<float>& out) {
  const int frame_size = static_cast<int>(frame_ms_) * 48;
  std::fill(pcm_.begin(), pcm_.end(), std::int16_t{0});
  int r;
  if (taken.source == Source::Conceal || taken.bytes.empty()) {
    r = opus_decode(decoder_.get(), nullptr, 0, pcm_.data(), frame_size, 0);
  } else {
    r = opus_decode(decoder_.get(), taken.bytes.data(), static_cast<opus_int32>(taken.bytes.size()), pcm_.data(),
                    frame_size, taken.source == Source::Fec ? 1 : 0);
  }
  if (r < 0) {
    std::fill(pcm_.begin(), pcm_.end(), std::int16_t{0});
    // Should even concealment fail, the frame plays as silence.
    if (opus_decode(decoder_.get(), nullptr, 0, pcm_.data(), frame_size, 0) < 0) {
      std::fill(pcm_.begin(), pcm_.end(), std::int16_t{0});
    }
  }
  constexpr float kScale = 1.0f / 32768.0f;
  const std::size_t at = out.size();
  out.resize(at + pcm_.size());
  for (std::size_t k = 0; k < pcm_.size(); ++k) out[at + k] = static_cast<float>(pcm_[k]) * kScale;

  if (tap_enabled && (taken.source == Source::Own || taken.source == Source::Red || taken.source == Source::Parity)) {
    if (auto ts = tap_timestamp(taken.index)) {
      tap_frames_.push_back(
          AudioTapFrame{taken.bytes, *ts, taken.index, static_cast<std::uint32_t>(params_.frame_us * 48 / 1000)});
    }
  }
}

void AudioReceiver::pull(std::uint64_t t, std::vector<float>& out) {
  out.clear();
  played_indices_.clear();
  tap_frames_.clear();
  ++pulls_;

  if (playing_ && (started_ || t >= due_)) {
    started_ = true;
    due_ = t + params_.frame_us;
    median_slack_ = slack_sorted_.empty() ? 0 : std::max<std::int64_t>(slack_sorted_[slack_sorted_.size() / 2], 0);

    enum class Decision { Normal, Grow, Shrink } decision = Decision::Normal;
    if (pulls_ - last_change_pull_ >= params_.adapt_every && slack_.size() >= 4) {
      std::uint64_t h = params_.margin_us;
      if (params_.repair_headroom && repair_ && high_loss_) {
        h += params_.frame_us * std::max<std::uint64_t>({1, red_distance_, parity_group_size_});
      }
      const auto target = static_cast<std::int64_t>(h);
      if (slack_.size() < params_.window / 2) {
        if (slack_sorted_.front() < target) decision = Decision::Grow;
      } else {
        const double at = std::round(params_.low_quantile * static_cast<double>(slack_sorted_.size() - 1));
        const std::size_t pos = std::min(static_cast<std::size_t>(std::max(at, 0.0)), slack_sorted_.size() - 1);
        const std::int64_t q = slack_sorted_[pos];
        if (q < target) {
          decision = Decision::Grow;
        } else if (q > static_cast<std::int64_t>(params_.frame_us + 2 * h)) {
          decision = Decision::Shrink;
        }
      }
    }
    if (decision == Decision::Grow &&
        static_cast<std::uint64_t>(median_slack_) + params_.frame_us > params_.max_delay_us) {
      decision = Decision::Normal;
    }
    if (decision == Decision::Shrink &&
        !(buffer_.contains(next_) && next_ < kMaxIndex && buffer_.contains(next_ + 1))) {
      decision = Decision::Normal;
    }

    const auto frame = static_cast<std::int64_t>(params_.frame_us);
    switch (decision) {
      case Decision::Grow: {
        last_change_pull_ = pulls_;
        shift_slack(frame);
        Taken pause;
        pause.index = next_;
        decode(pause, out);
        break;
      }
      case Decision::Shrink: {
        Taken skipped = take_frame(next_, false);
        Taken played = take_frame(next_ + 1, true);
        std::vector<float> discard;
        decode(skipped, discard);
        decode(played, out);
        played_indices_.push_back(played.index);
        next_ = add_saturating(next_, 2);
        last_change_pull_ = pulls_;
        shift_slack(-frame);
        break;
      }
      case Decision::Normal: {
        Taken taken = take_frame(next_, true);
        if (taken.source == Source::Conceal && buffer_.empty()) {
          if (++empty_concealments_ >= kMaxEmptyConcealments) {
            started_ = false;
            playing_ = false;
            empty_concealments_ = 0;
            if (concealment_run_ > 0) {
              ++counters_.concealment_runs;
              concealment_run_ = 0;
            }
            break;
          }
        } else {
          empty_concealments_ = 0;
        }
        next_ = add_saturating(next_, 1);
        decode(taken, out);
        played_indices_.push_back(taken.index);
        break;
      }
    }
  }

  if (out.empty()) out.assign(static_cast<std::size_t>(params_.frame_us * 48 / 1000) * 2, 0.0f);
  probe_markers(t, out);
}

void AudioReceiver::probe_markers(std::uint64_t t, const std::vector<float>& out) {
  constexpr std::uint64_t kRate = kSampleRate;
  if (!tail_.empty()) {
    const std::uint64_t end = tail_start_ + (tail_.size() / 2) * 1'000'000 / kRate;
    if (abs_diff(end, t) > 1000) tail_.clear();
  }
  const std::uint64_t base_time = tail_.empty() ? t : tail_start_;
  joined_.assign(tail_.begin(), tail_.end());
  joined_.insert(joined_.end(), out.begin(), out.end());

  const std::vector<std::size_t> markers = find_tone_markers(joined_);
  for (const std::size_t p : markers) {
    if (marker_sent.empty()) continue;
    const std::uint64_t w = base_time + std::uint64_t{p} * 1'000'000 / kRate;
    if (marker_sent.front() > w) continue;
    std::uint64_t last = 0;
    std::uint64_t taken = 0;
    while (!marker_sent.empty() && marker_sent.front() <= w) {
      last = marker_sent.front();
      marker_sent.pop_front();
      ++taken;
    }
    markers_missed_ += taken - 1;
    marker_latencies_.push_back(w - last);
  }

  const std::size_t total = joined_.size();
  const std::size_t reach = markers.empty() ? 0 : std::min(total, 2 * markers.back() + 384);
  const std::size_t cut = std::max(total > 96 ? total - 96 : 0, reach);
  tail_.assign(joined_.begin() + static_cast<std::ptrdiff_t>(cut), joined_.end());
  tail_start_ = base_time + (cut / 2) * 1'000'000 / kRate;
}

}  // namespace tr::audio
