// The capture on SDL2 itself, with virtual joysticks attached in this
// process: no controller hardware or display is needed.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "fake_pads_util.hpp"
#include "tr/gamepad/gaming_commands.hpp"

namespace tr::gamepad {
namespace {

// Runs the real capture against SDL joysticks that the test creates in its own process. SetUp
// supplies an environment with the SDL pad source and the event log, while system keys and virtual
// pads are refused so that they play no part. The test thread moves the joysticks and the capture
// thread reads them through the same SDL state, so the capture has to end before the joysticks are
// closed.
class SdlVirtualPads : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL reads this hint during initialisation, so it has to come first; otherwise SDL may
    // install its own SIGINT and SIGTERM handlers in the test process.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    env_.emit = events_.emitter();
    env_.pad_source = open_sdl_pads;
    env_.syskeys_permitted = [] { return false; };
    env_.virtual_pads = []() -> base::Result<std::shared_ptr<PadDeviceFactory>, std::string> {
      return base::Err{std::string("not in this test")};
    };
  }
  void TearDown() override {
    std::shared_ptr<ThreadsAlive> threads;
    {
      std::lock_guard lock(state_.mutex);
      // Keeps a handle on the threads from before the stop, because they are waited for after it.
      // The wait itself is outside the lock, so a thread that needs state_.mutex to finish can
      // still get it.
      if (state_.capture) threads = state_.capture->threads;
      stop_controller_capture(state_);
    }
    if (threads) {
      EXPECT_TRUE(threads->wait_all_ended(std::chrono::seconds(5)));
    }
    for (auto* j : open_) SDL_JoystickClose(j);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    // Subsystems are counted, so SDL is shut down fully only when nothing else in the process
    // still uses it.
    if (SDL_WasInit(0) == 0) SDL_Quit();
  }

  // Attaches a virtual game controller with every standard axis and button.
  SDL_Joystick* attach(const char* name, Uint16 vendor, Uint16 product) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* j = SDL_JoystickOpen(index);
    EXPECT_NE(j, nullptr) << SDL_GetError();
    // Triggers at rest: a full-range trigger axis reads 0 travel at its minimum.
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    open_.push_back(j);
    return j;
  }

  // Takes the state lock before the list lock; code that needs both should keep this order to
  // avoid a deadlock. With no capture running the list is empty.
  std::vector<PadInfo> pads() {
    std::lock_guard lock(state_.mutex);
    if (!state_.capture) return {};
    std::lock_guard list(state_.capture->pads->mutex);
    return state_.capture->pads->pads;
  }

  GamingState state_;
  GamingEnv env_;
  EventLog events_;
  std::vector<SDL_Joystick*> open_;
};

TEST_F(SdlVirtualPads, StatesKindsAndDetachReachThePage) {
  SDL_Joystick* sony = attach("Sony-like pad", 0x054C, 0x1234);
  attach("No-name pad", 0, 0);
  ASSERT_TRUE(start_controller_capture(state_, env_));

  // Controllers plugged into this machine may be listed too; only ours are looked at.
  std::map<std::string, PadInfo> by_name;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (by_name.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Rebuilt on each try, so both pads must be in the same snapshot of the list.
    by_name.clear();
    for (const auto& p : pads()) {
      if (p.os_name == "Sony-like pad" || p.os_name == "No-name pad") by_name[p.os_name] = p;
    }
  }
  ASSERT_EQ(by_name.size(), 2u);
  // The vendor id alone decides this kind, as product 0x1234 matches no rule. The pad attached
  // with ids 0 and 0 is reported as having no vendor at all.
  EXPECT_EQ(by_name["Sony-like pad"].kind, PadKind::DualShock4);
  EXPECT_EQ(by_name["Sony-like pad"].vendor_id, 0x054C);
  EXPECT_EQ(by_name["No-name pad"].kind, PadKind::Generic);
  EXPECT_EQ(by_name["No-name pad"].vendor_id, std::nullopt);
  const std::string rest = R"({"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})";
  for (const auto& [name, info] : by_name) {
    EXPECT_TRUE(
        events_.wait_for(R"({"pad":)" + std::to_string(info.pad) + R"(,"state":)" + rest + R"(,"detached":false})"))
        << name << ": a new pad shows up through its first state";
  }
  std::uint8_t sony_pad = by_name["Sony-like pad"].pad;

  // Full left stick, a small right stick inside the dead zone, A, and the left trigger past 0.75.
  SDL_JoystickSetVirtualAxis(sony, SDL_CONTROLLER_AXIS_LEFTX, 32767);
  SDL_JoystickSetVirtualAxis(sony, SDL_CONTROLLER_AXIS_RIGHTY, 1500);
  SDL_JoystickSetVirtualButton(sony, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualAxis(sony, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  // Buttons 17 is 1 for A plus 16 for the left trigger. The inputs are set one by one and the
  // capture may sample in between, so the test waits for this final combination and ignores
  // partial states.
  const std::string moved =
      R"({"pad":)" + std::to_string(sony_pad) +
      R"(,"state":{"buttons":17,"lx":32767,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0},"detached":false})";
  EXPECT_TRUE(events_.wait_for(moved)) << "trigger read as button sets bit 4 while lt stays 0";

  int sony_index = -1;
  // Detaching takes a device index, which can shift as joysticks come and go, so the index is
  // looked up by the stable instance id just before use.
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == SDL_JoystickInstanceID(sony)) sony_index = i;
  }
  ASSERT_EQ(SDL_JoystickDetachVirtual(sony_index), 0) << SDL_GetError();
  EXPECT_TRUE(events_.wait_for(R"({"pad":)" + std::to_string(sony_pad) + R"(,"state":null,"detached":true})"));
  auto listed = [&] {
    for (const auto& p : pads()) {
      if (p.pad == sony_pad) return true;
    }
    return false;
  };
  // The event and the list are separate results, so seeing the detach event does not yet prove
  // that the list has changed.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(listed()) << "a detached pad leaves the list";
}

}  // namespace
}  // namespace tr::gamepad
