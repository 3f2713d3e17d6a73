// The metadata and marker readers: whatever they accept writes back to a
// text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/record/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto meta = tr::record::parse_recording_meta(text); meta.ok()) {
    auto again = tr::record::parse_recording_meta(tr::record::write_recording_meta_json(*meta));
    if (!again.ok() || !(*again == *meta)) std::abort();
  }
  if (auto marker = tr::record::parse_marker(text); marker.ok()) {
    auto again = tr::record::parse_marker(tr::base::dump_json(tr::record::marker_to_json(*marker)));
    if (!again.ok() || !(*again == *marker)) std::abort();
  }
  return 0;
}
