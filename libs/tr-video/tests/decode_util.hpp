#pragma once
// Decodes encoder output with libavcodec so tests can check what a viewer
// would see.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tr/capture/pixel_buffer.hpp"
#include "tr/video/encoder.hpp"

namespace tr::video::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // width x height, tightly packed
};

class TestDecoder {
 public:
  explicit TestDecoder(VideoCodec codec);
  ~TestDecoder();
  // The picture of one Annex B access unit, or nothing.
  std::optional<DecodedPicture> decode(const std::vector<std::uint8_t>& access_unit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Peak signal-to-noise ratio of the luma planes in dB (99 when identical).
double luma_psnr(const tr::capture::PixelBuffer& source, const DecodedPicture& decoded);

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(VideoCodec codec, const std::vector<std::uint8_t>& access_unit);

}  // namespace tr::video::testing
