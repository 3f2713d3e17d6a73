#pragma once
// Collaboration's reliable messages over a session's reliable streams.
//
// Each side writes its messages on the stream it opened and reads the first
// stream the peer opened. On a stream every message is framed as a 4-byte
// big-endian length followed by the bytes; a frame of length 0 is a
// keepalive, written first and then after every 5 s without a message.
//
// Two pumps move messages between in-memory queues and the streams:
// "tr-collab-tx" from the outgoing queue to the own stream, "tr-collab-rx"
// from the peer's stream to the incoming queue. A failure of either direction
// raises the shared down flag; a read failure also fails the whole table,
// which ends the other direction's stream.
//
// The streams reach the link through make_lane_sink on the COLL lane.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/link/link_channel.hpp"
#include "tr/stream/io_error.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::link {

inline constexpr std::size_t kCollabFrameHeaderSize = 4;
inline constexpr std::size_t kMaxCollabMessage = 1'048'576;
inline constexpr std::uint64_t kMaxCollabQueuedBytes = 16'777'216;
inline constexpr std::size_t kCollabIncomingCapacity = 1024;  // messages
inline constexpr std::chrono::milliseconds kCollabKeepaliveInterval{5000};

inline constexpr const char* kCollabDownText = "collab control stream is down";
inline constexpr const char* kCollabFrameTooLargeText = "collab frame too large";
inline constexpr const char* kCollabStreamClosedText = "collab stream closed";

// What the relay link and its two pumps share.
struct CollabRelayShared {
  explicit CollabRelayShared(std::shared_ptr<stream::StreamTable> t) : table(std::move(t)) {}

  // Bytes of the messages put in the outgoing queue and not yet taken by the
  // tx pump; reserved before a message enters the queue.
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<bool> down{false};
  std::shared_ptr<stream::StreamTable> table;
};

// The relay's reliable send and try-receive. Dropping it (the outgoing
// queue's last sender) ends the tx pump; its incoming queue's reader going
// away ends the rx pump at its next message.
struct CollabRelayLink {
  std::shared_ptr<CollabRelayShared> shared;
  ChannelSender<base::Bytes> outgoing;
  ChannelReceiver<base::Bytes> incoming;
};

// The pumps' ends of the two queues.
struct CollabPumpEnds {
  ChannelReceiver<base::Bytes> outgoing;
  ChannelSender<base::Bytes> incoming;
};

// A relay link over `table` and the queue ends its pumps take.
std::pair<CollabRelayLink, CollabPumpEnds> collab_relay_new(std::shared_ptr<stream::StreamTable> table);

// Queues one message (1 to 1048576 bytes) for the tx pump; the message is
// consumed in every case. Errors: "collab control stream is down",
// "collab message empty or too large", "collab send queue full",
// "collab writer stopped", "closed".
base::Result<void, stream::IoError> collab_rel_send(CollabRelayLink& link, base::Bytes message);

// The next received message, nothing when none has arrived yet, or
// "collab control stream is down" once the relay failed and every message
// received before has been taken.
base::Result<std::optional<base::Bytes>, stream::IoError> collab_rel_recv(CollabRelayLink& link);

// Writes every byte, repeating short writes; a write that accepts nothing
// fails with "failed to write whole buffer".
base::Result<void, stream::IoError> stream_write_all(stream::StreamHandle& stream, base::ByteView bytes);

// The 4-byte big-endian length followed by the message.
base::Bytes collab_frame(base::ByteView message);

// Cuts a collaboration stream's bytes, as they arrive in pieces of any size,
// back into messages; keepalive frames are skipped.
class CollabFrameDecoder {
 public:
  void feed(base::ByteView bytes);
  // The next whole message, nothing while more bytes are needed, or
  // "collab frame too large" for a length above 1048576 (the stream is then
  // unusable: the decoder stays failed).
  base::Result<std::optional<base::Bytes>, stream::IoError> next();
  // Bytes of an unfinished frame are waiting.
  bool mid_frame() const { return start_ < buffer_.size(); }

 private:
  base::Bytes buffer_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

// Thread bodies. The keepalive interval is a parameter so that tests need not
// wait 5 s for it.
void collab_tx_pump(std::shared_ptr<CollabRelayShared> shared, ChannelReceiver<base::Bytes> outgoing,
                    std::chrono::milliseconds keepalive = kCollabKeepaliveInterval);
void collab_rx_pump(std::shared_ptr<CollabRelayShared> shared, ChannelSender<base::Bytes> incoming);

// Starts "tr-collab-tx" and "tr-collab-rx" over the pump ends. On failure
// nothing is left running and the error is
// "Could not start the session thread: <system error>".
struct CollabPumps {
  std::thread tx;
  std::thread rx;
};
base::Result<CollabPumps, std::string> collab_start_pumps(
    const std::shared_ptr<CollabRelayShared>& shared, CollabPumpEnds ends,
    std::chrono::milliseconds keepalive = kCollabKeepaliveInterval);

}  // namespace tr::link
