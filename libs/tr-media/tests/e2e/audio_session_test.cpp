// A session's sound end to end over loopback: system audio captured from the
// host's PulseAudio daemon (a tone played into its null sink), sent over a
// sealed link through a proxy that loses 5 % of the datagrams, received,
// repaired and played into the viewer's own daemon's null sink.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tr/audio/audio_state.hpp"
#include "tr/audio/capture.hpp"
#include "tr/audio/meter.hpp"
#include "tr/audio/playout.hpp"
#include "tr/audio/tone.hpp"
#include "tr/base/clock.hpp"
#include "tr/link/link.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/media/host_audio.hpp"
#include "tr/media/viewer_audio_thread.hpp"
#include "tr/testsupport/pulse_daemon.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::media {
namespace {

using testsupport::PulseDaemon;

link::Fd bound_udp(std::uint16_t& port) {
  link::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = testsupport::make_addr("127.0.0.1", 0);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

double rms(const std::vector<float>& s) {
  double sum = 0.0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

TEST(AudioSession, SystemAudioReachesTheViewersSpeakerUnderLoss) {
  std::string why;
  PulseDaemon::Options options;
  options.set_env = false;
  auto host_pa = PulseDaemon::start(options, &why);
  if (!host_pa) GTEST_SKIP() << "no PulseAudio daemon for this test: " << why;
  auto viewer_pa = PulseDaemon::start(options, &why);
  if (!viewer_pa) GTEST_SKIP() << "no PulseAudio daemon for this test: " << why;
  auto host_layer = audio::make_linux_audio_device_layer(host_pa->server());
  auto viewer_layer = audio::make_linux_audio_device_layer(viewer_pa->server());

  std::uint16_t viewer_port = 0;
  std::uint16_t host_port = 0;
  link::Fd viewer_socket = bound_udp(viewer_port);
  link::Fd host_socket = bound_udp(host_port);
  testsupport::ImpairProxy proxy(testsupport::make_addr("127.0.0.1", viewer_port),
                                 testsupport::Impairment{.drop_percent = 5, .delay_ms = 10, .jitter_ms = 0});
  const auto proxy_addr = *link::SocketAddr::parse("127.0.0.1:" + std::to_string(proxy.port()));
  const auto keys = link::loopback_test_keys();
  auto host_link = link::start_link_thread(
      link::LinkStart{.socket = std::move(host_socket), .remote = proxy_addr, .role = transport::kRoleHost, .keys = keys});
  ASSERT_TRUE(host_link) << host_link.error();
  auto viewer_link = link::start_link_thread(link::LinkStart{
      .socket = std::move(viewer_socket), .remote = proxy_addr, .role = transport::kRoleController, .keys = keys});
  ASSERT_TRUE(viewer_link) << viewer_link.error();

  // The viewer: its speaker, and a listener on what its speaker plays.
  auto viewer = start_viewer_audio(ViewerAudioStart{.link = *viewer_link, .speaker = viewer_layer});
  ASSERT_TRUE(viewer) << viewer.error();
  auto speaker_monitor = audio::system_audio_start(*viewer_layer);
  ASSERT_TRUE(speaker_monitor) << speaker_monitor.error().message();

  // The host: a tone played into its sink, captured from its monitor.
  auto tone_out = audio::audio_output_open(*host_layer);
  ASSERT_TRUE(tone_out) << tone_out.error().message();
  std::atomic<bool> stop_tone{false};
  std::thread player([&] {
    audio::ToneState tone;
    audio::AudioFrame frame;
    auto next = std::chrono::steady_clock::now();
    while (!stop_tone) {
      audio::fill_test_tone(frame, tone, audio::kFrameSize, 0);
      audio::playout_push(*tone_out->queue, frame.samples);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  auto shared = make_session_shared(1);
  auto status = std::make_shared<Locked<base::Json>>();
  HostAudioParams host{.session_id = "audio-e2e",
                       .shared = shared,
                       .link = *host_link,
                       .mode = HostAudioMode::SystemOnly,
                       .start_system = [host_layer] {
                         return audio::system_audio_start(*host_layer, [] { return base::monotonic_us(); });
                       },
                       .status = status};
  std::thread sender([host = std::move(host)]() mutable { host_audio_loop(std::move(host)); });

  // Six seconds of sound; the speaker's output is checked in the last two.
  std::size_t frames_heard = 0;
  std::size_t loud_late = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    auto f = (*speaker_monitor)->frames().recv_for(std::chrono::milliseconds(100));
    if (!f) continue;
    ++frames_heard;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(4) && rms(f->samples) > 0.05) ++loud_late;
  }
  const ViewerAudioStats s = viewer->stats->get();
  const base::Json host_status = status->get();

  shared->stop = true;
  sender.join();
  stop_tone = true;
  player.join();
  viewer->stop();

  EXPECT_GT(frames_heard, 200u);
  EXPECT_GT(loud_late, 50u) << "the tone still plays at the end: playout did not stop";
  EXPECT_GT(s.total_frames, 150u);
  EXPECT_GT(s.played_frames, 150u);
  EXPECT_GT(s.repaired_pct, 0.0) << "5 % loss: redundant copies or FEC repair frames";
  // Concealed: frames lost with their copies, and frames the monitor's
  // bursty delivery made late before the delay adapted.
  EXPECT_LT(s.concealed_pct, 20.0);
  EXPECT_GT(s.latency_samples, 0u) << "the tone's clicks come through";
  if (s.latency_p50_ms) {
    EXPECT_GT(*s.latency_p50_ms, 0.0);
    EXPECT_LT(*s.latency_p50_ms, 500.0);
  }
  ASSERT_TRUE(host_status.is_object());
  EXPECT_EQ(host_status["source"], "system");
  EXPECT_GT(host_status["reports"].get<std::uint64_t>(), 5u) << "the viewer's reports reach the host";
  std::printf("audio e2e: p50 %.1f ms, p95 %.1f ms, %llu samples, repaired %.2f %%, concealed %.2f %%, host %s\n",
              s.latency_p50_ms.value_or(-1), s.latency_p95_ms.value_or(-1),
              static_cast<unsigned long long>(s.latency_samples), s.repaired_pct, s.concealed_pct,
              base::dump_json(host_status).c_str());
}

// What one monitor carried: its frames' levels and the tone's clicks, each
// at its time on the uptime clock.
struct Heard {
  std::vector<std::pair<std::uint64_t, double>> levels;  // (pts, rms) per frame
  std::vector<std::uint64_t> clicks;

  void take(const audio::AudioFrame& f) {
    levels.emplace_back(f.pts_us, rms(f.samples));
    for (std::size_t m : audio::find_tone_markers(f.samples)) clicks.push_back(f.pts_us + m * 1'000'000 / audio::kSampleRate);
  }
  // The median frame level in dBFS of the frames in [from, to): a busy
  // machine's odd late frame (a gap on either sink) does not move it.
  double level_db(std::uint64_t from, std::uint64_t to) const {
    std::vector<double> db;
    for (const auto& [t, r] : levels)
      if (t >= from && t < to) db.push_back(20.0 * std::log10(std::max(r, 1e-10)));
    if (db.empty()) return -200.0;
    std::nth_element(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(db.size() / 2), db.end());
    return db[db.size() / 2];
  }
  // The loudest frame in [from, to), in dBFS.
  double loudest_db(std::uint64_t from, std::uint64_t to) const {
    double top = -200.0;
    for (const auto& [t, r] : levels)
      if (t >= from && t < to) top = std::max(top, 20.0 * std::log10(std::max(r, 1e-10)));
    return top;
  }
};

// The program's own pieces between two computers, each with its own sound
// daemon: the host sends what its sink plays; the viewer's audio thread,
// started by the starter the program registers, plays it into the viewer's
// sink at the gain of the session's audio controls.
TEST(AudioSession, TheViewerPlaysTheHostsSoundAtItsLevelWithMuteAndVolume) {
  std::string why;
  PulseDaemon::Options options;
  options.set_env = false;
  auto host_pa = PulseDaemon::start(options, &why);
  if (!host_pa) GTEST_SKIP() << "no PulseAudio daemon for this test: " << why;
  auto viewer_pa = PulseDaemon::start(options, &why);
  if (!viewer_pa) GTEST_SKIP() << "no PulseAudio daemon for this test: " << why;
  auto host_layer = audio::make_linux_audio_device_layer(host_pa->server());
  auto viewer_layer = audio::make_linux_audio_device_layer(viewer_pa->server());

  std::uint16_t viewer_port = 0;
  std::uint16_t host_port = 0;
  link::Fd viewer_socket = bound_udp(viewer_port);
  link::Fd host_socket = bound_udp(host_port);
  const auto keys = link::loopback_test_keys();
  auto at = [](std::uint16_t port) { return *link::SocketAddr::parse("127.0.0.1:" + std::to_string(port)); };
  auto host_link = link::start_link_thread(
      link::LinkStart{.socket = std::move(host_socket), .remote = at(viewer_port), .role = transport::kRoleHost, .keys = keys});
  ASSERT_TRUE(host_link) << host_link.error();
  auto viewer_link = link::start_link_thread(link::LinkStart{
      .socket = std::move(viewer_socket), .remote = at(host_port), .role = transport::kRoleController, .keys = keys});
  ASSERT_TRUE(viewer_link) << viewer_link.error();

  const std::string session = "audio-levels";
  auto controls = std::make_shared<audio::AudioState>();
  ThreadViewerAudioStarter starter(viewer_layer,
                                   [controls](const std::string& id) { return controls->playback_gain(id); });
  AudioSlot slot;
  {
    auto worker = starter.start_viewer_audio(session, *viewer_link, std::make_shared<LockedSink>());
    ASSERT_TRUE(worker) << worker.error();
    slot.with([&](std::optional<AudioWorker>& w) { w = std::move(*worker); });
  }
  auto host_monitor = audio::system_audio_start(*host_layer);
  ASSERT_TRUE(host_monitor) << host_monitor.error().message();
  auto viewer_monitor = audio::system_audio_start(*viewer_layer);
  ASSERT_TRUE(viewer_monitor) << viewer_monitor.error().message();

  auto tone_out = audio::audio_output_open(*host_layer);
  ASSERT_TRUE(tone_out) << tone_out.error().message();
  std::atomic<bool> stop_tone{false};
  std::thread player([&] {
    audio::ToneState tone;
    audio::AudioFrame frame;
    auto next = std::chrono::steady_clock::now();
    while (!stop_tone) {
      audio::fill_test_tone(frame, tone, audio::kFrameSize, 0);
      audio::playout_push(*tone_out->queue, frame.samples);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  auto shared = make_session_shared(1);
  HostAudioParams host{.session_id = session,
                       .shared = shared,
                       .link = *host_link,
                       .mode = HostAudioMode::SystemOnly,
                       .start_system = [host_layer] {
                         return audio::system_audio_start(*host_layer, [] { return base::monotonic_us(); });
                       },
                       .status = std::make_shared<Locked<base::Json>>()};
  std::thread sender([host = std::move(host)]() mutable { host_audio_loop(std::move(host)); });

  // Both monitors are read throughout; each phase is judged on its own span.
  Heard at_host, at_viewer;
  const auto listen = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      bool any = false;
      while (auto f = (*host_monitor)->frames().try_recv()) {
        at_host.take(*f);
        any = true;
      }
      while (auto f = (*viewer_monitor)->frames().try_recv()) {
        at_viewer.take(*f);
        any = true;
      }
      if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return base::uptime_us();
  };
  const auto command = [&](audio::AudioCommand::Kind kind, bool flag, float volume) {
    controls->command(session, audio::AudioCommand{.kind = kind, .lane = audio::ControlLane::Host, .flag = flag, .volume = volume}, {});
  };
  constexpr std::uint64_t kSettleUs = 500'000;  // the jitter buffer's depth and the sinks' latency, with room
  const std::uint64_t t0 = listen(std::chrono::milliseconds(2000));
  const std::uint64_t t1 = listen(std::chrono::milliseconds(2000));
  command(audio::AudioCommand::Kind::SetVolume, false, 0.5f);
  const std::uint64_t t2 = listen(std::chrono::milliseconds(1500));
  command(audio::AudioCommand::Kind::SetMuted, true, 0.0f);
  const std::uint64_t t3 = listen(std::chrono::milliseconds(1000));
  const bool played_on = !slot.with([](std::optional<AudioWorker>& w) { return w->stop->load(); });

  shared->stop = true;
  sender.join();
  stop_tone = true;
  player.join();
  stop_audio_worker(slot);

  // End-to-end delay: each click on the viewer's sink against the host's
  // click before it (they come every 500 ms).
  std::vector<std::uint64_t> delays;
  for (std::uint64_t v : at_viewer.clicks) {
    auto it = std::upper_bound(at_host.clicks.begin(), at_host.clicks.end(), v);
    if (it != at_host.clicks.begin()) delays.push_back(v - *std::prev(it));
  }
  std::sort(delays.begin(), delays.end());
  const double delay_ms = delays.empty() ? -1.0 : static_cast<double>(delays[delays.size() / 2]) / 1000.0;
  const double host_db = at_host.level_db(t0, t1);
  const double full_db = at_viewer.level_db(t0, t1);
  const double half_db = at_viewer.level_db(t1 + kSettleUs, t2);
  const double muted_db = at_viewer.loudest_db(t2 + kSettleUs, t3);
  std::printf("audio levels: host %.2f dBFS, viewer %.2f dBFS, at volume 0.5 %.2f dBFS, muted (loudest frame) %.1f dBFS; "
              "end-to-end delay %.1f ms (median of %zu clicks; goal 150 ms)\n",
              host_db, full_db, half_db, muted_db, delay_ms, delays.size());

  EXPECT_TRUE(played_on) << "the viewer's audio thread was stopped before its session stopped it";
  EXPECT_GT(host_db, -20.0) << "the host's sink carries the tone";
  EXPECT_NEAR(full_db, host_db, 1.0) << "the viewer plays the host's sound at its level";
  EXPECT_NEAR(half_db - full_db, -6.02, 1.0) << "volume 0.5";
  EXPECT_LT(muted_db, -60.0) << "mute silences it";
  ASSERT_GE(delays.size(), 4u) << "the tone's clicks reach the viewer's sink";
  EXPECT_LT(delay_ms, 450.0) << "the clicks pair up with the host's";
}

// The level meter follows the microphone (the daemon's sine source) as it is
// captured: 20 ms frames, so every meter period sees sound, none a burst.
TEST(AudioSession, TheMeterFollowsTheMicrophoneFrameByFrame) {
  std::string why;
  PulseDaemon::Options options;
  options.set_env = false;
  auto pa = PulseDaemon::start(options, &why);
  if (!pa) GTEST_SKIP() << "no PulseAudio daemon for this test: " << why;
  auto layer = audio::make_linux_audio_device_layer(pa->server());
  audio::AudioState state;
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, float>> events;  // (frames, rms dB)
    bool counting = false;
  };
  auto seen = std::make_shared<Seen>();
  audio::EmitFn emit = [seen](std::string_view event, const std::string& payload) {
    auto j = base::parse_json(payload);
    if (event != audio::kMeterEvent || !j) return false;
    std::lock_guard lock(seen->mutex);
    if (seen->counting) seen->events.emplace_back((*j)["frames"].get<std::uint32_t>(), (*j)["rmsDb"].get<float>());
    return true;
  };
  ASSERT_TRUE(audio::audio_meter_start(state, [layer] { return audio::open_microphone(*layer); }, emit));
  // Two seconds once the microphone runs.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  {
    std::lock_guard lock(seen->mutex);
    seen->counting = true;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.meter_stop();
  std::vector<std::pair<std::uint32_t, float>> live;
  {
    std::lock_guard lock(seen->mutex);
    live = seen->events;
  }
  std::size_t empty = 0;
  std::uint32_t widest = 0;
  float lo = 0.0f, hi = -200.0f;
  for (const auto& [frames, db] : live) {
    if (frames == 0) {
      ++empty;
      continue;
    }
    widest = std::max(widest, frames);
    lo = std::min(lo, db);
    hi = std::max(hi, db);
  }
  std::printf("meter: %zu events, %zu without sound, widest %u frames, rms %.1f..%.1f dBFS\n", live.size(), empty,
              widest, lo, hi);
  EXPECT_GE(live.size(), 30u) << "an event every 33 ms";
  EXPECT_LE(empty * 10, live.size()) << "at most one event in ten sees no new sound";
  // A busy machine may wake the meter late; a capture that hands out
  // seconds at once shows here as tenths of a second of sound in one event.
  EXPECT_LT(widest, audio::kSampleRate / 4) << "no burst of captured sound";
  EXPECT_LT(hi - lo, 1.0f) << "a steady sine reads steady";
}

}  // namespace
}  // namespace tr::media
