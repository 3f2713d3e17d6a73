// Per-frame cost of session audio (20 ms, 48 kHz stereo, 96 kbit/s) beside
// raw libopus on the same sound, measured alternately in the same run:
//   BM_EncodeSealVsRawOpus: audio_encode_frame (conversion, Opus, RED copy,
//     packet, sealing) against float->s16 and opus_encode alone;
//   BM_ReceiveDecodeVsRawOpus: jitter_push + jitter_pull (opening, buffering,
//     decoding, marker probe) against opus_decode and s16->float alone.
//   BM_PlayoutVsCopy: playout_push of each frame and playout_fill of it in
//     240-frame device buffers (the speaker's real-time callback) against
//     copying the same samples from one buffer to another.
// Each reports "ours_us" and "raw_us" per frame and "ratio" = raw / ours
// (1.0 = no overhead).

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tr/audio/encoder.hpp"
#include "tr/audio/frame.hpp"
#include "tr/audio/playout.hpp"
#include "tr/audio/receiver.hpp"
#include "tr/audio/tone.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tr::audio;

constexpr std::size_t kFrames = 250;  // 5 s of sound per batch

AudioKey bench_key() {
  AudioKey k{};
  k.fill(0x42);
  return k;
}

const std::vector<AudioFrame>& tone() {
  static const std::vector<AudioFrame> frames = [] {
    ToneState state;
    std::vector<AudioFrame> out(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) fill_test_tone(out[i], state, kFrameSize, i * 20000);
    return out;
  }();
  return frames;
}

struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// libopus alone with the session's encoder settings.
class RawEncoder {
 public:
  RawEncoder() {
    int err = 0;
    enc_.reset(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err));
    if (!enc_) std::abort();
    OpusEncoder* e = enc_.get();
    if (opus_encoder_ctl(e, OPUS_SET_BITRATE(96000)) < 0 || opus_encoder_ctl(e, OPUS_SET_VBR(1)) < 0 ||
        opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1)) < 0 || opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(8)) < 0 ||
        opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1)) < 0 || opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(5)) < 0) {
      std::abort();
    }
  }
  std::vector<std::uint8_t> encode(const AudioFrame& f) {
    for (std::size_t i = 0; i < f.samples.size(); ++i) pcm_[i] = sample_to_i16(f.samples[i]);
    const int n = opus_encode(enc_.get(), pcm_.data(), static_cast<int>(kFrameSize), out_.data(),
                              static_cast<opus_int32>(out_.size()));
    if (n < 0) std::abort();
    return {out_.begin(), out_.begin() + n};
  }

 private:
  std::unique_ptr<OpusEncoder, OpusEncoderFree> enc_;
  std::vector<std::int16_t> pcm_ = std::vector<std::int16_t>(2 * kFrameSize);
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(1184);
};

AudioEncoder session_encoder() {
  auto enc = audio_encoder_new(AudioEncoderConfig{}, bench_key());
  if (!enc.ok()) std::abort();
  return std::move(enc).value();
}

void report(benchmark::State& state, Clock::duration ours, Clock::duration raw, std::size_t frames) {
  const double n = static_cast<double>(frames);
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
  if (ours.count() > 0) state.counters["ratio"] = static_cast<double>(raw.count()) / static_cast<double>(ours.count());
}

void BM_EncodeSealVsRawOpus(benchmark::State& state) {
  const auto& frames = tone();
  AudioEncoder ours = session_encoder();
  RawEncoder raw;
  Clock::duration our_time{}, raw_time{};
  std::size_t done = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const AudioFrame& f : frames) benchmark::DoNotOptimize(raw.encode(f));
    const auto t1 = Clock::now();
    for (const AudioFrame& f : frames) {
      auto d = audio_encode_frame(ours, f);
      if (!d.ok()) std::abort();
      benchmark::DoNotOptimize(d);
    }
    const auto t2 = Clock::now();
    raw_time += t1 - t0;
    our_time += t2 - t1;
    done += frames.size();
  }
  report(state, our_time, raw_time, done);
}
BENCHMARK(BM_EncodeSealVsRawOpus)->Unit(benchmark::kMillisecond);

void BM_PlayoutVsCopy(benchmark::State& state) {
  const auto& frames = tone();
  auto queue = std::make_unique<PlayoutQueue>();
  std::vector<float> device(kPlayoutBufferFrames * 2);
  std::vector<float> copy(kFrameSize * 2);
  Clock::duration our_time{}, raw_time{};
  std::size_t done = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const AudioFrame& f : frames) {
      std::copy(f.samples.begin(), f.samples.end(), copy.begin());
      benchmark::DoNotOptimize(copy.data());
    }
    const auto t1 = Clock::now();
    for (const AudioFrame& f : frames) {
      playout_push(*queue, f.samples);
      for (std::size_t k = 0; k < kFrameSize / kPlayoutBufferFrames; ++k) {
        playout_fill(*queue, device, 2);
        benchmark::DoNotOptimize(device.data());
      }
    }
    const auto t2 = Clock::now();
    raw_time += t1 - t0;
    our_time += t2 - t1;
    done += frames.size();
  }
  report(state, our_time, raw_time, done);
}
BENCHMARK(BM_PlayoutVsCopy)->Unit(benchmark::kMillisecond);

void BM_ReceiveDecodeVsRawOpus(benchmark::State& state) {
  // The same sound as the host sends it (RED 1, in-band FEC), and as plain
  // Opus frames for the reference.
  std::vector<tr::base::Bytes> datagrams;
  std::vector<std::vector<std::uint8_t>> payloads;
  {
    AudioEncoder enc = session_encoder();
    RawEncoder raw;
    for (const AudioFrame& f : tone()) {
      datagrams.push_back(audio_encode_frame(enc, f).value());
      payloads.push_back(raw.encode(f));
    }
  }
  const AudioKey lane1 = derive_lane_key(bench_key(), LANE_AUDIO);
  std::vector<std::int16_t> pcm(2 * kFrameSize);
  std::vector<float> out;
  Clock::duration our_time{}, raw_time{};
  std::size_t done = 0;
  for (auto _ : state) {
    // A fresh stream each batch: the lane refuses indices it has seen.
    std::unique_ptr<OpusDecoder, OpusDecoderFree> dec(opus_decoder_create(48000, 2, nullptr));
    auto rx = audio_receiver_new(20, lane1, JitterParams{});
    if (!dec || !rx.ok()) std::abort();

    const auto t0 = Clock::now();
    for (const auto& p : payloads) {
      const int n = opus_decode(dec.get(), p.data(), static_cast<opus_int32>(p.size()), pcm.data(),
                                static_cast<int>(kFrameSize), 0);
      if (n < 0) std::abort();
      out.resize(pcm.size());
      for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) * (1.0f / 32768.0f);
      benchmark::DoNotOptimize(out.data());
    }
    const auto t1 = Clock::now();
    std::uint64_t now = 1'000'000;
    for (const auto& d : datagrams) {
      jitter_push(*rx, d, now);
      now += 20000;
      jitter_pull(*rx, now, out);
      benchmark::DoNotOptimize(out.data());
    }
    const auto t2 = Clock::now();
    if (rx->counters().in_order + 1 < datagrams.size()) std::abort();
    raw_time += t1 - t0;
    our_time += t2 - t1;
    done += datagrams.size();
  }
  report(state, our_time, raw_time, done);
}
BENCHMARK(BM_ReceiveDecodeVsRawOpus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
