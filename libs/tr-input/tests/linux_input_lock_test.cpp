// The local input lock against an Xvfb: its physical devices float while the
// lock runs, the XTEST devices stay attached so injected input still works,
// and everything is attached back to its master afterwards.

#include <gtest/gtest.h>
// Xlib's macros clash with gtest; it comes after it.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <thread>

#include "tr/input/input_lock.hpp"
#include "tr/input/input_sink_factory.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::input {
namespace {

struct Device {
  std::string name;
  int use = 0;
  int attachment = 0;
  bool operator==(const Device&) const = default;
};

std::map<int, Device> slaves(Display* d) {
  std::map<int, Device> out;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& dev = devices[i];
    if (dev.use == XIMasterPointer || dev.use == XIMasterKeyboard) continue;
    out[dev.deviceid] = Device{dev.name, dev.use, dev.use == XIFloatingSlave ? 0 : dev.attachment};
  }
  XIFreeDeviceInfo(devices);
  return out;
}

bool is_xtest(const Device& d) { return d.name.find("XTEST") != std::string::npos; }

TEST(LocalInputLockTest, FloatsPhysicalDevicesAndLetsInjectedInputThrough) {
  auto xvfb = testsupport::Xvfb::start(800, 600);
  ASSERT_NE(xvfb, nullptr);
  Display* d = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  const auto before = slaves(d);
  int physical = 0;
  for (const auto& [id, dev] : before) physical += !is_xtest(dev);
  ASSERT_GT(physical, 0) << "Xvfb has no physical input devices";

  LocalInputLock lock(xvfb->display());
  EXPECT_FALSE(lock.running());
  auto started = lock.input_lock_start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(lock.running());
  ASSERT_TRUE(lock.input_lock_start().ok());  // already running: nothing changes
  EXPECT_EQ(lock.floated_devices(), static_cast<std::uint64_t>(physical));

  for (const auto& [id, dev] : slaves(d)) {
    if (is_xtest(dev)) {
      EXPECT_EQ(dev, before.at(id)) << dev.name << " must stay attached";
    } else {
      EXPECT_EQ(dev.use, XIFloatingSlave) << dev.name;
    }
  }

  // The viewer's input still moves the pointer and presses keys.
  auto injector = open_xtest_injector(xvfb->display());
  ASSERT_TRUE(injector.ok());
  session::InputEvent move;
  move.kind = session::InputEvent::Kind::Move;
  move.x = 65535;
  move.y = 0;
  (*injector)->inject(move);
  XSync(d, False);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(std::make_pair(rx, ry), std::make_pair(799, 0));

  LocalKeyState keys(xvfb->display());
  EXPECT_FALSE(keys.key_down(XK_Escape));
  ASSERT_TRUE((*injector)->post_key_event(0x29, true).ok());
  EXPECT_TRUE(keys.key_down(XK_Escape));
  ASSERT_TRUE((*injector)->post_key_event(0x29, false).ok());
  EXPECT_FALSE(keys.key_down(XK_Escape));

  lock.input_lock_stop();
  EXPECT_FALSE(lock.running());
  EXPECT_EQ(slaves(d), before);
  lock.input_lock_stop();  // stopped already: nothing to do

  // A second start floats them again.
  ASSERT_TRUE(lock.input_lock_start().ok());
  EXPECT_EQ(lock.floated_devices(), 2U * physical);
  lock.input_lock_stop();
  EXPECT_EQ(slaves(d), before);
  XCloseDisplay(d);
}

void change(Display* d, int device, int new_master) {
  if (new_master == 0) {
    XIDetachSlaveInfo detach{XIDetachSlave, device};
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
  } else {
    XIAttachSlaveInfo attach{XIAttachSlave, device, new_master};
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
  }
  XSync(d, False);
}

// A device that joins the desktop while the lock runs (plugged in, or
// attached by some program) is floated too, and goes back with the others.
TEST(LocalInputLockTest, ADeviceAttachedWhileLockedIsFloatedAsWell) {
  auto xvfb = testsupport::Xvfb::start(800, 600);
  ASSERT_NE(xvfb, nullptr);
  Display* d = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  const auto before = slaves(d);
  int late = 0;
  for (const auto& [id, dev] : before) {
    if (!is_xtest(dev)) late = id;
  }
  ASSERT_NE(late, 0);
  const int master = before.at(late).attachment;
  change(d, late, 0);  // not on the desktop when the lock starts

  LocalInputLock lock(xvfb->display());
  ASSERT_TRUE(lock.input_lock_start().ok());
  const std::uint64_t floated_at_start = lock.floated_devices();
  change(d, late, master);
  int use = XISlavePointer;
  for (int i = 0; i < 100 && use != XIFloatingSlave; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    use = slaves(d).at(late).use;
  }
  EXPECT_EQ(use, XIFloatingSlave);
  EXPECT_EQ(lock.floated_devices(), floated_at_start + 1);
  lock.input_lock_stop();
  EXPECT_EQ(slaves(d), before);
  XCloseDisplay(d);
}

TEST(LocalInputLockTest, NoDisplayIsAPermissionFailure) {
  LocalInputLock lock(":65002");
  auto started = lock.input_lock_start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, InputLockError::Kind::Permission);
  EXPECT_EQ(started.error().message(), "permission needed: the X display :65002 does not open");
  EXPECT_FALSE(lock.running());
  LocalKeyState keys(":65002");
  EXPECT_FALSE(keys.key_down(XK_Escape));
}

}  // namespace
}  // namespace tr::input
