// A session's sound end to end over loopback: system audio captured from the
// host's PulseAudio daemon (a tone played into its null sink), sent over a
// sealed link through a proxy that loses 5 % of the datagrams, received,
// repaired and played into the viewer's own daemon's null sink; and the
// level meter on a microphone. (Levels, mute, volume and the delay between
// two engines: tr-engine's session end-to-end tests.)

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
#include "tr/testsupport/sound_bench.hpp"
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

using testsupport::SoundBench;

TEST(AudioSession, SystemAudioReachesTheViewersSpeakerUnderLoss) {
  if (!PulseDaemon::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  std::string why;
  auto bench = SoundBench::start(&why);
  ASSERT_NE(bench, nullptr) << why;
  auto host_layer = bench->host_layer();

  std::uint16_t viewer_port = 0;
  std::uint16_t host_port = 0;
  link::Fd viewer_socket = bound_udp(viewer_port);
  link::Fd host_socket = bound_udp(host_port);
  testsupport::ImpairProxy proxy(testsupport::make_addr("127.0.0.1", viewer_port),
                                 testsupport::Impairment{.drop_percent = 5, .delay_ms = 10, .jitter_ms = 0});
  const auto proxy_addr = *link::SocketAddr::parse("127.0.0.1:" + std::to_string(proxy.port()));
  const auto keys = link::loopback_test_keys();
  auto host_link = link::start_link_thread(link::LinkStart{
      .socket = std::move(host_socket), .remote = proxy_addr, .role = transport::kRoleHost, .keys = keys});
  ASSERT_TRUE(host_link) << host_link.error();
  auto viewer_link = link::start_link_thread(link::LinkStart{
      .socket = std::move(viewer_socket), .remote = proxy_addr, .role = transport::kRoleController, .keys = keys});
  ASSERT_TRUE(viewer_link) << viewer_link.error();

  // The viewer's speaker, heard through its sink's monitor; the host's tone.
  auto viewer = start_viewer_audio(ViewerAudioStart{.link = *viewer_link, .speaker = bench->viewer_layer()});
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(bench->play(&why)) << why;
  auto shared = make_session_shared(1);
  auto status = std::make_shared<Locked<base::Json>>();
  HostAudioParams host{
      .session_id = "audio-e2e",
      .shared = shared,
      .link = *host_link,
      .mode = HostAudioMode::SystemOnly,
      .start_system =
          [host_layer] { return audio::system_audio_start(*host_layer, [] { return base::monotonic_us(); }); },
      .status = status};
  std::thread sender([host = std::move(host)]() mutable { host_audio_loop(std::move(host)); });

  // Six seconds of sound; the speaker's output is checked in the last two.
  const std::uint64_t start = bench->listen(std::chrono::milliseconds(0));
  const std::uint64_t late = bench->listen(std::chrono::seconds(4));
  const std::uint64_t end = bench->listen(std::chrono::seconds(2));
  const std::size_t frames_heard = bench->at_viewer().frames(start, end);
  const std::size_t loud_late =
      bench->at_viewer().frames(late, end) - bench->at_viewer().dips(late, end, 20.0 * std::log10(0.05), 0.0);
  const ViewerAudioStats s = viewer->stats->get();
  const base::Json host_status = status->get();

  shared->stop = true;
  sender.join();
  bench->stop_tone();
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

// A sound server that goes away mid-session and comes back: first the
// host's, then the viewer's. Meanwhile the viewer's audio thread says there
// is no sound (the host sends none / this computer has no output), and once
// the server is back the tone plays at the viewer's speaker again.
TEST(AudioSession, SoundComesBackWhenItsSoundServerDoes) {
  if (!PulseDaemon::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  std::string why;
  auto bench = SoundBench::start(&why);
  ASSERT_NE(bench, nullptr) << why;
  auto host_layer = bench->host_layer();
  std::uint16_t viewer_port = 0;
  std::uint16_t host_port = 0;
  link::Fd viewer_socket = bound_udp(viewer_port);
  link::Fd host_socket = bound_udp(host_port);
  const auto keys = link::loopback_test_keys();
  auto host_link = link::start_link_thread(
      link::LinkStart{.socket = std::move(host_socket),
                      .remote = *link::SocketAddr::parse("127.0.0.1:" + std::to_string(viewer_port)),
                      .role = transport::kRoleHost,
                      .keys = keys});
  ASSERT_TRUE(host_link) << host_link.error();
  auto viewer_link = link::start_link_thread(
      link::LinkStart{.socket = std::move(viewer_socket),
                      .remote = *link::SocketAddr::parse("127.0.0.1:" + std::to_string(host_port)),
                      .role = transport::kRoleController,
                      .keys = keys});
  ASSERT_TRUE(viewer_link) << viewer_link.error();

  std::mutex mutex;
  std::vector<audio::HostSound> told;
  const auto last_told = [&] {
    std::lock_guard lock(mutex);
    return told.empty() ? std::optional<audio::HostSound>() : told.back();
  };
  auto viewer = start_viewer_audio(
      ViewerAudioStart{.link = *viewer_link, .speaker = bench->viewer_layer(), .report_sound = [&](audio::HostSound s) {
                         std::lock_guard lock(mutex);
                         told.push_back(s);
                       }});
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(bench->play(&why)) << why;
  auto shared = make_session_shared(1);
  HostAudioParams host{.session_id = "audio-restart",
                       .shared = shared,
                       .link = *host_link,
                       .mode = HostAudioMode::SystemOnly,
                       .start_system = [host_layer] {
                         return audio::system_audio_start(*host_layer, [] { return base::monotonic_us(); });
                       }};
  std::thread sender([host = std::move(host)]() mutable { host_audio_loop(std::move(host)); });
  const auto wait_told = [&](audio::HostSound want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (last_told() != want && std::chrono::steady_clock::now() < until)
      bench->listen(std::chrono::milliseconds(50));
    return last_told() == want;
  };
  EXPECT_TRUE(bench->wait_for_tone(std::chrono::seconds(20))) << "the tone never reached the viewer";
  EXPECT_TRUE(wait_told(audio::HostSound::Playing));

  struct Side {
    const char* name;
    PulseDaemon& daemon;
    audio::HostSound meanwhile;
  };
  const Side sides[] = {
      {"the host's sound server", bench->host_daemon(), audio::HostSound::NoHostSound},
      {"the viewer's sound server", bench->viewer_daemon(), audio::HostSound::NoOutput},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    side.daemon.stop();
    EXPECT_TRUE(wait_told(side.meanwhile)) << "told " << (last_told() ? static_cast<int>(*last_told()) : -1);
    ASSERT_TRUE(side.daemon.start_again(&why)) << why;
    ASSERT_TRUE(bench->play(&why)) << why;
    EXPECT_TRUE(bench->wait_for_tone(std::chrono::seconds(20))) << "the tone did not come back";
    EXPECT_TRUE(wait_told(audio::HostSound::Playing));
  }

  shared->stop = true;
  sender.join();
  bench->stop_tone();
  viewer->stop();
}

// The level meter follows the microphone (the daemon's sine source) as it is
// captured: 20 ms frames, so every meter period sees sound, none a burst.
TEST(AudioSession, TheMeterFollowsTheMicrophoneFrameByFrame) {
  if (!PulseDaemon::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  std::string why;
  PulseDaemon::Options options;
  options.set_env = false;
  auto pa = PulseDaemon::start(options, &why);
  ASSERT_NE(pa, nullptr) << why;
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
  ASSERT_TRUE(audio::audio_meter_start(
      state, [layer] { return audio::open_microphone(*layer); }, emit));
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
