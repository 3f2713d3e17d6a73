// The local input lock and key state on X11 through XInput 2.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "linux_x_devices.hpp"
#include "linux_x_errors.hpp"
#include "tr/base/thread.hpp"
#include "tr/input/input_lock.hpp"

namespace tr::input {
namespace {

using base::Err;
using base::Result;
using x11::GuardedDisplay;

std::string shown(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env && *env ? env : "(DISPLAY is not set)";
}

// Opens the display and checks for XInput 2.2; the failure text otherwise.
Result<int, std::string> open_xi2(GuardedDisplay& display, const std::string& name) {
  // A null display is refused before any Xlib call, since the queries below need a live
  // connection.
  if (!display) return Err{"the X display " + shown(name) + " does not open"};
  // The lock thread and the key reader open theirs at once.
  auto turn = x11::extension_setup_turn();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) {
    return Err{"the X display " + shown(name) + " has no XInput extension"};
  }
  // The call takes the version this client speaks and writes back the one to use; only the major
  // number is compared, so any 2.x passes.
  int major = 2, minor = 2;
  if (XIQueryVersion(display.get(), &major, &minor) != Success || major < 2) {
    return Err{"the X display " + shown(name) + " has no XInput 2 extension"};
  }
  return opcode;
}

}  // namespace

std::string InputLockError::message() const { return kind == Kind::Permission ? "permission needed: " + text : text; }

// Shared by the starting caller and the lock thread through a shared_ptr, so the pipe and the
// condition variable outlive whichever side leaves first, even when the thread is detached after a
// timeout.
struct LocalInputLock::Run {
  std::atomic<bool> running{true};
  // The thread polls wake[0] and the caller writes to wake[1]; -1 marks an end that was never
  // opened, which the destructor skips.
  int wake[2] = {-1, -1};
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::optional<std::string> failure;

  ~Run() {
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }
  // No text means the first pass over the devices is done, a text means the display could not be
  // used. Setting both fields under the mutex keeps the waiting caller from seeing one without the
  // other.
  void answer(std::optional<std::string> f) {
    std::lock_guard lock(m);
    answered = true;
    failure = std::move(f);
    cv.notify_all();
  }
};

namespace {

void lock_thread(const std::shared_ptr<LocalInputLock::Run>& run, const std::string& name,
                 const std::shared_ptr<std::atomic<std::uint64_t>>& floated_count);

}  // namespace

LocalInputLock::LocalInputLock(std::string display_name) : display_name_(std::move(display_name)) {}

LocalInputLock::~LocalInputLock() { input_lock_stop(); }

bool LocalInputLock::running() const { return running_.load(); }

Result<void, InputLockError> LocalInputLock::input_lock_start() {
  std::lock_guard lock(mutex_);
  // A joinable thread means an earlier start succeeded and was not stopped, so a repeated start
  // succeeds without spawning a second thread.
  if (thread_.joinable()) return base::ok_result;
  auto run = std::make_shared<Run>();
  if (pipe2(run->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Err{InputLockError{InputLockError::Kind::Other, "spawn input lock thread: no wake pipe"}};
  }
  // The lambda captures copies and shared pointers but not this object, because a detached thread
  // may outlive it.
  auto spawned = base::spawn_named(
      "tr-display-input-lock", [run, name = display_name_, floated = floated_] { lock_thread(run, name, floated); });
  if (!spawned) {
    return Err{InputLockError{InputLockError::Kind::Other, "spawn input lock thread: " + spawned.error()}};
  }
  std::thread thread = std::move(*spawned);
  std::unique_lock wait(run->m);
  // The predicate also covers an answer given before this wait begins.
  if (!run->cv.wait_for(wait, std::chrono::milliseconds(kInputLockStartWaitMs), [&] { return run->answered; })) {
    wait.unlock();
    run->running.store(false);
    (void)!write(run->wake[1], "x", 1);
    thread.detach();  // it ends by itself, attaching back whatever it floated
    return Err{InputLockError{InputLockError::Kind::Other, "input lock thread did not start"}};
  }
  if (run->failure) {
    std::string text = *run->failure;
    wait.unlock();
    // The thread returns right after reporting a failure, so this join is short; thread_ stays
    // empty and a later start tries afresh.
    thread.join();
    return Err{InputLockError{InputLockError::Kind::Permission, std::move(text)}};
  }
  wait.unlock();
  run_ = std::move(run);
  thread_ = std::move(thread);
  running_.store(true);
  return base::ok_result;
}

// Takes the thread out under mutex_ but joins it after releasing that, so other calls need not
// wait while devices are attached back. A second stop finds no thread and returns at once.
void LocalInputLock::input_lock_stop() {
  std::shared_ptr<Run> run;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    run = std::move(run_);
    thread = std::move(thread_);
    running_.store(false);
  }
  // The flag is cleared before the wake byte is written, so a thread woken by the byte already
  // sees that it must end.
  run->running.store(false);
  (void)!write(run->wake[1], "x", 1);
  thread.join();
}

