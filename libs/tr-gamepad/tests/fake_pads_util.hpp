/*
 * Lets a test play the controller hardware and read back what the capture did with it. The test
 * and the capture share one FakePads, guarded by its mutex: the test changes pads and raw states,
 * while FakePadSource hands each PadSource call of the capture on to the same object. EventLog
 * gives out an emitter and lets the test wait for a given payload, so that tests need not sleep
 * for fixed times.
 */
#pragma once
// A scripted game-controller facility and an event recorder for the capture tests.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tr/gamepad/capture.hpp"

namespace tr::gamepad {

class FakePads {
 public:
  struct RumbleCall {
    std::int64_t id;
    std::uint16_t strong, weak, duration_ms;
    // Compares all four fields, so a test can check a whole list of rumble calls at once.
    bool operator==(const RumbleCall&) const = default;
  };

  void connect(std::int64_t id, std::string name, std::optional<std::uint16_t> vendor,
               std::optional<std::uint16_t> product, bool ff = false);
  void disconnect(std::int64_t id);
  void set(std::int64_t id, const PadState& raw);
  // Waits until the capture thread has asked for the connected list since the last change.
  bool wait_reconciled();
  bool wait_rumbles(std::size_t n);
  std::vector<RumbleCall> rumbles();
  bool destroyed();

  // The facility's side.
  bool take_changed();
  std::vector<ConnectedPad> connected();
  PadState read(std::int64_t id);
  void rumble(const RumbleCall& call);
  void mark_destroyed();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, ConnectedPad> pads_;
  std::map<std::int64_t, PadState> states_;
  bool changed_ = false;
  // Starts true to match changed_ being false: before the first change there is nothing to
  // reconcile.
  bool reconciled_ = true;
  bool destroyed_ = false;
  std::vector<RumbleCall> rumbles_;
};

class FakePadSource final : public PadSource {
 public:
  // Shares ownership with the test, which can therefore still ask destroyed() once the source is
  // gone.
  explicit FakePadSource(std::shared_ptr<FakePads> pads) : pads_(std::move(pads)) {}
  ~FakePadSource() override { pads_->mark_destroyed(); }
  bool pump_events() override { return pads_->take_changed(); }
  std::vector<ConnectedPad> connected() override { return pads_->connected(); }
  PadState read(std::int64_t id) override { return pads_->read(id); }
  void rumble(std::int64_t id, std::uint16_t strong, std::uint16_t weak, std::uint16_t duration_ms) override {
    pads_->rumble({id, strong, weak, duration_ms});
  }

 private:
  std::shared_ptr<FakePads> pads_;
};

class EventLog {
 public:
  EventEmitter emitter();
  // Waits for an event with exactly this payload (any event name when `name` is empty).
  bool wait_for(const std::string& payload, std::chrono::milliseconds limit = std::chrono::seconds(5),
                const std::string& name = "");
  std::vector<std::pair<std::string, std::string>> events();

 private:
  // Mutex, condition variable and list sit behind shared pointers, so whoever holds copies keeps
  // them alive after the log itself has gone.
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv_ = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> events_ =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
};

}  // namespace tr::gamepad
