#pragma once
// Display gamma tables: what the privacy screen saves, blanks and writes back.
// Behind an interface so the privacy logic is tested without a display.

#include <memory>
#include <string>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::display {

// One display's saved tables: red, green and blue of one length, 0.0-1.0.
struct SavedGamma {
  std::vector<float> red;
  std::vector<float> green;
  std::vector<float> blue;
  bool operator==(const SavedGamma&) const = default;
};

class GammaBackend {
 public:
  virtual ~GammaBackend() = default;
  // The ids of the displays to shield, in list order; the failure text is the reply.
  virtual base::Result<std::vector<std::string>, std::string> list_displays() = 0;
  // The display's current tables; a failure or an empty table: the detail text.
  virtual base::Result<SavedGamma, std::string> read_gamma(const std::string& id) = 0;
  // All-black tables of the display's full size.
  virtual base::Result<void, std::string> blank(const std::string& id) = 0;
  virtual base::Result<void, std::string> write_gamma(const std::string& id, const SavedGamma& tables) = 0;
  // The fallback when saved tables cannot be written back: a linear ramp.
  virtual void reset_gamma(const std::string& id) = 0;
};

// RandR CRTC gamma on an X display ("" for $DISPLAY): one display per active
// CRTC, id "cg-" and the CRTC's id in decimal.
std::unique_ptr<GammaBackend> open_randr_gamma(const std::string& display_name);

}  // namespace tr::display
