#pragma once
// "Still asking": while the person at the host decides whether to let a
// viewer in, the host repeats a signed "TRA2" datagram to the viewer, saying
// how many seconds its prompt still waits. The viewer's handshake then waits
// that long (and a little more) instead of giving up after its usual limit,
// and can tell its person that an answer is awaited. A viewer that does not
// know the datagram ignores it, as it ignores any unknown magic.
//
//   0   4  magic "TRA2"
//   4  16  session id
//   20  4  sequence, u32 little endian: 1 for the prompt's first signal, one more for each after
//   24  2  seconds the prompt still waits, u16 little endian
//   26 64  Ed25519 signature over the domain label, the session id, the sequence and the seconds
//
// The sequence binds each signal to its moment: the viewer takes only a
// sequence above the last it took, so a captured signal sent again changes
// nothing. The first format ("TRAK", without a sequence) is no longer read.

#include <cstdint>
#include <optional>

#include "tr/base/bytes.hpp"
#include "tr/link/refusal.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::link {

inline constexpr std::size_t kSessionAskingSize = 90;

struct StillAsking {
  std::uint32_t sequence = 0;
  std::uint32_t seconds = 0;
  bool operator==(const StillAsking&) const = default;
};

// Builds the datagram; seconds above 65535 are sent as 65535.
base::Bytes encode_session_asking(const rdv_client::DeviceKey& key, const SessionIdBytes& session_id,
                                  std::uint32_t sequence, std::uint64_t seconds);

// The sequence and seconds of a valid signal for this session signed by the
// peer, or nullopt for anything else.
std::optional<StillAsking> verify_session_asking(base::ByteView datagram, const SessionIdBytes& session_id,
                                                 const rdv_client::PublicKey& peer_key);

// How long a viewer's handshake waits for the host's person, from the
// verified signals it hears. The wait ends when the prompt first said it
// would, and never later than `cap_us` after the first signal (plus the
// grace), whatever the host sends: a later signal, a replayed one or a host
// that keeps asking cannot push it further.
class AnswerWait {
 public:
  AnswerWait(std::uint64_t cap_us, std::uint64_t grace_us) : cap_us_(cap_us), grace_us_(grace_us) {}

  // A verified signal heard at `now` (µs). False when it is ignored: its
  // sequence is not above the last one taken.
  bool heard(const StillAsking& signal, std::uint64_t now);
  // Whether any signal was taken.
  bool awaited() const { return last_sequence_.has_value(); }
  // The end of the wait (µs); 0 before any signal was taken.
  std::uint64_t deadline() const { return deadline_; }

 private:
  std::uint64_t cap_us_;
  std::uint64_t grace_us_;
  std::optional<std::uint32_t> last_sequence_;
  std::uint64_t hard_end_ = 0;
  std::uint64_t deadline_ = 0;
};

}  // namespace tr::link
