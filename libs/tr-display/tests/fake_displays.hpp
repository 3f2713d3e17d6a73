/*
 * Stands in for the display platform, the awake hold and the window shell with objects that answer
 * from public fields a test sets, and that record what was asked of them. FakeVirtualPlatform is
 * tied to a FakeEnumerator: creating a monitor adds a record to the enumerator's virtuals, and
 * destroying the monitor takes it out, so a later pass sees the change. The enumerator's mutex
 * guards that shared list on both sides. The enumerator must outlive the platform, and the
 * platform its monitors, since both links are references.
 */
#pragma once
// A display platform made of plain records, for tests without an X server.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tr/display/display_list.hpp"
#include "tr/display/viewer_window.hpp"
#include "tr/display/virtual_display.hpp"

namespace tr::display::testing {

// The bounds are in points, while pw and ph are the current mode's pixels. The mode's size in
// points is the bounds cut to whole numbers, so w and h must not be negative here.
inline RawDisplay raw_display(std::uint32_t number, double x, double y, double w, double h, std::uint32_t pw,
                              std::uint32_t ph, double hz) {
  RawDisplay d;
  d.number = number;
  d.bounds = {x, y, w, h};
  d.current = DisplayMode{hz, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), pw, ph};
  return d;
}

class FakeEnumerator final : public DisplayEnumerator {
 public:
  base::Result<Pass, DisplayError> pass(bool online) override {
    std::lock_guard lock(mu);
    // Counted before the error check, so failed passes are included.
    ++passes;
    if (error) return base::Err{*error};
    Pass p{online ? online_displays : active, main_number};
    // Virtual displays are added to the active and the online answer alike, after the plain ones.
    for (const RawDisplay& v : virtuals) p.displays.push_back(v);
    return p;
  }
  std::mutex mu;
  std::vector<RawDisplay> active, online_displays, virtuals;
  std::optional<std::uint32_t> main_number;
  std::optional<DisplayError> error;
  int passes = 0;
};

// Virtual displays that appear in a FakeEnumerator as the test says.
class FakeVirtualPlatform final : public VirtualDisplayPlatform {
 public:
  explicit FakeVirtualPlatform(FakeEnumerator& displays) : displays_(displays) {}

  base::Result<void, std::string> supported() override {
    if (!is_supported) return base::Err{std::string(kVirtualSupportReason)};
    return base::ok_result;
  }

  base::Result<std::unique_ptr<VirtualMonitor>, std::string> create(const VirtualSize& size) override {
    if (fail_with) return base::Err{*fail_with};
    // The counter goes up before use, so the low part starts at 1, and the added bit keeps these
    // numbers apart from the small ones tests give to plain displays.
    const std::uint32_t number = kMonitorNumberBit | ++next_;
    requests.push_back(size);
    // With appear off the caller still gets a monitor, but no pass ever lists it, as when a
    // platform accepts a display that does not show up. With appear_size set, the listed bounds
    // differ from the request while the pixels stay twice the requested size: 800x600 gives
    // 1600x1200.
    if (appear) {
      const double w = appear_size ? appear_size->first : size.width;
      const double h = appear_size ? appear_size->second : size.height;
      std::lock_guard lock(displays_.mu);
      displays_.virtuals.push_back(
          raw_display(number, 5000, 0, w, h, size.width * 2, size.height * 2, size.refresh_hz));
    }
    return std::unique_ptr<VirtualMonitor>(new Monitor(*this, number));
  }

  bool is_supported = true;
  bool appear = true;
  std::optional<std::pair<double, double>> appear_size;
  std::optional<std::string> fail_with;
  std::vector<VirtualSize> requests;
  std::vector<std::uint32_t> removed;

 private:
  class Monitor final : public VirtualMonitor {
   public:
    Monitor(FakeVirtualPlatform& p, std::uint32_t n) : p_(p), n_(n) {}
    ~Monitor() override {
      // Recorded for monitors that never appeared as well, so a test can check that those were
      // given up too.
      p_.removed.push_back(n_);
      std::lock_guard lock(p_.displays_.mu);
      std::erase_if(p_.displays_.virtuals, [&](const RawDisplay& d) { return d.number == n_; });
    }
    std::uint32_t number() const override { return n_; }

   private:
    FakeVirtualPlatform& p_;
    std::uint32_t n_;
  };
  FakeEnumerator& displays_;
  std::uint32_t next_ = 0;
};

class FakeKeeper final : public AwakeKeeper {
 public:
  std::uint32_t hold() override {
    std::lock_guard lock(mu);
    // Ids start at 1, which leaves 0 free to mean that no hold was taken.
    if (refuse) return 0;
    held.push_back(++next);
    return next;
  }
  void release(std::uint32_t id) override {
    std::lock_guard lock(mu);
    std::erase(held, id);
    // The id is noted whether or not it was held, so a repeated release shows up as a second
    // entry.
    released.push_back(id);
  }
  std::vector<std::uint32_t> held_now() {
    std::lock_guard lock(mu);
    return held;
  }
  std::mutex mu;
  bool refuse = false;
  std::uint32_t next = 0;
  std::vector<std::uint32_t> held, released;
};

class FakeShell final : public ViewerWindowShell {
 public:
  base::Result<bool, std::string> window_exists(const std::string& label) override {
    if (fail) return base::Err{*fail};
    // A window exists once build_window has accepted it, so a second opening with the same label
    // finds the first.
    for (const auto& w : built)
      if (w.label == label) return true;
    return false;
  }
  base::Result<void, std::string> focus_window(const std::string& label) override {
    focused.push_back(label);
    return base::ok_result;
  }
  base::Result<std::vector<ShellMonitor>, std::string> monitors() override {
    if (monitors_fail) return base::Err{*monitors_fail};
    return monitor_list;
  }
  base::Result<void, std::string> build_window(const ViewerWindowSpec& spec) override {
    // A failed build records nothing, so window_exists keeps answering false for that label.
    if (fail_build) return base::Err{*fail_build};
    built.push_back(spec);
    return base::ok_result;
  }
  std::vector<ShellMonitor> monitor_list;
  std::optional<std::string> fail, monitors_fail, fail_build;
  std::vector<ViewerWindowSpec> built;
  std::vector<std::string> focused;
};

}  // namespace tr::display::testing
