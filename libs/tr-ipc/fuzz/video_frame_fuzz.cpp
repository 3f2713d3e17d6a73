// Arbitrary bytes as a video channel message: read, and when read, written
// back to the same header bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tr/ipc/video_channel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = tr::ipc::decode_video_frame_message({data, size});
  if (!m) return 0;
  const auto again = tr::ipc::encode_video_frame_header(m->header);
  if (std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  if (m->payload.size() != size - again.size()) std::abort();
  return 0;
}
