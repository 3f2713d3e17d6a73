// Feeds arbitrary datagram streams to a loopback session's view side, on a
// plain lane and on a sealed one, and checks what it delivers.
// Input: datagrams, each a little-endian u16 length and that many bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tr/base/bytes.hpp"
#include "tr/media/loopback_session.hpp"

namespace {

class CheckingSink final : public tr::media::VideoSink {
 public:
  void take(const tr::media::ReceivedFrame& f) override {
    // Each frame once, newer than the one before.
    if (last_ && static_cast<std::int32_t>(f.frame_number - *last_) <= 0) std::abort();
    last_ = f.frame_number;
    ++frames;
  }
  std::uint32_t frames = 0;

 private:
  std::optional<std::uint32_t> last_;
};

struct Side {
  std::shared_ptr<tr::media::LoopbackShared> shared = tr::media::loopback_shared_new(0);
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  std::optional<tr::media::LoopbackReceiver> receiver;
  Side() {
    shared->sink = sink;
    receiver.emplace(shared);
  }
  void check() {
    const tr::media::LoopbackDelivery d = shared->take_delivery();
    if (d.frames != sink->frames || d.latency_samples_us.size() != d.frames) std::abort();
    if (receiver->pending_frames() > tr::proto::Reassembler::kMaxPendingFrames) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tr::transport::SymmetricKey kKey = {1, 2, 3};
  Side plain;
  Side sealed;
  std::optional<tr::transport::OpenState> no_lane;
  std::optional<tr::transport::OpenState> lane(std::in_place, kKey, tr::transport::kMainLaneEpoch);
  std::uint64_t now = 1'000'000;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t len = tr::base::load_le<std::uint16_t>(data + at);
    at += 2;
    if (len > size - at) len = size - at;
    const tr::base::ByteView datagram(data + at, len);
    at += len;
    plain.receiver->on_datagram(datagram, no_lane, now);
    sealed.receiver->on_datagram(datagram, lane, now);
    now += 1000;
  }
  plain.check();
  sealed.check();
  return 0;
}
