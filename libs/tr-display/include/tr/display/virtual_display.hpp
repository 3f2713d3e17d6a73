#pragma once
// Virtual displays: extra desktop displays that exist only in software, at
// most two at a time. On X11 one is a RandR 1.5 monitor over a region added
// to the right of the framebuffer; while any exists the displays are kept
// from blanking, and that hold outlives the display by 1.2 s so a display
// that is replaced at once never lets the screen sleep in between.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/display/display_error.hpp"
#include "tr/display/display_list.hpp"

namespace tr::display {

inline constexpr std::size_t kMaxVirtualDisplays = 2;
inline constexpr std::uint32_t kVirtualMinWidth = 640, kVirtualMaxWidth = 7680;
inline constexpr std::uint32_t kVirtualMinHeight = 480, kVirtualMaxHeight = 4320;
inline constexpr double kVirtualDefaultRefreshHz = 60;
// Pixel pitch of the reported physical size.
inline constexpr double kVirtualMillimetresPerPixel = 0.28;
inline constexpr auto kVirtualAppearTimeout = std::chrono::seconds(5);
inline constexpr auto kVirtualAppearPoll = std::chrono::milliseconds(50);
inline constexpr auto kAwakeReleaseDelay = std::chrono::milliseconds(1200);

inline constexpr const char* kTooManyVirtualText = "At most two virtual displays per host.";
inline constexpr const char* kVirtualUnavailableText = "RandR 1.5 monitors are not available on this X server";
inline constexpr const char* kVirtualSupportReason = "this X server has no RandR 1.5 monitors";
inline constexpr const char* kVirtualNotAttachedText = "The virtual display did not attach.";

struct VirtualSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double refresh_hz = 0;
  bool operator==(const VirtualSize&) const = default;
};
// Width to 640..7680 and height to 480..4320, each rounded down to even; a
// rate of 0 or less (or not a number) becomes 60.
VirtualSize clamp_virtual_request(std::uint32_t width, std::uint32_t height, double refresh_hz);

// One virtual display made by the platform; destroying it removes the display.
class VirtualMonitor {
 public:
  virtual ~VirtualMonitor() = default;
  // Its display number (its id is display_id of it).
  virtual std::uint32_t number() const = 0;
};

class VirtualDisplayPlatform {
 public:
  virtual ~VirtualDisplayPlatform() = default;
  // Fails with why this computer cannot make one: no X display to reach
  // (the connection's own text), or kVirtualSupportReason.
  virtual base::Result<void, std::string> supported() = 0;
  // Fails with the reply text. Removes what remove_abandoned removes first.
  virtual base::Result<std::unique_ptr<VirtualMonitor>, std::string> create(const VirtualSize& size) = 0;
  // Removes the virtual displays of this program that a process which is
  // no longer running left on the screen (a crash, a kill), and gives their
  // room back; those of living processes stay. Answers how many went.
  virtual std::size_t remove_abandoned() { return 0; }
};

// Keeps the displays from blanking while held. `hold` answers an id, 0 when
// no hold could be taken; `release` of 0 or an unknown id does nothing.
class AwakeKeeper {
 public:
  virtual ~AwakeKeeper() = default;
  virtual std::uint32_t hold() = 0;
  virtual void release(std::uint32_t id) = 0;
};

// Releases the hold `delay` later on a detached thread; id 0 does nothing.
void release_assertion_later(std::shared_ptr<AwakeKeeper> keeper, std::uint32_t id,
                             std::chrono::milliseconds delay = kAwakeReleaseDelay);

// One created virtual display. Dropping it releases its hold later and
// removes the display.
class VirtualDisplayHandle {
 public:
  VirtualDisplayHandle(std::unique_ptr<VirtualMonitor> monitor, std::shared_ptr<AwakeKeeper> keeper,
                       std::uint32_t assertion_id);
  ~VirtualDisplayHandle();
  VirtualDisplayHandle(VirtualDisplayHandle&&) noexcept;
  VirtualDisplayHandle& operator=(VirtualDisplayHandle&&) noexcept;
  VirtualDisplayHandle(const VirtualDisplayHandle&) = delete;
  VirtualDisplayHandle& operator=(const VirtualDisplayHandle&) = delete;

  std::uint32_t cg_id() const { return cg_id_; }
  std::uint32_t assertion_id() const { return assertion_id_; }

 private:
  void drop();
  std::unique_ptr<VirtualMonitor> monitor_;
  std::shared_ptr<AwakeKeeper> keeper_;
  std::uint32_t assertion_id_ = 0;
  std::uint32_t cg_id_ = 0;
};

struct VirtualDisplayEnv {
  DisplayEnumerator* enumerator = nullptr;
  VirtualDisplayPlatform* platform = nullptr;
  std::shared_ptr<AwakeKeeper> keeper;
  std::chrono::milliseconds appear_timeout = kVirtualAppearTimeout;
  std::chrono::milliseconds appear_poll = kVirtualAppearPoll;
};

// The display of `number`, named and marked as virtual with scale 1 and its
// pixel size taken from its bounds; nothing when it is not there.
std::optional<DisplayInfo> find_display_as_virtual(DisplayEnumerator& enumerator, std::uint32_t number);

// Makes one virtual display and appends its handle to `displays`. The
// caller holds the display state's lock for the whole call.
base::Result<DisplayInfo, DisplayError> create_virtual_display(const VirtualDisplayEnv& env,
                                                               std::vector<VirtualDisplayHandle>& displays,
                                                               std::uint32_t width, std::uint32_t height,
                                                               double refresh_hz);

// Drops every handle of `display_id`, keeping the others in order.
void remove_virtual_display(std::vector<VirtualDisplayHandle>& displays, std::string_view display_id);

// {"supported": true, "reason": null}, or {"supported": false, "reason": why}.
base::Json virtual_support_json(const base::Result<void, std::string>& supported);

// The X11 implementations on `x_display` (empty: $DISPLAY).
std::unique_ptr<VirtualDisplayPlatform> make_randr_virtual_platform(std::string x_display = {});
std::shared_ptr<AwakeKeeper> make_screensaver_keeper(std::string x_display = {});

}  // namespace tr::display
