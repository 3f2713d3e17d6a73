/*
 * Builds the privacy screens for an X display by joining a RandR gamma backend, a key reader and
 * an input lock, all opened on the same display name, and starting the watchdog before handing
 * them over. XKeys and XLock adapt the input library's classes to the interfaces PrivacyScreens
 * takes.
 */
#include "tr/display/privacy_screen.hpp"
#include "tr/input/input_lock.hpp"

namespace tr::display {
namespace {

class XKeys final : public KeyStateReader {
 public:
  explicit XKeys(const std::string& name) : keys_(name) {}
  bool key_down(std::uint32_t keysym) override { return keys_.key_down(keysym); }

 private:
  input::LocalKeyState keys_;
};

class XLock final : public InputLockControl {
 public:
  explicit XLock(const std::string& name) : lock_(name) {}
  base::Result<void, PrivacyError> start() override {
    auto started = lock_.input_lock_start();
    if (started) return base::ok_result;
    // Permission stays a kind of its own so callers can tell it apart; other failures become
    // Other, with the text kept.
    const auto kind = started.error().kind == input::InputLockError::Kind::Permission ? PrivacyError::Kind::Permission
                                                                                      : PrivacyError::Kind::Other;
    return base::Err{PrivacyError{kind, started.error().text}};
  }
  void stop() override { lock_.input_lock_stop(); }
  bool running() const override { return lock_.running(); }

 private:
  input::LocalInputLock lock_;
};

}  // namespace

base::Result<std::unique_ptr<PrivacyScreens>, std::string> open_x11_privacy_screens(const std::string& display_name) {
  auto screens =
      std::make_unique<PrivacyScreens>(std::shared_ptr<GammaBackend>(open_randr_gamma(display_name)),
                                       std::make_shared<XKeys>(display_name), std::make_shared<XLock>(display_name));
  // On failure the screens are destroyed here, so a caller never holds ones without a running
  // watchdog.
  if (auto started = screens->start_watchdog(); !started) return base::Err{std::move(started).error()};
  return screens;
}

}  // namespace tr::display