namespace {

// Floats every attached physical slave, remembering its master.
void float_devices(Display* d, GuardedDisplay& guarded, Atom xtest, std::map<int, int>& floated,
                   std::atomic<std::uint64_t>& floated_count) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; devices && i < count; ++i) {
    const XIDeviceInfo& dev = devices[i];
    // Masters and slaves that already float are passed over, so the function can run again after
    // each hierarchy change and touch only what is attached now.
    if (dev.use != XISlavePointer && dev.use != XISlaveKeyboard) continue;
    // XTEST slaves stay attached, which keeps injected input working during the lock.
    if (x11::is_xtest_device(d, xtest, dev)) continue;
    XIDetachSlaveInfo detach{};
    detach.type = XIDetachSlave;
    detach.deviceid = dev.deviceid;
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
    // Syncing after each request ties an error to this device and clears it before the next one.
    if (guarded.sync_error() == 0) {
      floated.emplace(dev.deviceid, dev.attachment);  // the first master seen is the one to go back to
      // Counts successful detaches, so a device that is attached again and floated again counts
      // twice.
      floated_count.fetch_add(1);
    }
  }
  if (devices) XIFreeDeviceInfo(devices);
}

void attach_back(Display* d, GuardedDisplay& guarded, const std::map<int, int>& floated) {
  for (const auto& [device, master] : floated) {
    XIAttachSlaveInfo attach{};
    attach.type = XIAttachSlave;
    attach.deviceid = device;
    attach.new_master = master;
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
    (void)guarded.sync_error();  // unplugged meanwhile: nothing to attach
  }
}

void lock_thread(const std::shared_ptr<LocalInputLock::Run>& run, const std::string& name,
                 const std::shared_ptr<std::atomic<std::uint64_t>>& floated_count) {
  GuardedDisplay guarded(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  auto opcode = open_xi2(guarded, name);
  if (!opcode) {
    run->answer(std::move(opcode).error());
    return;
  }
  Display* d = guarded.get();
  // With only_if_exists the atom is None on a server that lacks it, and is_xtest_device then goes
  // by name.
  const Atom xtest = XInternAtom(d, "XTEST Device", True);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  // Selected before the first query, so a device that appears between the two still raises an
  // event and gets its pass.
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);

  std::map<int, int> floated;  // device -> its master
  float_devices(d, guarded, xtest, floated, *floated_count);
  // Answered only after the first pass, so a successful start returns with that pass behind it.
  run->answer(std::nullopt);

  while (run->running.load() && !guarded.lost()) {
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {run->wake[0], POLLIN, 0}};
    // Events Xlib has already read into its queue no longer make the socket readable, so poll runs
    // only when XPending finds none.
    if (!XPending(d)) (void)poll(fds, 2, kInputLockSliceMs);
    if (!run->running.load()) break;
    bool hierarchy = false;
    while (!guarded.lost() && XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == GenericEvent && ev.xcookie.extension == *opcode && ev.xcookie.evtype == XI_HierarchyChanged) {
        // A burst of events is drained into one flag and costs one pass. The detaches made here
        // change the hierarchy too, and the extra pass they cause finds nothing left to float.
        hierarchy = true;
      }
    }
    // A device plugged in (or attached by someone) while the lock runs.
    if (hierarchy) float_devices(d, guarded, xtest, floated, *floated_count);
  }
  // No request may be made on a lost connection, so attaching back is skipped then.
  if (!guarded.lost()) attach_back(d, guarded, floated);
}

}  // namespace

struct LocalKeyState::Impl {
  std::string name;
  std::unique_ptr<GuardedDisplay> display;
};

LocalKeyState::LocalKeyState(std::string display_name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(display_name);
}
LocalKeyState::~LocalKeyState() = default;

bool LocalKeyState::key_down(std::uint32_t keysym) {
  // The connection is opened on the first check and kept for later ones.
  if (!impl_->display) {
    impl_->display =
        std::make_unique<GuardedDisplay>(XOpenDisplay(impl_->name.empty() ? nullptr : impl_->name.c_str()));
    if (!*impl_->display || !open_xi2(*impl_->display, impl_->name)) {
      impl_->display.reset();  // tried again on the next check
      return false;
    }
  }
  if (impl_->display->lost()) {
    impl_->display.reset();  // the server went away: a new one is looked for next time
    return false;
  }
  Display* d = impl_->display->get();
  const KeyCode code = XKeysymToKeycode(d, keysym);
  if (code == 0) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  // The keymap holds one bit per key code, 32 bytes for 256 codes: code 38 is byte 4, bit 6.
  if (keys[code / 8] & (1 << (code % 8))) return true;

  // Floated keyboards keep their own key state.
  bool down = false;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; devices && i < count && !down; ++i) {
    // Attached slaves feed a master, whose state the keymap above covers, so only floating ones
    // are asked one by one.
    if (devices[i].use != XIFloatingSlave) continue;
    XDevice* device = XOpenDevice(d, static_cast<XID>(devices[i].deviceid));
    if (impl_->display->sync_error() != 0 || !device) {
      if (device) XCloseDevice(d, device);
      continue;  // unplugged since the query
    }
    XDeviceState* state = XQueryDeviceState(d, device);
    if (state) {
      auto* cls = reinterpret_cast<XInputClass*>(state->data);
      for (int c = 0; c < state->num_classes; ++c) {
        if (cls->c_class == KeyClass) {
          const auto* key_state = reinterpret_cast<XKeyState*>(cls);
          if (code / 8 < 32 && (key_state->keys[code / 8] & (1 << (code % 8)))) down = true;
        }
        // Class records differ in size and each carries its own length, so the next one is found
        // by stepping that many bytes.
        cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(d, device);
  }
  if (devices) XIFreeDeviceInfo(devices);
  (void)impl_->display->sync_error();
  return down;
}

}  // namespace tr::input
