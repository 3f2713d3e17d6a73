/*
 * Converts between Packet values and datagram bytes, a 12-byte header followed by a body laid out
 * by kind. Encoding visits the variant, reserves the size body_size gives and lets the matching
 * write_body overload append the fields. Decoding checks the header, switches on the kind byte and
 * passes the whole datagram to a decoder that checks lengths and values before it returns a
 * packet. A layout is therefore spread over write_body, body_size, the decoder and the kMinSize
 * constant, and these must change together. The functions keep no state between calls.
 */
#include "tr/proto/packet.hpp"

#include <algorithm>
#include <type_traits>

#include "tr/base/text.hpp"

namespace tr::proto {

using tr::base::ByteWriter;
using tr::base::Err;
using tr::base::get_i32le;
using tr::base::get_u16le;
using tr::base::get_u32le;
using tr::base::get_u64le;

// ---------------------------------------------------------------------------
// Header

void PacketHeader::write(std::uint8_t* out) const {
  out[kMagicOffset] = kPacketMagic[0];
  out[kMagicOffset + 1] = kPacketMagic[1];
  out[kVersionOffset] = kWireVersion;
  // Written as held, so a sealed bit already in kind goes out with it.
  out[kKindOffset] = kind;
  tr::base::store_le(out + kSequenceOffset, sequence);
  tr::base::store_le(out + kEpochOffset, epoch);
}

std::optional<PacketHeader> PacketHeader::peek(ByteView datagram) {
  // The length test comes first so that the two magic bytes and the later field reads stay inside
  // the datagram.
  if (datagram.size() < kHeaderSize || datagram[0] != kPacketMagic[0] || datagram[1] != kPacketMagic[1]) {
    return std::nullopt;
  }
  PacketHeader h;
  // The sealed bit is kept, so the receiver can tell from the result whether the body still has to
  // be opened.
  h.kind = datagram[kKindOffset];
  h.sequence = get_u32le(datagram, kSequenceOffset);
  h.epoch = get_u32le(datagram, kEpochOffset);
  return h;
}

void mark_sealed(std::uint8_t* header, std::uint32_t epoch) {
  // Only the top bit changes, so the packet kind stays readable in the low bits and mark_plain can
  // restore it. The sequence number is left alone.
  header[kKindOffset] |= kSealedKindBit;
  tr::base::store_le(header + kEpochOffset, epoch);
}

void mark_plain(std::uint8_t* header) {
  // A sealed video fragment goes from 0x81 back to 0x01. The cast narrows the int that ~ yields.
  header[kKindOffset] &= static_cast<std::uint8_t>(~kSealedKindBit);
  // Zero is the epoch encode_packet writes, so the header ends up as it was before mark_sealed.
  tr::base::store_le(header + kEpochOffset, std::uint32_t{0});
}

// ---------------------------------------------------------------------------
// Errors

DecodeError DecodeError::too_short(std::size_t need, std::size_t got) {
  // Each factory fills only the fields its kind uses. The rest keep their defaults, so the
  // defaulted operator== compares equal errors as equal.
  DecodeError e;
  e.kind = Kind::TooShort;
  e.need = need;
  e.got = got;
  return e;
}
DecodeError DecodeError::bad_magic(std::uint8_t b0, std::uint8_t b1) {
  DecodeError e;
  e.kind = Kind::BadMagic;
  e.magic = {b0, b1};
  return e;
}
DecodeError DecodeError::unsupported_version(std::uint8_t version) {
  DecodeError e;
  e.kind = Kind::UnsupportedVersion;
  e.value = version;
  return e;
}
DecodeError DecodeError::unknown_kind(std::uint8_t kind) {
  DecodeError e;
  e.kind = Kind::UnknownKind;
  e.value = kind;
  return e;
}
DecodeError DecodeError::unknown_codec(std::uint8_t codec) {
  DecodeError e;
  e.kind = Kind::UnknownCodec;
  e.value = codec;
  return e;
}
DecodeError DecodeError::unknown_input_event(std::uint8_t value) {
  DecodeError e;
  e.kind = Kind::UnknownInputEvent;
  e.value = value;
  return e;
}
DecodeError DecodeError::fragment_index_out_of_range(std::uint16_t index, std::uint16_t count) {
  DecodeError e;
  e.kind = Kind::FragmentIndexOutOfRange;
  e.index = index;
  e.count = count;
  return e;
}
DecodeError DecodeError::list_too_long(std::size_t entries) {
  DecodeError e;
  e.kind = Kind::ListTooLong;
  e.entries = entries;
  return e;
}
DecodeError DecodeError::unknown_privacy_value(std::uint8_t value) {
  DecodeError e;
  e.kind = Kind::UnknownPrivacyValue;
  e.value = value;
  return e;
}
DecodeError DecodeError::text_too_long(std::size_t bytes) {
  DecodeError e;
  e.kind = Kind::TextTooLong;
  // The byte count travels in entries, the field that ListTooLong uses for its entry count.
  e.entries = bytes;
  return e;
}

std::string DecodeError::message() const {
  using std::to_string;
  using tr::base::fill;
  switch (kind) {
    case Kind::TooShort:
      // The inner call puts need into the first placeholder and the outer one puts got into the
      // placeholder that is left.
      return fill(fill("datagram too short: need {} bytes, got {}", to_string(need)), to_string(got));
    case Kind::BadMagic: return "bad magic [" + to_string(magic[0]) + ", " + to_string(magic[1]) + "]";
    case Kind::UnsupportedVersion: return fill("unsupported wire version {}", to_string(value));
    case Kind::UnknownKind: return fill("unknown packet kind {}", to_string(value));
    case Kind::UnknownCodec: return fill("unknown codec id {}", to_string(value));
    case Kind::UnknownInputEvent: return fill("unknown input event type {}", to_string(value));
    case Kind::FragmentIndexOutOfRange:
      return fill(fill("fragment index {} out of range for count {}", to_string(index)), to_string(count));
    case Kind::ListTooLong: return fill("list of {} entries exceeds the per-packet limit", to_string(entries));
    case Kind::UnknownPrivacyValue: return fill("unknown privacy screen value {}", to_string(value));
    case Kind::TextTooLong:
      return fill("privacy screen text of {} bytes exceeds the per-packet limit", to_string(entries));
  }
  // Reached only if kind holds a value that is no enumerator, since every named kind returns
  // above.
  return "unknown decode error";
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Joins several lambdas into one callable whose overload resolution picks the lambda for the
// variant's current alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, whose types cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// 36 - 12 = 24 bytes for every event type: 8 for the send time and 16 for the action. Each branch
// of the InputEvent writer pads its action to those 16 bytes.
constexpr std::size_t kInputBodySize = InputEvent::kMinSize - kHeaderSize;

// The fixed fields add up to 32 bytes, which is kMinSize less the header. The payload has no
// length field of its own; it runs to the end of the datagram.
void write_body(ByteWriter& w, const VideoFragment& f) {
  w.u32le(f.frame_id);
  w.u64le(f.capture_us);
  w.u64le(f.encode_done_us);
  w.u16le(f.index);
  w.u16le(f.count);
  w.u8(f.codec);
  w.u8(f.flags);
  w.u32le(f.frame_len);
  w.u16le(f.parity_count);
  w.bytes(f.payload);
}

// Also 32 fixed bytes, but with three u16 fields before the codec, so codec and flags lie two
// bytes later than in a VideoFragment.
void write_body(ByteWriter& w, const FecParity& p) {
  w.u32le(p.frame_id);
  w.u64le(p.capture_us);
  w.u64le(p.encode_done_us);
  w.u16le(p.data_count);
  w.u16le(p.parity_index);
  w.u16le(p.parity_count);
  w.u8(p.codec);
  w.u8(p.flags);
  w.u32le(p.frame_len);
  w.bytes(p.shard);
}

void write_body(ByteWriter& w, const InputEvent& ev) {
  w.u64le(ev.send_time_us);
  std::visit(Overloaded{
                 [&](const PointerMove& m) {
                   w.u8(PointerMove::kType);
                   // The padding puts x at datagram offset 24 (12 header, 8 time, 1 type, 3
                   // zeros), where decode_input_event reads it.
                   w.zeros(3);
                   w.u16le(m.x);
                   w.u16le(m.y);
                   w.zeros(8);
                 },
                 [&](const PointerButton& b) {
                   w.u8(PointerButton::kType);
                   w.u8(b.button);
                   w.u8(b.down ? 1 : 0);
                   // 1 type, 1 button, 1 state and 13 zeros make the 16 action bytes.
                   w.zeros(13);
                 },
                 [&](const Scroll& s) {
                   w.u8(Scroll::kType);
                   w.zeros(3);
                   w.i32le(s.dx);
                   w.i32le(s.dy);
                   w.zeros(4);
                 },
                 [&](const Key& k) {
                   w.u8(Key::kType);
                   w.u8(k.modifiers);
                   w.u8(k.down ? 1 : 0);
                   // Keeps usage at offset 24, an even position that the decoder relies on.
                   w.zeros(1);
                   w.u16le(k.usage);
                   w.zeros(10);
                 },
             },
             ev.action);
}

void write_body(ByteWriter& w, const Nack& n) {
  // The same limit makes decode_nack refuse a longer list, so cutting here keeps the packet
  // decodable. The entries past the first 256 are not sent.
  const std::size_t count = std::min(n.sequences.size(), kMaxNackEntries);
  w.u16le(static_cast<std::uint16_t>(count));
  // Fills the body's first word so that the sequence numbers start at datagram offset 16; the
  // decoder does not read it.
  w.u16le(0);
  for (std::size_t i = 0; i < count; ++i) w.u32le(n.sequences[i]);
}

void write_body(ByteWriter& w, const KeyframeRequest& k) {
  w.u32le(k.last_frame_id);
  w.u8(k.reason);
  // Pads the body to 8 bytes, since the decoder refuses a datagram shorter than 20 even though the
  // padding carries nothing.
  w.zeros(3);
}

void write_body(ByteWriter& w, const Feedback& f) {
  // Keeps the oldest 128 arrivals, as the entries are in arrival order. A full packet is 20 + 8 *
  // 128 = 1044 bytes.
  const std::size_t count = std::min(f.entries.size(), kMaxFeedbackEntries);
  w.u16le(static_cast<std::uint16_t>(count));
  w.u16le(0);
  w.u32le(f.build_delay_us);
  for (std::size_t i = 0; i < count; ++i) {
    w.u32le(f.entries[i].sequence);
    w.u32le(f.entries[i].arrival_us);
  }
}

void write_body(ByteWriter& w, const LtrAck& a) {
  w.u32le(a.frame_id);
  w.zeros(4);
}

void write_body(ByteWriter& w, const LtrRefreshRequest& r) {
  w.u32le(r.last_frame_id);
  w.zeros(4);
}

void write_body(ByteWriter& w, const SessionEnd& e) {
  w.u8(e.why);
  w.zeros(7);
}

void write_body(ByteWriter& w, const PrivacyRequest& r) {
  w.u32le(r.request_id);
  w.u8(static_cast<std::uint8_t>(r.action));
  w.zeros(3);
}

void write_body(ByteWriter& w, const FrameInterval& f) {
  w.u32le(f.interval_us);
  w.zeros(4);
}

// Used by both write_body and body_size, so that the announced size and the bytes written agree
// when a text is cut.
std::size_t privacy_text_size(const PrivacyStatus& s) { return std::min(s.text.size(), kMaxPrivacyText); }

void write_body(ByteWriter& w, const PrivacyStatus& s) {
  w.u32le(s.request_id);
  w.u8(static_cast<std::uint8_t>(s.result));
  // Active and input-locked together give 0x03. The decoder refuses a byte with further bits set,
  // so a new flag needs a change on both sides.
  w.u8(static_cast<std::uint8_t>((s.active ? kPrivacyActiveFlag : 0) | (s.input_locked ? kPrivacyInputLockedFlag : 0)));
  w.u8(s.end_reason);
  w.zeros(1);
  // No deadline is sent as all ones, because 0 is a real remaining time.
  w.u64le(s.remaining_ms.value_or(kPrivacyNoRemaining));
  const auto* text = reinterpret_cast<const std::uint8_t*>(s.text.data());
  w.bytes(ByteView(text, privacy_text_size(s)));
}

// Must give exactly what write_body appends for the same body, list and text limits included.
std::size_t body_size(const PacketBody& body) {
  // The generic lambda at the end covers the kinds with an 8-byte body: KeyframeRequest, LtrAck,
  // LtrRefreshRequest, SessionEnd, PrivacyRequest and FrameInterval. A new kind with another body
  // size needs its own lambda, or it compiles and is counted as 8.
  return std::visit(
      Overloaded{
          [](const VideoFragment& f) { return VideoFragment::kMinSize - kHeaderSize + f.payload.size(); },
          [](const FecParity& p) { return FecParity::kMinSize - kHeaderSize + p.shard.size(); },
          [](const InputEvent&) { return kInputBodySize; },
          [](const Nack& n) { return 4 + 4 * std::min(n.sequences.size(), kMaxNackEntries); },
          [](const Feedback& f) { return 8 + 8 * std::min(f.entries.size(), kMaxFeedbackEntries); },
          [](const PrivacyStatus& s) { return PrivacyStatus::kMinSize - kHeaderSize + privacy_text_size(s); },
          [](const auto&) { return std::size_t{8}; },
      },
      body);
}

}  // namespace

// A Nack with 3 sequence numbers takes 12 + 4 + 12 = 28 bytes.
std::size_t encoded_size(const Packet& packet) { return kHeaderSize + body_size(packet.body); }

void encode_packet(const Packet& packet, Bytes& out) {
  // Room for the whole packet at once, so that the writes below need not reallocate the buffer
  // piece by piece.
  out.reserve(out.size() + encoded_size(packet));
  // The packet is appended behind whatever out already holds, so the header position is kept as an
  // offset.
  const std::size_t at = out.size();
  // The header bytes must exist before write() stores through the pointer, and the pointer is
  // taken only after this resize may have moved the buffer.
  out.resize(at + kHeaderSize);
  PacketHeader{static_cast<std::uint8_t>(packet.kind()), packet.sequence, 0}.write(out.data() + at);
  ByteWriter w(out);
  // Overload resolution picks the write_body for the alternative held; a body type without one
  // fails to compile.
  std::visit([&](const auto& body) { write_body(w, body); }, packet.body);
}

Bytes encode_packet_to_vec(const Packet& packet) {
  Bytes out;
  encode_packet(packet, out);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

using DecodeResult = tr::base::Result<Packet, DecodeError>;

// Accepts ids 1 to 3, although the senders write only kCodecIdH264.
bool codec_known(std::uint8_t codec) { return codec >= kMinCodecId && codec <= kMaxCodecId; }

// Like the other decoders, it reads at offsets counted from the start of the datagram, so 12 is
// the first body byte. decode_packet has already checked the header.
DecodeResult decode_video_fragment(ByteView b, std::uint32_t seq) {
  if (b.size() < VideoFragment::kMinSize) return Err{DecodeError::too_short(VideoFragment::kMinSize, b.size())};
  VideoFragment f;
  f.frame_id = get_u32le(b, 12);
  f.capture_us = get_u64le(b, 16);
  f.encode_done_us = get_u64le(b, 24);
  f.index = get_u16le(b, 32);
  f.count = get_u16le(b, 34);
  f.codec = b[36];
  f.flags = b[37];
  f.frame_len = get_u32le(b, 38);
  f.parity_count = get_u16le(b, 42);
  // Refuses a count of 0 as well, since no index is below it. frame_len is passed on without being
  // compared with the payload.
  if (f.index >= f.count) return Err{DecodeError::fragment_index_out_of_range(f.index, f.count)};
  if (!codec_known(f.codec)) return Err{DecodeError::unknown_codec(f.codec)};
  // A datagram of exactly 44 bytes gives an empty payload, which is how an empty frame arrives.
  f.payload.assign(b.begin() + VideoFragment::kMinSize, b.end());
  return Packet{seq, std::move(f)};
}

// The fixed fields of a FecParity body, checked; the shard is what follows.
tr::base::Result<FecParity, DecodeError> fec_parity_fields(ByteView b) {
  // Shared by decode_fec_parity and peek_fec_parity_shard so that both apply the same checks; the
  // returned shard is still empty.
  if (b.size() < FecParity::kMinSize) return Err{DecodeError::too_short(FecParity::kMinSize, b.size())};
  FecParity p;
  p.frame_id = get_u32le(b, 12);
  p.capture_us = get_u64le(b, 16);
  p.encode_done_us = get_u64le(b, 24);
  p.data_count = get_u16le(b, 32);
  p.parity_index = get_u16le(b, 34);
  p.parity_count = get_u16le(b, 36);
  p.codec = b[38];
  p.flags = b[39];
  p.frame_len = get_u32le(b, 40);
  // The second test also refuses a parity_count of 0, so an accepted packet has at least one data
  // fragment and one parity packet.
  if (p.data_count == 0 || p.parity_index >= p.parity_count) {
    return Err{DecodeError::fragment_index_out_of_range(p.parity_index, p.parity_count)};
  }
  if (!codec_known(p.codec)) return Err{DecodeError::unknown_codec(p.codec)};
  return p;
}

DecodeResult decode_fec_parity(ByteView b, std::uint32_t seq) {
  auto p = fec_parity_fields(b);
  if (!p) return Err{p.error()};
  // Copies the shard, so the packet outlives the datagram buffer, unlike the view from
  // peek_fec_parity_shard.
  p->shard.assign(b.begin() + FecParity::kMinSize, b.end());
  return Packet{seq, std::move(*p)};
}

DecodeResult decode_input_event(ByteView b, std::uint32_t seq) {
  // All event types have the same length, so this one test covers every read below.
  if (b.size() < InputEvent::kMinSize) return Err{DecodeError::too_short(InputEvent::kMinSize, b.size())};
  InputEvent ev;
  ev.send_time_us = get_u64le(b, 12);
  const std::uint8_t type = b[20];
  switch (type) {
    case PointerMove::kType: ev.action = PointerMove{get_u16le(b, 24), get_u16le(b, 26)}; break;
    case PointerButton::kType:
      // Buttons 0 to 4 pass. The error carries the refused button number, not the event type.
      if (b[21] > PointerButton::kMaxButton) return Err{DecodeError::unknown_input_event(b[21])};
      ev.action = PointerButton{b[21], b[22] != 0};
      break;
    case Scroll::kType: ev.action = Scroll{get_i32le(b, 24), get_i32le(b, 28)}; break;
    // Any state byte other than 0 counts as down, while the encoder writes 1.
    case Key::kType: ev.action = Key{b[21], b[22] != 0, get_u16le(b, 24)}; break;
    default: return Err{DecodeError::unknown_input_event(type)};
  }
  return Packet{seq, std::move(ev)};
}

DecodeResult decode_nack(ByteView b, std::uint32_t seq) {
  if (b.size() < Nack::kMinSize) return Err{DecodeError::too_short(Nack::kMinSize, b.size())};
  const std::size_t count = get_u16le(b, 12);
  // Tested before anything is reserved, so the count in the datagram cannot ask for more than 256
  // entries.
  if (count > kMaxNackEntries) return Err{DecodeError::list_too_long(count)};
  // These two figures count body bytes, not datagram bytes.
  const std::size_t need = 4 + 4 * count;
  // Cannot wrap, because the size is at least 16 here.
  const std::size_t body = b.size() - kHeaderSize;
  // For 3 entries need is 16: a 28-byte datagram just passes, and one of 27 is refused with need
  // 16, got 15. Bytes beyond the list are ignored.
  if (body < need) return Err{DecodeError::too_short(need, body)};
  Nack n;
  n.sequences.reserve(count);
  for (std::size_t i = 0; i < count; ++i) n.sequences.push_back(get_u32le(b, 16 + 4 * i));
  return Packet{seq, std::move(n)};
}

DecodeResult decode_keyframe_request(ByteView b, std::uint32_t seq) {
  if (b.size() < KeyframeRequest::kMinSize) return Err{DecodeError::too_short(KeyframeRequest::kMinSize, b.size())};
  const std::uint8_t reason = b[16];
  // Only reasons 1 to 3 pass, so a zeroed reason byte is refused.
  if (reason < kKeyframeReasonLater || reason > kKeyframeReasonUser) {
    return Err{DecodeError::unknown_input_event(reason)};
  }
  return Packet{seq, KeyframeRequest{get_u32le(b, 12), reason}};
}

DecodeResult decode_feedback(ByteView b, std::uint32_t seq) {
  if (b.size() < Feedback::kMinSize) return Err{DecodeError::too_short(Feedback::kMinSize, b.size())};
  const std::size_t count = get_u16le(b, 12);
  if (count > kMaxFeedbackEntries) return Err{DecodeError::list_too_long(count)};
  // Count word and build delay take 8 bytes, each entry 8 more. An empty list is valid and needs
  // only the minimum size.
  const std::size_t need = 8 + 8 * count;
  const std::size_t body = b.size() - kHeaderSize;
  if (body < need) return Err{DecodeError::too_short(need, body)};
  Feedback f;
  f.build_delay_us = get_u32le(b, 16);
  f.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Entry 2 has its sequence at offset 36 and its arrival time at 40; the check on need keeps
    // the last entry inside the datagram.
    f.entries.push_back(ArrivalEntry{get_u32le(b, 20 + 8 * i), get_u32le(b, 24 + 8 * i)});
  }
  return Packet{seq, std::move(f)};
}

DecodeResult decode_privacy_request(ByteView b, std::uint32_t seq) {
  if (b.size() < PrivacyRequest::kMinSize) return Err{DecodeError::too_short(PrivacyRequest::kMinSize, b.size())};
  const std::uint8_t action = b[16];
  // Checked before the cast, so the PrivacyAction in a decoded packet is one of the named values.
  if (action > static_cast<std::uint8_t>(PrivacyAction::Off)) return Err{DecodeError::unknown_privacy_value(action)};
  return Packet{seq, PrivacyRequest{get_u32le(b, 12), static_cast<PrivacyAction>(action)}};
}

DecodeResult decode_privacy_status(ByteView b, std::uint32_t seq) {
  if (b.size() < PrivacyStatus::kMinSize) return Err{DecodeError::too_short(PrivacyStatus::kMinSize, b.size())};
  PrivacyStatus s;
  s.request_id = get_u32le(b, 12);
  const std::uint8_t result = b[16];
  if (result > static_cast<std::uint8_t>(PrivacyResult::Failed)) return Err{DecodeError::unknown_privacy_value(result)};
  s.result = static_cast<PrivacyResult>(result);
  const std::uint8_t flags = b[17];
  // An unknown bit refuses the whole packet instead of being dropped: 0x04 fails, while 0x00 to
  // 0x03 pass.
  if ((flags & ~(kPrivacyActiveFlag | kPrivacyInputLockedFlag)) != 0)
    return Err{DecodeError::unknown_privacy_value(flags)};
  s.active = (flags & kPrivacyActiveFlag) != 0;
  s.input_locked = (flags & kPrivacyInputLockedFlag) != 0;
  s.end_reason = b[18];
  if (s.end_reason > kPrivacyEndMax) return Err{DecodeError::unknown_privacy_value(s.end_reason)};
  const std::uint64_t remaining = get_u64le(b, 20);
  // The all-ones mark leaves remaining_ms empty, reversing value_or in write_body; a 0 is kept as
  // a value.
  if (remaining != kPrivacyNoRemaining) s.remaining_ms = remaining;
  // The text has no length field: what follows the 28 fixed bytes is text, so a datagram of 28
  // bytes has none. The size check above keeps this from wrapping.
  const std::size_t text = b.size() - PrivacyStatus::kMinSize;
  if (text > kMaxPrivacyText) return Err{DecodeError::text_too_long(text)};
  // The explicit length is needed because the text on the wire has no terminator.
  s.text.assign(reinterpret_cast<const char*>(b.data()) + PrivacyStatus::kMinSize, text);
  return Packet{seq, std::move(s)};
}

}  // namespace

