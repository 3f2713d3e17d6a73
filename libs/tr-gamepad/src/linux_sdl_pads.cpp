// The game-controller facility on SDL2. SDL keeps its own state of every
// opened controller; pump_events brings it up to date. Only controllers SDL
// can map (its built-in database, SDL_GAMECONTROLLERCONFIG, or its automatic
// mappings) count as connected.

#include <SDL2/SDL.h>

#include <array>
#include <map>
#include <mutex>

#include "tr/gamepad/capture.hpp"

namespace tr::gamepad {
namespace {

struct ButtonBit {
  SDL_GameControllerButton button;
  std::uint32_t bit;
};

constexpr std::array<ButtonBit, 15> kButtons = {{
    {SDL_CONTROLLER_BUTTON_A, kButtonA},
    {SDL_CONTROLLER_BUTTON_B, kButtonB},
    {SDL_CONTROLLER_BUTTON_X, kButtonX},
    {SDL_CONTROLLER_BUTTON_Y, kButtonY},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kButtonLeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kButtonRightShoulder},
    {SDL_CONTROLLER_BUTTON_BACK, kButtonBack},
    {SDL_CONTROLLER_BUTTON_START, kButtonStart},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kButtonLeftStick},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kButtonRightStick},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, kButtonDpUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kButtonDpDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kButtonDpLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kButtonDpRight},
    {SDL_CONTROLLER_BUTTON_GUIDE, kButtonGuide},
}};

// SDL's start and end are not safe against each other: a capture that is
// ending may still be releasing SDL while the next one starts.
std::mutex& sdl_init_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::uint16_t> id_or_none(Uint16 v) {
  if (v == 0) return std::nullopt;
  return v;
}

float axis_value(SDL_GameController* gc, SDL_GameControllerAxis axis) {
  return static_cast<float>(SDL_GameControllerGetAxis(gc, axis)) / 32767.0f;
}

class SdlPads final : public PadSource {
 public:
  SdlPads() = default;
  ~SdlPads() override {
    for (auto& [id, pad] : open_) SDL_GameControllerClose(pad.controller);
    std::lock_guard lock(sdl_init_mutex());
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    // The last user of SDL in the process also frees its hints.
    if (SDL_WasInit(0) == 0) SDL_Quit();
    // SDL's error text lives in this thread's storage, which SDL does not free on its own.
    SDL_TLSCleanup();
  }

  bool pump_events() override {
    SDL_GameControllerUpdate();
    bool changed = false;
    SDL_Event e;
    while (SDL_PollEvent(&e) == 1) {
      if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED ||
          e.type == SDL_JOYDEVICEADDED || e.type == SDL_JOYDEVICEREMOVED) {
        changed = true;
      }
    }
    return changed;
  }

  std::vector<ConnectedPad> connected() override {
    std::map<std::int64_t, Open> still;
    std::vector<ConnectedPad> list;
    int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
      if (!SDL_IsGameController(i)) continue;
      std::int64_t id = SDL_JoystickGetDeviceInstanceID(i);
      auto it = open_.find(id);
      Open pad;
      if (it != open_.end()) {
        pad = it->second;
        open_.erase(it);
      } else {
        pad.controller = SDL_GameControllerOpen(i);
        if (!pad.controller) continue;
        // SDL2 has no analog "leftz"/"rightz" elements of its own; a mapping
        // that names them binds them to joystick axes we read directly.
        if (char* text = SDL_GameControllerMapping(pad.controller)) {
          pad.left_z = mapping_axis(text, "leftz");
          pad.right_z = mapping_axis(text, "rightz");
          SDL_free(text);
        }
      }
      still.emplace(id, pad);
      SDL_GameController* gc = pad.controller;
      ConnectedPad c;
      c.id = id;
      const char* name = SDL_GameControllerName(gc);
      const char* os_name = SDL_JoystickName(SDL_GameControllerGetJoystick(gc));
      c.os_name = os_name ? os_name : "";
      c.name = name ? name : c.os_name;
      c.vendor_id = id_or_none(SDL_GameControllerGetVendor(gc));
      c.product_id = id_or_none(SDL_GameControllerGetProduct(gc));
      c.ff_supported = SDL_GameControllerHasRumble(gc) == SDL_TRUE;
      list.push_back(std::move(c));
    }
    for (auto& [id, pad] : open_) SDL_GameControllerClose(pad.controller);
    open_ = std::move(still);
    return list;
  }

  PadState read(std::int64_t id) override {
    PadState s;
    auto it = open_.find(id);
    if (it == open_.end()) return s;
    Open& pad = it->second;
    SDL_GameController* gc = pad.controller;
    for (const auto& b : kButtons) {
      if (SDL_GameControllerGetButton(gc, b.button)) s.buttons |= b.bit;
    }
    pad.left_trigger = trigger_button(pad.left_trigger, axis_value(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    pad.right_trigger = trigger_button(pad.right_trigger, axis_value(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    if (pad.left_trigger) s.buttons |= kButtonLeftShoulder;
    if (pad.right_trigger) s.buttons |= kButtonRightShoulder;
    s.lx = stick_units(axis_value(gc, SDL_CONTROLLER_AXIS_LEFTX));
    s.ly = stick_units(axis_value(gc, SDL_CONTROLLER_AXIS_LEFTY));
    s.rx = stick_units(axis_value(gc, SDL_CONTROLLER_AXIS_RIGHTX));
    s.ry = stick_units(axis_value(gc, SDL_CONTROLLER_AXIS_RIGHTY));
    // Without "leftz"/"rightz" in the mapping the analog triggers read 0 and
    // reach the page only through bits 4 and 5.
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(gc);
    if (pad.left_z) s.lt = trigger_units(trigger_travel(*pad.left_z, SDL_JoystickGetAxis(joystick, pad.left_z->axis)));
    if (pad.right_z) {
      s.rt = trigger_units(trigger_travel(*pad.right_z, SDL_JoystickGetAxis(joystick, pad.right_z->axis)));
    }
    return s;
  }

  void rumble(std::int64_t id, std::uint16_t strong, std::uint16_t weak, std::uint16_t duration_ms) override {
    auto it = open_.find(id);
    if (it != open_.end()) SDL_GameControllerRumble(it->second.controller, strong, weak, duration_ms);
  }

 private:
  struct Open {
    SDL_GameController* controller = nullptr;
    bool left_trigger = false;
    bool right_trigger = false;
    std::optional<AxisBinding> left_z, right_z;
  };
  std::map<std::int64_t, Open> open_;
};

}  // namespace

base::Result<std::unique_ptr<PadSource>, std::string> open_sdl_pads() {
  std::lock_guard lock(sdl_init_mutex());
  // No window is needed, and the capture thread has no signal handling to keep.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return base::Err{std::string(SDL_GetError())};
  return std::unique_ptr<PadSource>(std::make_unique<SdlPads>());
}

}  // namespace tr::gamepad
