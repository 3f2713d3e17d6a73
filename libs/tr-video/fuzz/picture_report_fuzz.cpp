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
    // Written again, it says the same size.
    std::vector<std::uint8_t> again = {0, 0, 0, 1};
    const auto nal = tr::video::picture_report_nal(tr::video::VideoCodec::H264, *report);
    again.insert(again.end(), nal.begin(), nal.end());
    const auto reread = tr::video::read_picture_report(again);
    if (!reread || tr::video::picture_size_of(*reread) != tr::video::picture_size_of(*report)) std::abort();
  }
  // Escaping and unescaping give the payload back.
  if (tr::video::remove_emulation_prevention(tr::video::add_emulation_prevention(input)) !=
      std::vector<std::uint8_t>(data, data + size)) {
    std::abort();
  }
  return 0;
}
