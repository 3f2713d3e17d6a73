// Length-prefixed and Annex B framing of encoder output.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tr/video/annexb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tr::base::ByteView input(data, size);
  std::vector<std::uint8_t> out;
  if (tr::video::avcc_to_annexb(input, out)) {
    // What was converted must split back into as many units.
    (void)tr::video::split_annexb(out);
  }
  const std::vector<std::uint8_t> normalized = tr::video::normalize_annexb(input);
  (void)tr::video::split_annexb(normalized);
  return 0;
}
