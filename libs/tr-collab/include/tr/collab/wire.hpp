#pragma once
// The collaboration message (`Wire`) and the link that carries it.
//
// Every exchange between participants is one JSON object tagged by "w". Links
// carry messages as opaque byte strings; the limit of 1 MiB per message is
// enforced by whoever sends and receives (the synchronisation), not here.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/collab/records.hpp"

namespace tr::collab {

inline constexpr std::size_t kMaxMessageBytes = 1048576;
// Arrays and objects nested in one message, the message object counting as the first.
inline constexpr std::size_t kMaxMessageDepth = 127;

struct Hello {
  PairList vv;
  bool operator==(const Hello&) const = default;
};
struct Ops {
  std::vector<Op> ops;
  bool operator==(const Ops&) const = default;
};
struct PresenceMsg {
  Presence p;
  bool operator==(const PresenceMsg&) const = default;
};
struct BlobWant {
  std::string id;
  bool operator==(const BlobWant&) const = default;
};
struct BlobChunk {
  std::string id;
  u64 off = 0;
  u64 total = 0;
  tr::base::Bytes data;  // Base64 in JSON
  bool operator==(const BlobChunk&) const = default;
};

using Wire = std::variant<Hello, Ops, PresenceMsg, BlobWant, BlobChunk>;

struct WireError {
  std::string text;
  const std::string& message() const { return text; }
};

// Compact JSON, "w" first, fields in declared order. Writing cannot fail.
std::string encode_wire(const Wire& message);
// Leading and trailing whitespace allowed; anything else after the object is refused.
tr::base::Result<Wire, WireError> decode_wire(std::string_view bytes);

// `ops` as "ops" messages of at most `max_ops` ops and, where the ops allow,
// at most kMaxMessageBytes each (an op that alone is larger gets a message of
// its own), in order. A long history of full-size ops would otherwise make a
// message that no receiver accepts.
std::vector<std::string> encode_ops_messages(const std::vector<Op>& ops, std::size_t max_ops);

// An I/O-style error of a link, with its display text.
struct LinkError {
  std::string text;
  const std::string& message() const { return text; }
};

// One collaboration link: a reliable direction and an unreliable one. Neither
// receive operation waits; an empty optional means nothing is waiting.
class CollabLink {
 public:
  virtual ~CollabLink() = default;
  virtual tr::base::Result<void, LinkError> send(std::string message) = 0;
  virtual tr::base::Result<std::optional<std::string>, LinkError> try_recv() = 0;
  virtual tr::base::Result<void, LinkError> send_unreliable(std::string message) = 0;
  virtual tr::base::Result<std::optional<std::string>, LinkError> try_recv_unreliable() = 0;
};

}  // namespace tr::collab
