#pragma once
// The receive side of the four payload lanes, shared by the single-path link
// thread and the mesh link thread: a datagram is opened where it lies in the
// receive buffer, only its payload is copied out, and the payloads of one
// received batch reach each lane's channel under one hold of its lock. A
// batch's datagrams can be held and opened together at the flush, the cipher
// work shared with a WorkCrew's helpers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/link/link_channel.hpp"
#include "tr/transport/seal.hpp"
#include "work_crew.hpp"

namespace tr::link {

class LaneInbox {
 public:
  explicit LaneInbox(const transport::SymmetricKey& receive_key, std::shared_ptr<WorkCrew> crew = nullptr);

  // Where lane `index`'s receivers hand back payload buffers they have
  // finished with; payloads are copied into those before new ones are made.
  void use_spares(std::size_t index, ChannelReceiver<base::Bytes> spares);

  enum class Outcome : std::uint8_t {
    Parked,     // opened; its payload waits for flush()
    Discarded,  // opened, but a packet of another kind: no place on a payload lane
    Replayed,   // refused as replayed or too old
    Failed,     // refused: forged, malformed or sealed for another lane
  };
  // Opens a datagram of payload lane `index` (FILE, DEVS, PRES, COLL) in its
  // own buffer, which it may change.
  Outcome take(std::size_t index, std::span<std::uint8_t> datagram);

  // The same, opened at the next flush() with the other held datagrams
  // (their cipher work spread over the crew), each decided as take() would
  // decide it in the order held; its outcome is counted in what flush()
  // returns. The buffer must stay as it is until then.
  void hold(std::size_t index, std::span<std::uint8_t> datagram);

  // What flush() could not hand over: payloads refused by a full or closed
  // channel, and older ones a full evicting channel gave up for them.
  struct Flushed {
    std::size_t dropped = 0;
    std::size_t evicted = 0;
    // Outcomes of the held datagrams.
    std::size_t opened = 0;        // parked or discarded
    std::size_t opened_bytes = 0;  // their sizes as received
    std::size_t replayed = 0;
    std::size_t failed = 0;
  };
  // Opens the held datagrams, then hands the parked payloads to their channels, `lanes` in lane order; the
  // PRES lane's full channel gives up its oldest items, the others refuse the
  // newest.
  Flushed flush(const std::array<ChannelSender<base::Bytes>*, 4>& lanes);

 private:
  std::array<transport::OpenState, 4> open_;
  base::Bytes buffer_for(std::size_t index);
  // What an opened datagram (plain packet `plain`) of lane `index` comes to.
  Outcome settle(std::size_t index, base::ByteView plain);
  void open_held(Flushed& out);

  std::shared_ptr<WorkCrew> crew_;
  struct Held {
    std::size_t index;
    transport::PendingOpen pending;
  };
  std::vector<Held> held_;

  std::array<std::vector<base::Bytes>, 4> parked_;
  std::array<ChannelReceiver<base::Bytes>, 4> spares_;
  std::array<std::vector<base::Bytes>, 4> free_;  // taken from spares_, not yet filled
};

}  // namespace tr::link
