/*
 * Lets the stream layer send its datagrams through a link lane, where a single send reports
 * failure as an IoError and a batch send ignores it.
 */
#include "tr/link/media_link.hpp"
#include "tr/stream/datagram_sink.hpp"

namespace tr::link {

namespace {

class LaneSink final : public stream::DatagramSink {
 public:
  explicit LaneSink(LaneHandle lane) : lane_(std::move(lane)) {}

  base::Result<void, stream::IoError> send_datagram(base::ByteView bytes) override {
    // The link's own error text is moved into the IoError, so the caller sees it unchanged.
    auto sent = link_send_datagram(lane_, bytes);
    if (!sent) return base::Err{stream::IoError(stream::IoErrorKind::Other, std::move(sent).error())};
    return base::ok_result;
  }

  void send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) override {
    // Lost datagrams are the streams' to resend.
    (void)link_send_datagrams(lane_, buffer, ends);
  }

 private:
  LaneHandle lane_;
};

}  // namespace

std::unique_ptr<stream::DatagramSink> make_lane_sink(LaneHandle lane) {
  return std::make_unique<LaneSink>(std::move(lane));
}

}  // namespace tr::link
