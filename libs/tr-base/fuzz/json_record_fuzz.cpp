// A record read from any JSON text: the first byte picks the fewest values
// the array form may hold and where its values start; the reader must never
// read past the array, and a field found by key must be the one found by
// its position.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/base/json_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<std::string_view, 4> kKeys{"a", "b", "c", "d"};
  const std::size_t min_values = data[0] % 5;
  const std::size_t offset = (data[0] >> 4) % 3;
  auto json = tr::base::parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!json) return 0;
  auto record = tr::base::JsonRecord::open(*json, kKeys, min_values, offset);
  if (!record) {
    (void)record.error().message("struct Fuzz", kKeys.size(), "invalid type");
    return 0;
  }
  for (std::size_t i = 0; i <= kKeys.size(); ++i) {
    const tr::base::Json* v = record->get(i);
    if (i == kKeys.size()) {
      if (v != nullptr) __builtin_trap();
      continue;
    }
    if (v != record->get(kKeys[i])) __builtin_trap();
    if (record->required(i).ok() != (v != nullptr)) __builtin_trap();
    if (v != nullptr) (void)tr::base::dump_json(*v);
  }
  return 0;
}
