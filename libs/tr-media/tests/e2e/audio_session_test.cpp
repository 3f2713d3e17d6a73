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
#include <cmath>
#include <thread>

#include "tr/audio/capture.hpp"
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

}  // namespace
}  // namespace tr::media
