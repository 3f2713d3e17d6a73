/*
 * Parses an MP4 movie fragment header (moof) into plain structs: the sequence number and, for each
 * track, its decode time and sample runs. decode_moof checks the outer box and splits its body,
 * then decode_traf and decode_trun handle the levels below. Box bodies are views into the caller's
 * bytes, which must stay alive during the call. Sizes and counts come from the input, so they are
 * checked against the bytes left before use. Box types that are not handled are skipped.
 */
#include "tr/record/moof.hpp"

namespace tr::record {
namespace {

using tr::base::ByteView;
using tr::base::Err;

struct Box {
  std::uint32_t type = 0;
  ByteView body;
};

// Packs the letters in file order, so the value compares directly with a big-endian load: "moof"
// gives 0x6D6F6F66. The fifth array element is the closing zero.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(s[0]) << 24) | (static_cast<std::uint32_t>(s[1]) << 16) |
         (static_cast<std::uint32_t>(s[2]) << 8) | static_cast<std::uint32_t>(s[3]);
}

// Reads big-endian fields from a body, remembering when it ran past the end.
class Cursor {
 public:
  explicit Cursor(ByteView b) : b_(b) {}
  template <class T>
  T get() {
    // pos_ never passes the end, so the subtraction cannot wrap. After a failure the cursor stays
    // at the end and bad_ stays set, so callers can read several fields and check bad() once.
    if (b_.size() - pos_ < sizeof(T)) {
      bad_ = true;
      pos_ = b_.size();
      return 0;
    }
    T v = tr::base::load_be<T>(b_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  bool bad() const { return bad_; }
  std::size_t left() const { return b_.size() - pos_; }

 private:
  ByteView b_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

// Splits `data` into boxes; 64-bit sizes are accepted, size 0 means "to the end".
tr::base::Result<std::vector<Box>, std::string> split_boxes(ByteView data) {
  std::vector<Box> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 8) return Err{std::string("truncated box header")};
    std::uint64_t size = tr::base::load_be<std::uint32_t>(data.data() + pos);
    std::uint32_t type = tr::base::load_be<std::uint32_t>(data.data() + pos + 4);
    std::size_t head = 8;
    // Size 1 means that the real size follows the type as 64 bits, which makes the header 16 bytes
    // long.
    if (size == 1) {
      if (data.size() - pos < 16) return Err{std::string("truncated box header")};
      size = tr::base::load_be<std::uint64_t>(data.data() + pos + 8);
      head = 16;
    } else if (size == 0) {
      size = data.size() - pos;
    }
    // Compared as 64 bits before any narrowing, and without adding to pos, so nothing can
    // overflow. The lower bound also keeps the loop moving: a size of 5 is refused.
    if (size < head || size > data.size() - pos) return Err{std::string("box size out of range")};
    out.push_back({type, data.subspan(pos + head, static_cast<std::size_t>(size) - head)});
    pos += static_cast<std::size_t>(size);
  }
  return out;
}

tr::base::Result<Trun, std::string> decode_trun(ByteView body) {
  Cursor c(body);
  std::uint32_t vf = c.get<std::uint32_t>();
  Trun t;
  t.version = static_cast<std::uint8_t>(vf >> 24);
  t.flags = vf & 0xFFFFFF;
  std::uint32_t count = c.get<std::uint32_t>();
  if (t.flags & 0x1) t.data_offset = static_cast<std::int32_t>(c.get<std::uint32_t>());
  if (t.flags & 0x4) t.first_sample_flags = c.get<std::uint32_t>();
  // Each of these flags adds one 32-bit field per sample. Flags 0x300 make 8 bytes per sample, so
  // 80 bytes left allow a count of 10 at most.
  std::size_t per_sample = 0;
  for (std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
    if (t.flags & bit) per_sample += 4;
  if (c.bad()) return Err{std::string("truncated trun")};
  // The count comes from the file: never reserve more than the box can hold.
  if (per_sample > 0 && count > c.left() / per_sample) return Err{std::string("trun sample count out of range")};
  // Without per-sample fields the box length says nothing about the count, so a fixed cap limits
  // the memory used.
  if (per_sample == 0 && count > 1'000'000) return Err{std::string("trun sample count out of range")};
  t.samples.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    TrunSample s;
    if (t.flags & 0x100) s.duration = c.get<std::uint32_t>();
    if (t.flags & 0x200) s.size = c.get<std::uint32_t>();
    if (t.flags & 0x400) s.flags = c.get<std::uint32_t>();
    if (t.flags & 0x800) {
      // Unsigned in version 0 and signed otherwise: 0xFFFFFFFF is 4294967295 in the first case and
      // -1 in the second.
      std::uint32_t v = c.get<std::uint32_t>();
      s.composition_offset =
          t.version == 0 ? static_cast<std::int64_t>(v) : static_cast<std::int64_t>(static_cast<std::int32_t>(v));
    }
    t.samples.push_back(s);
  }
  if (c.bad()) return Err{std::string("truncated trun")};
  return t;
}

tr::base::Result<Traf, std::string> decode_traf(ByteView body) {
  auto boxes = split_boxes(body);
  if (!boxes) return Err{std::move(boxes).error()};
  Traf traf;
  bool have_tfhd = false;
  for (const Box& b : *boxes) {
    if (b.type == fourcc("tfhd")) {
      Cursor c(b.body);
      // Only the flags and the track ID are taken; optional fields behind them stay unread.
      traf.tfhd_flags = c.get<std::uint32_t>() & 0xFFFFFF;
      traf.track_id = c.get<std::uint32_t>();
      if (c.bad()) return Err{std::string("truncated tfhd")};
      have_tfhd = true;
    } else if (b.type == fourcc("tfdt")) {
      Cursor c(b.body);
      std::uint8_t version = static_cast<std::uint8_t>(c.get<std::uint32_t>() >> 24);
      // Version 1 stores the time in 64 bits, version 0 in 32. Both are kept as one wide value.
      traf.base_media_decode_time = version == 1 ? c.get<std::uint64_t>() : c.get<std::uint32_t>();
      if (c.bad()) return Err{std::string("truncated tfdt")};
    } else if (b.type == fourcc("trun")) {
      auto t = decode_trun(b.body);
      if (!t) return Err{std::move(t).error()};
      traf.truns.push_back(std::move(*t));
    }
  }
  // Checked after the loop, so the order of the boxes does not matter.
  if (!have_tfhd) return Err{std::string("traf without tfhd")};
  return traf;
}

}  // namespace

tr::base::Result<Moof, std::string> decode_moof(ByteView data) {
  if (data.size() < 8) return Err{std::string("truncated box header")};
  std::uint64_t size = tr::base::load_be<std::uint32_t>(data.data());
  if (tr::base::load_be<std::uint32_t>(data.data() + 4) != fourcc("moof")) return Err{std::string("not a moof box")};
  std::size_t head = 8;
  if (size == 1) {
    if (data.size() < 16) return Err{std::string("truncated box header")};
    size = tr::base::load_be<std::uint64_t>(data.data() + 8);
    head = 16;
  } else if (size == 0) {
    size = data.size();
  }
  // Bytes after the box are allowed, so a whole fragment with its mdat can be passed in.
  if (size < head || size > data.size()) return Err{std::string("box size out of range")};
  auto boxes = split_boxes(data.subspan(head, static_cast<std::size_t>(size) - head));
  if (!boxes) return Err{std::move(boxes).error()};
  Moof moof;
  bool have_mfhd = false;
  for (const Box& b : *boxes) {
    if (b.type == fourcc("mfhd")) {
      Cursor c(b.body);
      // Skips version and flags.
      c.get<std::uint32_t>();
      moof.sequence = c.get<std::uint32_t>();
      if (c.bad()) return Err{std::string("truncated mfhd")};
      have_mfhd = true;
    } else if (b.type == fourcc("traf")) {
      auto t = decode_traf(b.body);
      if (!t) return Err{std::move(t).error()};
      moof.trafs.push_back(std::move(*t));
    }
  }
  if (!have_mfhd) return Err{std::string("moof without mfhd")};
  return moof;
}

}  // namespace tr::record
