// A virtual pad as a real input device: SDL opens it as a joystick and a pad
// state received over loopback moves its axes. Needs a writable /dev/uinput.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "tr/gamepad/virtual_pad.hpp"
#include "tr/gamepad/wire.hpp"
#include "tr/link/session_socket.hpp"

namespace tr::gamepad {
namespace {

// Follows one pad state through the whole receiving side: encoded, sent over UDP, decoded, applied
// to the virtual pad and read back by SDL from the resulting kernel device. Without access to
// uinput the test is skipped, not failed.
TEST(UinputPad, AppearsAsAJoystickAndFollowsLoopbackStates) {
  auto factory = open_uinput_pads();
  if (!factory) GTEST_SKIP() << "skipped: no writable uinput device here (" << factory.error() << ")";
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();

  VirtualPadSet set(std::make_shared<PadLog>(), *factory);
  ASSERT_TRUE(set.ensure_pad(0, 1));
  SDL_Joystick* joystick = nullptr;
  // The new device takes a moment to be noticed, so SDL is asked again up to 300 times, 10 ms
  // apart, about three seconds in all. Matching by name keeps a real controller on this machine
  // from being picked.
  for (int tries = 0; tries < 300 && !joystick; ++tries) {
    SDL_JoystickUpdate();
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      const char* name = SDL_JoystickNameForIndex(i);
      if (name && std::string(name).find("Tovak Remote virtual pad 0") != std::string::npos) {
        joystick = SDL_JoystickOpen(i);
      }
    }
    if (!joystick) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(joystick, nullptr) << "SDL did not see the virtual pad";

  auto host = link::bind_loopback_udp();
  auto sender = link::bind_loopback_udp();
  ASSERT_TRUE(host && sender);
  auto to = link::socket_local_address(host->get());
  ASSERT_TRUE(to);
  sockaddr_storage addr{};
  socklen_t len = to->to_sockaddr(addr);
  // The two axes get opposite signs, so swapped or inverted axes would be noticed in the check
  // below.
  auto datagram = encode_pad_message(PadState{0, 1, 1, kButtonsLimit - 1, 20000, -20000, 0, 0, 0, 0}, 0);
  ASSERT_EQ(sendto(sender->get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), len),
            static_cast<ssize_t>(datagram.size()));
  std::uint8_t buffer[64];
  ssize_t n = recv(host->get(), buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  auto message = decode_pad_message({buffer, static_cast<std::size_t>(n)});
  ASSERT_TRUE(message);
  set.apply_pad_state(0, std::get<PadState>(message->body));

  bool moved = false;
  for (int tries = 0; tries < 300 && !moved; ++tries) {
    SDL_JoystickUpdate();
    // Half of the 20000 that was sent is enough, which leaves room for scaling on the way through
    // the kernel and SDL.
    moved = SDL_JoystickGetAxis(joystick, 0) > 10000 && SDL_JoystickGetAxis(joystick, 1) < -10000;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(moved);
  // The joystick is closed before its device is removed, so SDL holds no open handle on a vanished
  // pad.
  SDL_JoystickClose(joystick);
  set.remove_pad(0);
  SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  if (SDL_WasInit(0) == 0) SDL_Quit();
}

}  // namespace
}  // namespace tr::gamepad
