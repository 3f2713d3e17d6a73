#pragma once
// H.264/HEVC byte-stream framing: length-prefixed (AVCC/HVCC) units to Annex B,
// and Annex B with mixed start codes to four-byte start codes.

#include <cstdint>
#include <vector>

#include "tr/base/bytes.hpp"

namespace tr::video {

// Appends each unit of a 4-byte big-endian length-prefixed buffer to `out`
// behind 00 00 00 01. Fails (leaving `out` as it was) unless the units cover
// the buffer exactly; a zero-length unit gives a bare start code.
bool avcc_to_annexb(tr::base::ByteView avcc, std::vector<std::uint8_t>& out);

// True when `data` opens with a 3- or 4-byte start code.
bool starts_with_start_code(tr::base::ByteView data);

// The NAL units of an Annex B stream (start codes removed, in order).
std::vector<tr::base::ByteView> split_annexb(tr::base::ByteView data);

// Rewrites an Annex B stream so that every unit has a 4-byte start code.
std::vector<std::uint8_t> normalize_annexb(tr::base::ByteView data);

}  // namespace tr::video
