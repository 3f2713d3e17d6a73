// Controller mapping texts come from SDL_GAMECONTROLLERCONFIG and SDL's
// database: finding an element's axis binding must hold for any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/gamepad/capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view element : {"leftz", "rightz"}) {
    if (auto binding = tr::gamepad::mapping_axis(text, element)) {
      if (binding->axis < 0 || binding->axis > 999) std::abort();
      float v = tr::gamepad::trigger_travel(*binding, -32768);
      if (!(v >= 0.0f && v <= 1.0f)) std::abort();
    }
  }
  return 0;
}