namespace {

// Size comes first so that the byte reads are in range, then magic, then version. The kind byte is
// left to the callers.
tr::base::Result<void, DecodeError> check_header(ByteView b) {
  if (b.size() < kHeaderSize) return Err{DecodeError::too_short(kHeaderSize, b.size())};
  if (b[0] != kPacketMagic[0] || b[1] != kPacketMagic[1]) return Err{DecodeError::bad_magic(b[0], b[1])};
  if (b[kVersionOffset] != kWireVersion) return Err{DecodeError::unsupported_version(b[kVersionOffset])};
  return tr::base::ok_result;
}

}  // namespace

tr::base::Result<std::optional<ByteView>, DecodeError> peek_fec_parity_shard(ByteView b) {
  if (auto h = check_header(b); !h) return Err{h.error()};
  // The whole byte is compared, so a datagram still marked sealed (0x83) also gives the empty
  // optional, which is a success and not an error.
  if (b[kKindOffset] != static_cast<std::uint8_t>(PacketKind::FecParity)) return std::optional<ByteView>{};
  auto p = fec_parity_fields(b);
  if (!p) return Err{p.error()};
  // The view points into the caller's datagram and is valid only as long as those bytes are.
  return std::optional<ByteView>{b.subspan(FecParity::kMinSize)};
}

