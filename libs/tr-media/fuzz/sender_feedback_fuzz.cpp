// The viewer's packets as the host's video sender handles them: every
// datagram that decodes is fed to the arrival-report accounting, the NACK
// service and the input ordering. Nothing the viewer sends may crash the
// sender or make it loop over an unbounded range.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tr/media/host_feedback.hpp"
#include "tr/media/rate_control.hpp"
#include "tr/proto/packet.hpp"

namespace {

class NullSink final : public tr::session::InputSink {
 public:
  void inject(const tr::session::InputEvent&) override {}
  void release() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::media;
  static NullSink sink;
  RateControl rate(15'000'000);
  LossTracker loss;
  SlowAverages averages;
  SendHistory history;
  RetransmitQueue queue;
  std::atomic<std::uint64_t> injected{0};
  std::atomic<std::uint32_t> last_seq{0};
  HostInput input(sink, injected, last_seq, 0);
  for (std::uint32_t s = 0; s < 64; ++s) {
    rate.on_sent(s, 1'000 + s, 1'184);
    tr::proto::VideoFragment f;
    f.count = 1;
    history.insert(tr::proto::Packet{s, f});
  }

  // Several datagrams per input, split at 0xFF bytes, so that reports build
  // on one another.
  std::uint64_t now = 10'000;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xFF) continue;
    auto packet = tr::proto::decode_packet(tr::base::ByteView(data + begin, i - begin));
    begin = i + 1;
    now += 1'000;
    if (!packet) continue;
    if (const auto* report = packet->get<tr::proto::Feedback>()) rate.on_report(*report, now, loss, averages);
    if (const auto* nack = packet->get<tr::proto::Nack>())
      for (auto s : nack->sequences) (void)serve_nack(history, queue, s, now);
    std::vector<tr::proto::Packet> control;
    control.push_back(*packet);
    (void)input.input_pass(std::move(control), now);
    (void)rate.published_bitrate(averages);
  }
  input.release_all();
  return 0;
}
