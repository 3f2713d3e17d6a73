#pragma once
// A small reader of moof boxes, enough to learn a fragment's timing: the
// sequence number, and per track fragment its tfhd, tfdt and trun boxes.
// Input comes from files on disk, so every length is checked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::record {

struct TrunSample {
  std::optional<std::uint32_t> duration;
  std::optional<std::uint32_t> size;
  std::optional<std::uint32_t> flags;
  std::optional<std::int64_t> composition_offset;
};

struct Trun {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::optional<std::int32_t> data_offset;
  std::optional<std::uint32_t> first_sample_flags;
  std::vector<TrunSample> samples;
};

struct Traf {
  std::uint32_t track_id = 0;
  std::uint32_t tfhd_flags = 0;
  std::optional<std::uint64_t> base_media_decode_time;
  std::vector<Trun> truns;
};

struct Moof {
  std::uint32_t sequence = 0;
  std::vector<Traf> trafs;
};

// Decodes the moof box at the start of `data` (what follows it, the mdat, is
// not read). Fails with a short text on any malformed box.
tr::base::Result<Moof, std::string> decode_moof(tr::base::ByteView data);

}  // namespace tr::record
