/*
 * Carries whole collab messages over byte streams, each framed by a big-endian length. A sender's
 * message goes into the outgoing channel, the tx pump frames it and writes it to a stream it
 * opens, and the rx pump cuts the accepted stream back into messages for the incoming channel. The
 * link and both pump threads share one CollabRelayShared: its down flag tells all sides that the
 * relay has ended, and its byte count bounds what waits to be sent. collab_relay_new has to come
 * first, since it makes the channel ends that collab_start_pumps hands to the threads.
 */
#include "tr/link/collab_relay.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "tr/base/bytes.hpp"
#include "tr/base/thread.hpp"

namespace tr::link {
namespace {

using stream::IoError;
using stream::IoErrorKind;

// How long one wait of the rx pump for room in the incoming queue lasts
// before it checks again whether the reader is still there.
constexpr std::chrono::milliseconds kIncomingRoomWait{200};

IoError broken_pipe(std::string text) { return IoError(IoErrorKind::BrokenPipe, std::move(text)); }

// Either sign is enough: the flag a pump has set, or a closed stream table that no pump has
// noticed yet. The acquire load pairs with the release store in mark_down.
bool relay_down(const CollabRelayShared& shared) {
  return shared.down.load(std::memory_order_acquire) || stream::stream_table_closed_reason(*shared.table).has_value();
}

// One read of the rx pump takes at most this much of the stream.
constexpr std::size_t kReadChunk = 64 * 1024;

void mark_down(CollabRelayShared& shared) { shared.down.store(true, std::memory_order_release); }

}  // namespace

std::pair<CollabRelayLink, CollabPumpEnds> collab_relay_new(std::shared_ptr<stream::StreamTable> table) {
  auto shared = std::make_shared<CollabRelayShared>(std::move(table));
  // The outgoing queue is bounded by its byte count, not by its length.
  auto [out_tx, out_rx] = make_channel<base::Bytes>(std::numeric_limits<std::size_t>::max());
  // This queue is bounded by its number of messages, so a slow reader makes the rx pump wait
  // instead of letting memory grow.
  auto [in_tx, in_rx] = make_channel<base::Bytes>(kCollabIncomingCapacity);
  return {CollabRelayLink{shared, std::move(out_tx), std::move(in_rx)},
          CollabPumpEnds{std::move(out_rx), std::move(in_tx)}};
}

// Does not wait for room: success means the message is queued, not that it was written to the
// stream.
base::Result<void, IoError> collab_rel_send(CollabRelayLink& link, base::Bytes message) {
  if (!link.shared || relay_down(*link.shared)) return base::Err{broken_pipe(kCollabDownText)};
  // Kept apart because the push below moves the message away, and the reservation must be given
  // back with the same length.
  const std::uint64_t length = message.size();
  // An empty message cannot be sent, because a frame of length zero is the keepalive and the
  // decoder skips it.
  if (length == 0 || length > kMaxCollabMessage)
    return base::Err{IoError(IoErrorKind::Other, "collab message empty or too large")};
  if (!link.outgoing.valid()) return base::Err{broken_pipe("closed")};

  // Reserve in one step so that concurrent senders can never pass the limit
  // together; a refused or failed put gives the reservation back.
  auto& queued = link.shared->queued_bytes;
  std::uint64_t current = queued.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads current, so the limit is tested again on the fresh total. With
    // room for 10 bytes and two senders of 8, one reserves and the other then finds only 2 left
    // and is refused.
    if (current + length > kMaxCollabQueuedBytes)
      return base::Err{IoError(IoErrorKind::Other, "collab send queue full")};
  } while (
      !queued.compare_exchange_weak(current, current + length, std::memory_order_acq_rel, std::memory_order_relaxed));

  switch (link.outgoing.try_push(std::move(message))) {
    case PushResult::Accepted: return base::ok_result;
    case PushResult::Full:
    case PushResult::Closed: break;
  }
  queued.fetch_sub(length, std::memory_order_acq_rel);
  return base::Err{broken_pipe("collab writer stopped")};
}

// Tries the queue before the down flag, so messages already queued are still handed out after the
// relay went down. An empty optional means nothing has come yet; an error means the relay has
// ended.
base::Result<std::optional<base::Bytes>, IoError> collab_rel_recv(CollabRelayLink& link) {
  if (auto message = link.incoming.try_pop()) return std::optional<base::Bytes>(std::move(*message));
  if (link.shared && !relay_down(*link.shared)) return std::optional<base::Bytes>();
  return base::Err{broken_pipe(kCollabDownText)};
}

base::Result<void, IoError> stream_write_all(stream::StreamHandle& stream, base::ByteView bytes) {
  while (!bytes.empty()) {
    auto n = stream::rstream_write(stream, bytes);
    if (!n) return base::Err{n.error()};
    // A write that takes nothing counts as a failure, otherwise this loop would spin without
    // progress.
    if (*n == 0) return base::Err{IoError(IoErrorKind::Other, "failed to write whole buffer")};
    bytes = bytes.subspan(*n);
  }
  return base::ok_result;
}

// A message of 300 bytes gets the header 00 00 01 2C. The size must fit 32 bits, since the cast
// would cut off more.
base::Bytes collab_frame(base::ByteView message) {
  base::Bytes frame(kCollabFrameHeaderSize + message.size());
  base::store_be<std::uint32_t>(frame.data(), static_cast<std::uint32_t>(message.size()));
  std::copy(message.begin(), message.end(), frame.begin() + kCollabFrameHeaderSize);
  return frame;
}

