#pragma once
// The media and control datagrams of a session: the 12-byte header, the
// packet kinds, their in-memory form and the codec between the two.
//
// Every multi-byte integer on the wire is little-endian. The codec knows
// nothing of keys: sealing encodes with encode_packet_to_vec and then marks
// the header (sealed bit, key epoch) and encrypts the body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::proto {

using tr::base::Bytes;
using tr::base::ByteView;

// ---------------------------------------------------------------------------
// Header

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::array<std::uint8_t, 2> kPacketMagic = {'T', 'R'};
inline constexpr std::uint8_t kWireVersion = 1;
// Set in the kind byte of a sealed datagram only; a plain packet never has it.
inline constexpr std::uint8_t kSealedKindBit = 0x80;

inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 2;
inline constexpr std::size_t kKindOffset = 3;
inline constexpr std::size_t kSequenceOffset = 4;
inline constexpr std::size_t kEpochOffset = 8;

enum class PacketKind : std::uint8_t {
  VideoFragment = 1,
  InputEvent = 2,
  FecParity = 3,
  Nack = 4,
  KeyframeRequest = 5,
  Feedback = 6,
  LtrAck = 7,
  LtrRefreshRequest = 8,
  SessionEnd = 9,
  PrivacyRequest = 10,
  PrivacyStatus = 11,
  FrameInterval = 12,
};

// The raw header fields. `kind` is the byte as on the wire, sealed bit
// included; `epoch` is 0 in a plain packet and the lane's key epoch once
// sealed.
struct PacketHeader {
  std::uint8_t kind = 0;
  std::uint32_t sequence = 0;
  std::uint32_t epoch = 0;

  bool sealed() const { return (kind & kSealedKindBit) != 0; }
  std::uint8_t plain_kind() const { return static_cast<std::uint8_t>(kind & ~kSealedKindBit); }

  // Writes magic, version 1, kind, sequence and epoch word into out[0..12).
  void write(std::uint8_t* out) const;
  // The raw fields of a datagram of at least 12 bytes that starts with the
  // packet magic; nothing otherwise. Version and kind are not checked.
  static std::optional<PacketHeader> peek(ByteView datagram);

  bool operator==(const PacketHeader&) const = default;
};

// Turns an encoded plain packet (at least 12 bytes) into the header of a
// sealed datagram in place: sets the sealed bit and writes the key epoch.
void mark_sealed(std::uint8_t* header, std::uint32_t epoch);
// The reverse: clears the sealed bit and zeroes the epoch word.
void mark_plain(std::uint8_t* header);

// ---------------------------------------------------------------------------
// Bodies

// Frame flags of kinds 1 and 3.
inline constexpr std::uint8_t kFrameFlagKeyframe = 0x03;  // bits 0 and 1 together
inline constexpr std::uint8_t kFrameFlagLtr = 0x08;

inline constexpr std::uint8_t kMinCodecId = 1;
inline constexpr std::uint8_t kMaxCodecId = 3;
// Both video senders write this codec id into every fragment and parity packet.
inline constexpr std::uint8_t kCodecIdH264 = 1;

// Kind 1: one piece of an encoded video frame.
struct VideoFragment {
  static constexpr std::size_t kMinSize = 44;
  std::uint32_t frame_id = 0;
  std::uint64_t capture_us = 0;
  std::uint64_t encode_done_us = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint8_t codec = kCodecIdH264;
  std::uint8_t flags = 0;
  std::uint32_t frame_len = 0;
  std::uint16_t parity_count = 0;  // FecParity packets sent for this frame
  Bytes payload;

  bool operator==(const VideoFragment&) const = default;
};

// Kind 3: one Reed-Solomon recovery shard of a frame. Carries the frame's
// identity so that it can open a frame entry by itself.
struct FecParity {
  static constexpr std::size_t kMinSize = 44;
  std::uint32_t frame_id = 0;
  std::uint64_t capture_us = 0;
  std::uint64_t encode_done_us = 0;
  std::uint16_t data_count = 0;  // fragment count of the frame, never 0
  std::uint16_t parity_index = 0;
  std::uint16_t parity_count = 0;
  std::uint8_t codec = kCodecIdH264;
  std::uint8_t flags = 0;
  std::uint32_t frame_len = 0;
  Bytes shard;

  bool operator==(const FecParity&) const = default;
};

// Input event types (wire values 1 to 4).
struct PointerMove {
  static constexpr std::uint8_t kType = 1;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const PointerMove&) const = default;
};
struct PointerButton {
  static constexpr std::uint8_t kType = 2;
  static constexpr std::uint8_t kMaxButton = 4;
  std::uint8_t button = 0;
  bool down = false;
  bool operator==(const PointerButton&) const = default;
};
struct Scroll {
  static constexpr std::uint8_t kType = 3;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  static constexpr std::uint8_t kType = 4;
  std::uint8_t modifiers = 0;
  bool down = false;
  std::uint16_t usage = 0;  // USB HID usage
  bool operator==(const Key&) const = default;
};
using InputAction = std::variant<PointerMove, PointerButton, Scroll, Key>;

