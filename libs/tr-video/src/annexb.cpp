/*
 * Turns length-prefixed NAL units into start-code framing and cuts start-code streams back into
 * units. The search in find_start drives split_annexb, whose result normalize_annexb rewrites with
 * uniform four-byte codes. Split units are views into the caller's bytes, so those bytes must
 * outlive them and stay unmoved. The two converters copy what they give back.
 */
#include "tr/video/annexb.hpp"

namespace tr::video {
namespace {
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::size_t kLengthPrefix = 4;

// Offset of the next 00 00 01 at or after `from`, or data.size().
std::size_t find_start(tr::base::ByteView data, std::size_t from) {
  for (std::size_t i = from; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return data.size();
}
}  // namespace

bool avcc_to_annexb(tr::base::ByteView avcc, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> converted;
  converted.reserve(avcc.size() + avcc.size() / 64 + 8);
  std::size_t pos = 0;
  while (pos < avcc.size()) {
    if (avcc.size() - pos < kLengthPrefix) return false;
    const std::uint32_t len = tr::base::load_be<std::uint32_t>(avcc.data() + pos);
    pos += kLengthPrefix;
    // Comparing with what remains, instead of testing pos + len, keeps a huge length from wrapping
    // round.
    if (len > avcc.size() - pos) return false;
    converted.insert(converted.end(), std::begin(kStartCode), std::end(kStartCode));
    converted.insert(converted.end(), avcc.begin() + static_cast<std::ptrdiff_t>(pos),
                     avcc.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  out.insert(out.end(), converted.begin(), converted.end());
  return true;
}

bool starts_with_start_code(tr::base::ByteView data) {
  if (data.size() >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
  return data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

// With 00 00 00 01 65 00 00 01 41 the codes are found at offsets 1 and 5, giving the units 65 and
// 41. Bytes before the first code are dropped, and two codes in a row give an empty unit.
std::vector<tr::base::ByteView> split_annexb(tr::base::ByteView data) {
  std::vector<tr::base::ByteView> units;
  std::size_t start = find_start(data, 0);
  while (start < data.size()) {
    const std::size_t begin = start + 3;
    std::size_t next = find_start(data, begin);
    std::size_t end = next;
    // Zeros in front of the next start code belong to it (a 4-byte code or
    // trailing zero bytes), not to this unit.
    while (end > begin && data[end - 1] == 0) --end;
    units.push_back(data.subspan(begin, end - begin));
    start = next;
  }
  return units;
}

std::vector<std::uint8_t> normalize_annexb(tr::base::ByteView data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 16);
  for (tr::base::ByteView unit : split_annexb(data)) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace tr::video
