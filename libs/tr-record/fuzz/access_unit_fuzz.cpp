// Encoded video as the recorder receives it: Annex-B splitting and the init
// segment built from whatever parameter sets the bytes carry.
#include <cstdint>
#include <cstdlib>

#include "tr/record/mp4.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tr::base::ByteView input(data, size);
  for (auto codec : {tr::record::RecordingCodec::H264, tr::record::RecordingCodec::Hevc}) {
    auto au = tr::record::split_access_unit(codec, input);
    // Every sample unit is length-prefixed and the lengths cover the sample exactly.
    std::size_t pos = 0;
    while (pos + 4 <= au.sample.size()) pos += 4 + tr::base::load_be<std::uint32_t>(au.sample.data() + pos);
    if (pos != au.sample.size()) std::abort();
    if (au.sps && au.pps) {
      tr::record::WriterConfig config;
      config.codec = codec;
      config.include_audio = true;
      (void)tr::record::build_init_segment(config, {*au.sps, *au.pps, au.vps, codec});
    }
  }
  return 0;
}
