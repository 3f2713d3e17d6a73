/*
 * Makes virtual displays, waits until the system lists them at the wanted size, and removes them.
 * A VirtualDisplayHandle owns a monitor together with the keeper's hold, and destroying or
 * overwriting it gives up both, the hold after a delay. create_virtual_display takes the hold,
 * creates the monitor and polls the enumerator. The handle enters the caller's vector after all of
 * that has succeeded, so an earlier return undoes the work.
 */
#include "tr/display/virtual_display.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "tr/base/text.hpp"

namespace tr::display {

using base::Err;

VirtualSize clamp_virtual_request(std::uint32_t width, std::uint32_t height, double refresh_hz) {
  VirtualSize size;
  // Clearing the low bit makes the size even: 1281, if within the range, becomes 1280.
  size.width = std::clamp(width, kVirtualMinWidth, kVirtualMaxWidth) & ~1u;
  size.height = std::clamp(height, kVirtualMinHeight, kVirtualMaxHeight) & ~1u;
  size.refresh_hz = refresh_hz > 0 ? refresh_hz : kVirtualDefaultRefreshHz;
  return size;
}

void release_assertion_later(std::shared_ptr<AwakeKeeper> keeper, std::uint32_t id, std::chrono::milliseconds delay) {
  // An id of 0 stands for no hold, as in a handle that was moved from or already dropped.
  if (id == 0 || !keeper) return;
  // A thread that cannot start leaves the displays held for good: the
  // program cannot go on sanely, as with any failed thread start.
  std::thread([keeper = std::move(keeper), id, delay] {
    std::this_thread::sleep_for(delay);
    keeper->release(id);
  }).detach();
}

// cg_id_ is read through the member, since the parameter has been moved from by then; monitor_
// must therefore be declared before cg_id_.
VirtualDisplayHandle::VirtualDisplayHandle(std::unique_ptr<VirtualMonitor> monitor, std::shared_ptr<AwakeKeeper> keeper,
                                           std::uint32_t assertion_id)
    : monitor_(std::move(monitor)),
      keeper_(std::move(keeper)),
      assertion_id_(assertion_id),
      cg_id_(monitor_ ? monitor_->number() : 0) {}

VirtualDisplayHandle::~VirtualDisplayHandle() { drop(); }

VirtualDisplayHandle::VirtualDisplayHandle(VirtualDisplayHandle&& other) noexcept
    : monitor_(std::move(other.monitor_)),
      keeper_(std::move(other.keeper_)),
      assertion_id_(other.assertion_id_),
      cg_id_(other.cg_id_) {
  // Moving empties the two pointers but leaves a plain number as it was; without this, two handles
  // would carry the same hold.
  other.assertion_id_ = 0;
}

VirtualDisplayHandle& VirtualDisplayHandle::operator=(VirtualDisplayHandle&& other) noexcept {
  if (this != &other) {
    // What this handle owned is given up first. Removal counts on it, as std::erase_if can
    // overwrite a removed element by move assignment.
    drop();
    monitor_ = std::move(other.monitor_);
    keeper_ = std::move(other.keeper_);
    assertion_id_ = other.assertion_id_;
    cg_id_ = other.cg_id_;
    other.assertion_id_ = 0;
  }
  return *this;
}

void VirtualDisplayHandle::drop() {
  release_assertion_later(keeper_, assertion_id_);
  // Zeroed so that a second drop releases nothing.
  assertion_id_ = 0;
  monitor_.reset();
}

std::optional<DisplayInfo> find_display_as_virtual(DisplayEnumerator& enumerator, std::uint32_t number) {
  auto list = enumerate_displays(enumerator, false);
  if (list && list->empty()) list = enumerate_displays(enumerator, true);
  if (!list) return std::nullopt;
  for (DisplayInfo& d : *list) {
    if (d.cg_id != number) continue;
    d.name = virtual_display_name(d.bounds);
    // Scale and pixel size are overwritten to agree with the bounds, whatever scale the enumerator
    // reported.
    d.scale = 1.0;
    d.pixel_width = truncate_u32(d.bounds.w);
    d.pixel_height = truncate_u32(d.bounds.h);
    d.is_virtual = true;
    return std::move(d);
  }
  return std::nullopt;
}

base::Result<DisplayInfo, DisplayError> create_virtual_display(const VirtualDisplayEnv& env,
                                                               std::vector<VirtualDisplayHandle>& displays,
                                                               std::uint32_t width, std::uint32_t height,
                                                               double refresh_hz) {
  if (displays.size() >= kMaxVirtualDisplays) return Err{DisplayError::other(kTooManyVirtualText)};
  const VirtualSize size = clamp_virtual_request(width, height, refresh_hz);
  if (!env.platform->supported()) return Err{DisplayError::platform_unsupported(kVirtualUnavailableText)};

  const std::uint32_t assertion = env.keeper ? env.keeper->hold() : 0;
  auto made = env.platform->create(size);
  if (!made) {
    // No handle owns the hold yet, so it is released here, and at once.
    if (assertion != 0) env.keeper->release(assertion);
    return Err{DisplayError::other(std::move(made.error()))};
  }
  // From here on a failure drops the handle as a removal does.
  VirtualDisplayHandle handle(std::move(made.value()), env.keeper, assertion);
  const std::uint32_t number = handle.cg_id();

  const auto start = std::chrono::steady_clock::now();
  std::uint32_t seen_w = 0, seen_h = 0;
  while (true) {
    if (auto found = find_display_as_virtual(*env.enumerator, number)) {
      seen_w = truncate_u32(found->bounds.w);
      seen_h = truncate_u32(found->bounds.h);
      if (seen_w == size.width && seen_h == size.height) break;
    }
    // Tested after a look, so even a zero timeout looks once. The size in the text stays 0x0 if
    // the display was never listed.
    if (std::chrono::steady_clock::now() - start >= env.appear_timeout) {
      std::string text = base::fill("virtual display {} came up as {}x{} instead of {}x{}", std::to_string(number));
      text = base::fill(text, std::to_string(seen_w));
      text = base::fill(text, std::to_string(seen_h));
      text = base::fill(text, std::to_string(size.width));
      return Err{DisplayError::other(base::fill(text, std::to_string(size.height)))};
    }
    std::this_thread::sleep_for(env.appear_poll);
  }
  // Looked up again because the loop's copy is out of scope, and the display may have gone in the
  // meantime.
  auto found = find_display_as_virtual(*env.enumerator, number);
  if (!found) return Err{DisplayError::other(kVirtualNotAttachedText)};
  displays.push_back(std::move(handle));
  return std::move(*found);
}

void remove_virtual_display(std::vector<VirtualDisplayHandle>& displays, std::string_view id) {
  // An id that matches no handle changes nothing.
  std::erase_if(displays, [&](const VirtualDisplayHandle& h) { return display_id(h.cg_id()) == id; });
}

base::Json virtual_support_json(const base::Result<void, std::string>& supported) {
  base::Json j = base::Json::object();
  j["supported"] = supported.ok();
  j["reason"] = supported ? base::Json(nullptr) : base::Json(supported.error());
  return j;
}

}  // namespace tr::display