DecodeResult decode_packet(ByteView b) {
  if (auto h = check_header(b); !h) return Err{h.error()};
  const std::uint32_t seq = get_u32le(b, kSequenceOffset);
  const std::uint8_t kind = b[kKindOffset];
  // The sealed bit is not masked off, so a sealed datagram must be opened and passed through
  // mark_plain first. Otherwise a kind byte of 0x81 ends in the default branch as unknown kind
  // 129.
  switch (kind) {
    case static_cast<std::uint8_t>(PacketKind::VideoFragment): return decode_video_fragment(b, seq);
    case static_cast<std::uint8_t>(PacketKind::InputEvent): return decode_input_event(b, seq);
    case static_cast<std::uint8_t>(PacketKind::FecParity): return decode_fec_parity(b, seq);
    case static_cast<std::uint8_t>(PacketKind::Nack): return decode_nack(b, seq);
    case static_cast<std::uint8_t>(PacketKind::KeyframeRequest): return decode_keyframe_request(b, seq);
    case static_cast<std::uint8_t>(PacketKind::Feedback): return decode_feedback(b, seq);
    case static_cast<std::uint8_t>(PacketKind::LtrAck):
      // The 4 bytes after the frame id must be there but are not read.
      if (b.size() < LtrAck::kMinSize) return Err{DecodeError::too_short(LtrAck::kMinSize, b.size())};
      return Packet{seq, LtrAck{get_u32le(b, 12)}};
    case static_cast<std::uint8_t>(PacketKind::LtrRefreshRequest):
      if (b.size() < LtrRefreshRequest::kMinSize) {
        return Err{DecodeError::too_short(LtrRefreshRequest::kMinSize, b.size())};
      }
      return Packet{seq, LtrRefreshRequest{get_u32le(b, 12)}};
    case static_cast<std::uint8_t>(PacketKind::SessionEnd):
      if (b.size() < SessionEnd::kMinSize) return Err{DecodeError::too_short(SessionEnd::kMinSize, b.size())};
      // Every value of the byte is accepted; one that matches none of the SessionEnd predicates
      // counts as no reason given.
      return Packet{seq, SessionEnd{b[12]}};
    case static_cast<std::uint8_t>(PacketKind::PrivacyRequest): return decode_privacy_request(b, seq);
    case static_cast<std::uint8_t>(PacketKind::PrivacyStatus): return decode_privacy_status(b, seq);
    case static_cast<std::uint8_t>(PacketKind::FrameInterval):
      if (b.size() < FrameInterval::kMinSize) return Err{DecodeError::too_short(FrameInterval::kMinSize, b.size())};
      // Too long an interval is lowered, not refused: 5,000,000 becomes 2,000,000, and 0 stays 0
      // for no limit.
      return Packet{seq, FrameInterval{std::min(get_u32le(b, 12), kMostFrameIntervalUs)}};
    default: return Err{DecodeError::unknown_kind(kind)};
  }
}

}  // namespace tr::proto