// Kind 2: one input event of the viewer.
struct InputEvent {
  static constexpr std::size_t kMinSize = 36;
  std::uint64_t send_time_us = 0;  // viewer's monotonic uptime clock
  InputAction action;

  bool operator==(const InputEvent&) const = default;
};

// Kind 4: packet sequence numbers the viewer is missing.
inline constexpr std::size_t kMaxNackEntries = 256;
struct Nack {
  static constexpr std::size_t kMinSize = 16;
  std::vector<std::uint32_t> sequences;

  bool operator==(const Nack&) const = default;
};

// Kind 5 reasons.
inline constexpr std::uint8_t kKeyframeReasonLater = 1;
inline constexpr std::uint8_t kKeyframeReasonBeforeFirstFrame = 2;
inline constexpr std::uint8_t kKeyframeReasonUser = 3;

// Kind 5: the viewer asks for a keyframe.
struct KeyframeRequest {
  static constexpr std::size_t kMinSize = 20;
  std::uint32_t last_frame_id = 0;  // last delivered frame, 0 when none
  std::uint8_t reason = kKeyframeReasonLater;

  bool operator==(const KeyframeRequest&) const = default;
};

// One arrival record of a Feedback packet.
struct ArrivalEntry {
  std::uint32_t sequence = 0;
  std::uint32_t arrival_us = 0;  // low 32 bits of the viewer's uptime clock
  bool operator==(const ArrivalEntry&) const = default;
};

// Kind 6: transport feedback for congestion control.
inline constexpr std::size_t kMaxFeedbackEntries = 128;
struct Feedback {
  static constexpr std::size_t kMinSize = 20;
  // Microseconds between the newest recorded arrival and building this packet.
  std::uint32_t build_delay_us = 0;
  std::vector<ArrivalEntry> entries;  // in arrival order

  bool operator==(const Feedback&) const = default;
};

// Kind 7: a long-term-reference frame was received.
struct LtrAck {
  static constexpr std::size_t kMinSize = 20;
  std::uint32_t frame_id = 0;
  bool operator==(const LtrAck&) const = default;
};

// Kind 8: the viewer asks for a fresh long-term reference.
struct LtrRefreshRequest {
  static constexpr std::size_t kMinSize = 20;
  std::uint32_t last_frame_id = 0;  // last delivered frame, 0 when none
  bool operator==(const LtrRefreshRequest&) const = default;
};

// Kind 9: the sender has ended the session (its user ended it, or it is
// shutting down). Sealed on the media lane like every packet there, so only
// the peer can send it. The first body byte says why (kSessionEndByPerson:
// the person at the sender ended it on purpose; kSessionEndProgramClosed:
// the program at the sender was closed, by a stop request or Quit;
// kSessionEndLinkLost: nothing came from this peer for so long that the
// sender gave the link up; any other value, as older senders write zeros: no
// reason given, which is also how a peer reads a reason newer than itself,
// an older one kSessionEndLinkLost among them); the other 7 are reserved, written
// as zeros and not read. A peer that knows no kind 9 drops it and finds the
// end by silence.
inline constexpr std::uint8_t kSessionEndUnspecified = 0;
inline constexpr std::uint8_t kSessionEndByPerson = 1;
inline constexpr std::uint8_t kSessionEndProgramClosed = 2;
inline constexpr std::uint8_t kSessionEndLinkLost = 3;
struct SessionEnd {
  static constexpr std::size_t kMinSize = 20;
  std::uint8_t why = kSessionEndUnspecified;
  bool by_person() const { return why == kSessionEndByPerson; }
  bool program_closed() const { return why == kSessionEndProgramClosed; }
  bool link_lost() const { return why == kSessionEndLinkLost; }
  bool operator==(const SessionEnd&) const = default;
};

// What a viewer asks of the host's privacy screen (kind 10 action byte).
enum class PrivacyAction : std::uint8_t { Query = 0, On = 1, Off = 2 };

// Kind 10: the viewer asks the host to switch its privacy screen on or off,
// or how it stands. Sealed on the media lane, so only the session's peer can
// send it; the host answers every request with a PrivacyStatus of the same
// id. Ids rise by one per request of a session (serially, skipping 0); a
// resend keeps its id, so the host acts on each id once.
struct PrivacyRequest {
  static constexpr std::size_t kMinSize = 20;
  std::uint32_t request_id = 0;
  PrivacyAction action = PrivacyAction::Query;
  bool operator==(const PrivacyRequest&) const = default;
};

// Kind 11 outcome byte.
enum class PrivacyResult : std::uint8_t {
  Done = 0,       // acted on (or answered); the state is the host's now
  NoControl = 1,  // this viewer may not control the host
  Failed = 2,     // the host tried and could not; `text` says why
};
// Kind 11 end-reason byte: why the screen last ended (0: never ended).
inline constexpr std::uint8_t kPrivacyEndNone = 0;
inline constexpr std::uint8_t kPrivacyEndMax = 4;  // hotkey 1, deadline 2, requested 3, shutdown 4
inline constexpr std::uint8_t kPrivacyActiveFlag = 0x01;
inline constexpr std::uint8_t kPrivacyInputLockedFlag = 0x02;
inline constexpr std::uint64_t kPrivacyNoRemaining = ~std::uint64_t{0};
// A failure text longer than this is cut when sent and refused when received.
inline constexpr std::size_t kMaxPrivacyText = 512;

