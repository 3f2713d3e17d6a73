#pragma once
// Helpers shared by the link's senders and its link thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/proto/packet.hpp"

namespace tr::link {

// sendto that rides out a full socket buffer: it waits for writability a few
// milliseconds at a time, gives up after a bounded number of waits or when
// `stop` is raised, and returns any other error's text at once.
base::Result<std::size_t, std::string> send_with_retry(int fd, const SocketAddr& to, base::ByteView datagram,
                                                       const std::atomic<bool>* stop);

// An application datagram of a lane: a kind-3 packet whose fields describe a
// one-shard frame of the payload's length, so that it decodes like any other.
proto::Packet application_datagram(std::uint32_t sequence, base::ByteView payload);

}  // namespace tr::link
