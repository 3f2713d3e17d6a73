// The picture report a viewer reads from each frame the host sends, and the
// escaping of NAL unit payloads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tr/video/picture_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tr::base::ByteView input(data, size);
  if (auto report = tr::video::read_picture_report(input)) {
    if (report->changed_share < 0 || report->changed_share > 1) std::abort();
  }
  // Escaping and unescaping give the payload back.
  if (tr::video::remove_emulation_prevention(tr::video::add_emulation_prevention(input)) !=
      std::vector<std::uint8_t>(data, data + size)) {
    std::abort();
  }
  return 0;
}