// Kind 11: the host's answer to a PrivacyRequest: the outcome, the privacy
// screen's state after it and, on failure, the host's text.
struct PrivacyStatus {
  static constexpr std::size_t kMinSize = 28;
  std::uint32_t request_id = 0;
  PrivacyResult result = PrivacyResult::Done;
  bool active = false;
  bool input_locked = false;
  std::uint8_t end_reason = kPrivacyEndNone;
  std::optional<std::uint64_t> remaining_ms;
  std::string text;
  bool operator==(const PrivacyStatus&) const = default;
};

// The longest interval between frames a viewer may ask for, so that a window
// back at full speed is current again within a few seconds; no window asks
// for more. A larger value from a peer is read as this.
inline constexpr std::uint32_t kMostFrameIntervalUs = 2'000'000;

// Kind 12: the least time between frames the viewer's window can take, in
// microseconds (0: no limit); the host encodes no picture sooner after the
// last one, but for a keyframe asked for. Sealed on the media lane like the
// viewer's other feedback and, like it, best effort: the viewer repeats it
// while it is not 0. A host that knows no kind 12 drops it and sends every
// frame, as before.
struct FrameInterval {
  static constexpr std::size_t kMinSize = 20;
  std::uint32_t interval_us = 0;
  bool operator==(const FrameInterval&) const = default;
};

// Alternative index + 1 is the kind number.
using PacketBody = std::variant<VideoFragment, InputEvent, FecParity, Nack, KeyframeRequest, Feedback, LtrAck,
                                LtrRefreshRequest, SessionEnd, PrivacyRequest, PrivacyStatus, FrameInterval>;

struct Packet {
  std::uint32_t sequence = 0;
  PacketBody body;

  PacketKind kind() const { return static_cast<PacketKind>(body.index() + 1); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&body);
  }

  bool operator==(const Packet&) const = default;
};

// Identity of an encoded frame, written into each of its fragments.
struct FrameMeta {
  std::uint64_t capture_us = 0;
  std::uint64_t encode_done_us = 0;
  std::uint32_t frame_id = 0;
  std::uint8_t flags = 0;
  std::uint8_t codec = kCodecIdH264;
  bool operator==(const FrameMeta&) const = default;
};

// ---------------------------------------------------------------------------
// Errors

struct DecodeError {
  enum class Kind : std::uint8_t {
    TooShort,
    BadMagic,
    UnsupportedVersion,
    UnknownKind,
    UnknownCodec,
    UnknownInputEvent,
    FragmentIndexOutOfRange,
    ListTooLong,
    UnknownPrivacyValue,
    TextTooLong,
  };

  Kind kind = Kind::TooShort;
  std::size_t need = 0;                 // TooShort
  std::size_t got = 0;                  // TooShort
  std::array<std::uint8_t, 2> magic{};  // BadMagic
  std::uint8_t value = 0;               // UnsupportedVersion, UnknownKind, UnknownCodec, UnknownInputEvent,
                                        // UnknownPrivacyValue
  std::uint16_t index = 0;              // FragmentIndexOutOfRange
  std::uint16_t count = 0;              // FragmentIndexOutOfRange
  std::size_t entries = 0;              // ListTooLong, TextTooLong (bytes)

  static DecodeError too_short(std::size_t need, std::size_t got);
  static DecodeError bad_magic(std::uint8_t b0, std::uint8_t b1);
  static DecodeError unsupported_version(std::uint8_t version);
  static DecodeError unknown_kind(std::uint8_t kind);
  static DecodeError unknown_codec(std::uint8_t codec);
  static DecodeError unknown_input_event(std::uint8_t value);
  static DecodeError fragment_index_out_of_range(std::uint16_t index, std::uint16_t count);
  static DecodeError list_too_long(std::size_t entries);
  static DecodeError unknown_privacy_value(std::uint8_t value);
  static DecodeError text_too_long(std::size_t bytes);

  std::string message() const;
  std::string to_string() const { return message(); }

  bool operator==(const DecodeError&) const = default;
};

// ---------------------------------------------------------------------------
// Codec

// Appends header (epoch word 0) and body. Never fails; Nack and Feedback lists
// beyond their per-packet limit are cut to it. Fields are written unchanged.
void encode_packet(const Packet& packet, Bytes& out);
// A fresh buffer of exactly 12 + body bytes.
Bytes encode_packet_to_vec(const Packet& packet);
// Size of encode_packet's output for this packet.
std::size_t encoded_size(const Packet& packet);

tr::base::Result<Packet, DecodeError> decode_packet(ByteView bytes);

// The shard of an encoded FecParity packet, checked as decode_packet checks
// it but left where it lies; nothing when the packet is of another kind
// (decode_packet tells whether that one decodes). The receive path of the
// payload lanes takes their datagrams' payload this way.
tr::base::Result<std::optional<ByteView>, DecodeError> peek_fec_parity_shard(ByteView bytes);

}  // namespace tr::proto