// Keeps start_ at the first unread byte. Old bytes are moved out only once they fill half the
// buffer: at 40 read of 100 nothing moves, at 50 the remaining 50 move to the front. This keeps
// copying small against the bytes received.
void CollabFrameDecoder::feed(base::ByteView bytes) {
  // Drop what was consumed before the buffer grows again.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Returns one message per call and an empty optional when the next frame is incomplete, so the
// caller repeats it until empty before feeding more.
base::Result<std::optional<base::Bytes>, IoError> CollabFrameDecoder::next() {
  for (;;) {
    if (failed_) return base::Err{IoError(IoErrorKind::Other, kCollabFrameTooLargeText)};
    const std::size_t available = buffer_.size() - start_;
    if (available < kCollabFrameHeaderSize) return std::optional<base::Bytes>();
    const std::uint32_t length = base::load_be<std::uint32_t>(buffer_.data() + start_);
    if (length > kMaxCollabMessage) {
      // The failure is lasting: once a length cannot be accepted, there is no way to tell where
      // the next frame begins.
      failed_ = true;
      continue;
    }
    // The header is known to be there, so the subtraction cannot wrap below zero.
    if (available - kCollabFrameHeaderSize < length) return std::optional<base::Bytes>();
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + kCollabFrameHeaderSize);
    // Steps over empty frames as well, so a run of keepalives is used up within one call.
    start_ += kCollabFrameHeaderSize + length;
    if (length == 0) continue;
    return std::optional<base::Bytes>(base::Bytes(from, from + length));
  }
}

void collab_tx_pump(std::shared_ptr<CollabRelayShared> shared, ChannelReceiver<base::Bytes> outgoing,
                    std::chrono::milliseconds keepalive) {
  auto opened = stream::rstream_open(shared->table);
  if (!opened) {
    mark_down(*shared);
    return;
  }
  stream::StreamHandle stream = std::move(opened).value();
  const base::Bytes empty_frame(kCollabFrameHeaderSize, 0);
  if (!stream_write_all(stream, empty_frame)) {
    mark_down(*shared);
    stream::rstream_close(stream);
    return;
  }
  for (;;) {
    // No message means either that the keepalive time passed or that the senders are gone. Only
    // the second ends the pump; the first sends an empty frame.
    auto message = outgoing.pop_wait(keepalive);
    if (!message && outgoing.disconnected()) break;  // the relay link is gone
    base::Bytes frame = empty_frame;
    if (message) {
      // Gives back what collab_rel_send reserved. It happens before the write, so the limit covers
      // waiting messages and not the one being written.
      shared->queued_bytes.fetch_sub(message->size(), std::memory_order_acq_rel);
      frame = collab_frame(*message);
    }
    if (!stream_write_all(stream, frame)) {
      mark_down(*shared);
      break;
    }
  }
  stream::rstream_close(stream);
}

void collab_rx_pump(std::shared_ptr<CollabRelayShared> shared, ChannelSender<base::Bytes> incoming) {
  std::optional<stream::StreamHandle> stream;
  while (!stream) {
    stream = stream::stream_table_accept(shared->table);
    // An accept without a stream is tried again for as long as the relay is up.
    if (!stream && relay_down(*shared)) {
      mark_down(*shared);
      return;
    }
  }

  // Failing the table as well as setting the flag lets the tx pump end at its next write.
  auto fail = [&](const char* reason) {
    mark_down(*shared);
    stream::rstream_fail(*shared->table, reason);
  };
  CollabFrameDecoder decoder;
  base::Bytes chunk(kReadChunk);
  for (bool running = true; running;) {
    // One read can hold many frames, so the decoder is emptied before the stream is read again.
    for (;;) {
      auto message = decoder.next();
      if (!message) {
        fail(kCollabFrameTooLargeText);
        running = false;
        break;
      }
      if (!*message) break;
      // The same message is offered until it is taken or the channel closes. No reading happens
      // meanwhile, so a slow reader holds back the stream.
      PushResult put = PushResult::Full;
      while (put == PushResult::Full) put = incoming.push_wait(**message, kIncomingRoomWait);
      if (put == PushResult::Closed) {
        running = false;  // nobody reads any more
        break;
      }
    }
    if (!running) break;
    auto n = stream::rstream_read(*stream, chunk);
    // Zero bytes mean the end of the stream, which ends the relay just as a read error does.
    if (!n || *n == 0) {
      fail(kCollabStreamClosedText);
      break;
    }
    decoder.feed(base::ByteView(chunk).first(*n));
  }
  stream::rstream_close(*stream);
}

base::Result<CollabPumps, std::string> collab_start_pumps(const std::shared_ptr<CollabRelayShared>& shared,
                                                          CollabPumpEnds ends, std::chrono::milliseconds keepalive) {
  CollabPumps pumps;
  // Each thread holds its own reference to the shared state, so that state lasts until the last
  // pump has ended.
  auto tx = base::spawn_named("tr-collab-tx", [shared, out = std::move(ends.outgoing), keepalive]() mutable {
    collab_tx_pump(shared, std::move(out), keepalive);
  });
  if (!tx) return base::Err{"Could not start the session thread: " + tx.error()};
  pumps.tx = std::move(tx).value();
  auto rx = base::spawn_named(
      "tr-collab-rx", [shared, in = std::move(ends.incoming)]() mutable { collab_rx_pump(shared, std::move(in)); });
  if (!rx) {
    // The tx pump ends at its next write once the table has failed.
    mark_down(*shared);
    stream::rstream_fail(*shared->table, kCollabStreamClosedText);
    // Waits for the tx pump, so that no thread is left running behind the error.
    pumps.tx.join();
    return base::Err{"Could not start the session thread: " + rx.error()};
  }
  pumps.rx = std::move(rx).value();
  return pumps;
}

}  // namespace tr::link
