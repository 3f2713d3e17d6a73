// The moof reader and the duration computed from fragments read off disk.
#include <cstdint>
#include <cstdlib>

#include "tr/record/moof.hpp"
#include "tr/record/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tr::base::ByteView input(data, size);
  auto moof = tr::record::decode_moof(input);
  if (moof.ok()) {
    for (const auto& traf : moof->trafs)
      for (const auto& trun : traf.truns)
        if (trun.samples.size() > size) std::abort();
  }
  tr::record::RecordingSegment segment;
  segment.fragments.emplace_back(data, data + size);
  (void)tr::record::recording_duration_ms({segment});
  return 0;
}
