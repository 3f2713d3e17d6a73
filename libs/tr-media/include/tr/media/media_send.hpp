#pragma once
// Putting a session's media and control packets on its link. Each lane's
// seal state is locked only while sealing, so that a lane's sequence numbers
// stay unique and rising while the socket send runs unlocked.

#include <string>

#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/proto/packet.hpp"

namespace tr::media {

inline constexpr const char* kMeshStoppedText = "The mesh link has stopped.";
// Session-end packets each side sends when it ends a session, back to back
// on the media lane: one lost on the way leaves the peer waiting for silence.
inline constexpr int kSessionEndCopies = 2;

// Seals the packet on the control (input) lane and sends it. On a mesh link
// the datagram is offered to the mesh thread without waiting: a full queue
// counts a dropped datagram and succeeds (input is resent until acknowledged);
// a mesh thread that has ended fails with "The mesh link has stopped.".
base::Result<void, std::string> send_control_packet(const link::MediaLink& link, const proto::Packet& packet);

// Seals the packet on the media lane of a direct or relayed link and sends it
// to the current path.
base::Result<void, std::string> send_media_packet(const link::MediaLink& link, const proto::Packet& packet);

// The media lane on either kind of link: send_media_packet on a direct or
// relayed link; on a mesh link the packet goes to the mesh thread's queue
// without waiting (it seals there), a full queue counting as sent and dropped.
base::Result<void, std::string> send_media_lane(const link::MediaLink& link, const proto::Packet& packet);

// A deep copy: payloads and lists are copied, fixed fields as they are.
inline proto::Packet clone_packet(const proto::Packet& packet) { return packet; }

}  // namespace tr::media
