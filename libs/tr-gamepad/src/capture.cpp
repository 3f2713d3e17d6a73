#include "tr/gamepad/capture.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"

namespace tr::gamepad {

// Travel between the two thresholds keeps the previous answer, so a trigger resting near one of
// them does not flicker. The caller has to pass back the last result for the same trigger.
bool trigger_button(bool was_pressed, float travel) {
  if (travel >= kTriggerPressAt) return true;
  if (travel < kTriggerReleaseBelow) return false;
  return was_pressed;
}

PadKind classify_pad(std::optional<std::uint16_t> vendor_id, std::optional<std::uint16_t> product_id) {
  if (vendor_id == 0x045E) return PadKind::Xbox360;
  if (vendor_id == 0x054C) return PadKind::DualShock4;
  if (product_id == 0x0CE6) return PadKind::DualSense;
  return PadKind::Generic;
}

std::int16_t stick_units(float value) {
  // Scaling by 32767 keeps both directions symmetric: 1.0 gives 32767 and -1.0 gives -32767.
  // Rounding goes to the nearest unit, so 0.5 (16383.5) becomes 16384.
  float v = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0f, 32767.0f));
}

std::uint16_t trigger_units(float value) {
  float v = std::min(std::max(value, 0.0f), 1.0f) * 65535.0f;
  return static_cast<std::uint16_t>(std::min(std::round(v), 65535.0f));
}

// Finds the first pair named element and parses its binding: an optional + or - for half of the
// axis, then a and the axis number, then an optional ~ for inverted. For example "leftz:+a2~"
// gives axis 2, Positive, inverted. A first match that is not an axis ends the search with
// nullopt.
std::optional<AxisBinding> mapping_axis(std::string_view mapping, std::string_view element) {
  // GUID, name, then comma-separated "element:binding" pairs.
  std::size_t start = 0;
  while (start <= mapping.size()) {
    std::size_t end = mapping.find(',', start);
    if (end == std::string_view::npos) end = mapping.size();
    std::string_view pair = mapping.substr(start, end - start);
    start = end + 1;
    std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos || pair.substr(0, colon) != element) continue;
    std::string_view b = pair.substr(colon + 1);
    AxisBinding binding;
    if (!b.empty() && (b.front() == '+' || b.front() == '-')) {
      binding.range = b.front() == '+' ? AxisBinding::Range::Positive : AxisBinding::Range::Negative;
      b.remove_prefix(1);
    }
    if (!b.empty() && b.back() == '~') {
      binding.inverted = true;
      b.remove_suffix(1);
    }
    // One to three digits may follow the a, so the number stays at or below 999 and cannot
    // overflow. Buttons such as b4 are refused here.
    if (b.size() < 2 || b.size() > 4 || b.front() != 'a') return std::nullopt;
    int axis = 0;
    for (char c : b.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      axis = axis * 10 + (c - '0');
    }
    binding.axis = axis;
    return binding;
  }
  return std::nullopt;
}

// Full maps raw -32768 to 0.0 and 32767 to 1.0, so raw 0 is about half travel. The half ranges
// start at raw 0 and treat the other direction as no travel.
float trigger_travel(const AxisBinding& binding, std::int16_t raw) {
  float v = 0.0f;
  switch (binding.range) {
    case AxisBinding::Range::Full: v = (static_cast<float>(raw) + 32768.0f) / 65535.0f; break;
    case AxisBinding::Range::Positive: v = std::max(0.0f, static_cast<float>(raw) / 32767.0f); break;
    case AxisBinding::Range::Negative: v = std::max(0.0f, -static_cast<float>(raw) / 32768.0f); break;
  }
  v = std::clamp(v, 0.0f, 1.0f);
  return binding.inverted ? 1.0f - v : v;
}

base::Json pad_info_json(const PadInfo& info) {
  base::Json j = base::Json::object();
  j["pad"] = info.pad;
  j["name"] = info.name;
  j["os_name"] = info.os_name;
  j["vendor_id"] = info.vendor_id ? base::Json(*info.vendor_id) : base::Json(nullptr);
  j["product_id"] = info.product_id ? base::Json(*info.product_id) : base::Json(nullptr);
  j["kind"] = pad_kind_text(static_cast<std::uint8_t>(info.kind));
  j["ff_supported"] = info.ff_supported;
  return j;
}

namespace {

// Zeroes the stick inside radius d and stretches the rest, so output grows from 0 at the edge
// instead of jumping to d. With d = 2767, a stick at (17767, 0) lies 15000 of 30000 beyond the
// edge and comes out at about half scale.
void radial_deadzone(std::int16_t& x, std::int16_t& y, double d) {
  double m = std::sqrt(double(x) * x + double(y) * y);
  // This also catches a centred stick, for which the division by m below would be by zero.
  if (m <= d) {
    x = y = 0;
    return;
  }
  // Diagonals can be longer than 32767; the cap brings them to that length, so (32767, 32767)
  // becomes about (23170, 23170).
  double s = std::min((m - d) / (32767.0 - d), 1.0) * 32767.0 / m;
  auto scale = [s](std::int16_t v) {
    return static_cast<std::int16_t>(std::clamp(std::round(v * s), -32768.0, 32767.0));
  };
  x = scale(x);
  y = scale(y);
}

bool same_input(const PadState& a, const PadState& b) {
  return a.buttons == b.buttons && a.lx == b.lx && a.ly == b.ly && a.rx == b.rx && a.ry == b.ry && a.lt == b.lt &&
         a.rt == b.rt;
}

}  // namespace

// Returns nullopt when the state equals the last sent one and keepalive_us has not yet passed.
// Filtered values are compared, so jitter inside a deadzone causes no updates. Each pad needs its
// own f, which carries its last state and sequence number.
std::optional<PadState> filter_pad_state(PadFilter& f, const PadState& raw, std::uint64_t now_us) {
  PadState s = raw;
  if (f.stick_deadzone > 0) {
    radial_deadzone(s.lx, s.ly, f.stick_deadzone);
    radial_deadzone(s.rx, s.ry, f.stick_deadzone);
  }
  if (s.lt <= f.trigger_threshold) s.lt = 0;
  if (s.rt <= f.trigger_threshold) s.rt = 0;
  if (f.has_last && same_input(s, f.last) && base::saturating_sub(now_us, f.last_sent_us) < f.keepalive_us) {
    return std::nullopt;
  }
  ++f.seq;
  f.has_last = true;
  f.last = s;
  f.last_sent_us = now_us;
  s.seq = f.seq;
  s.pad = f.pad;
  s.kind = f.kind;
  return s;
}

std::string pad_state_event(const PadState& s) {
  base::Json state = base::Json::object();
  state["buttons"] = s.buttons;
  state["lx"] = s.lx;
  state["ly"] = s.ly;
  state["rx"] = s.rx;
  state["ry"] = s.ry;
  state["lt"] = s.lt;
  state["rt"] = s.rt;
  base::Json j = base::Json::object();
  j["pad"] = s.pad;
  j["state"] = std::move(state);
  j["detached"] = false;
  return base::dump_json(j);
}

std::string pad_detached_event(std::uint8_t pad) {
  base::Json j = base::Json::object();
  j["pad"] = pad;
  j["state"] = nullptr;
  j["detached"] = true;
  return base::dump_json(j);
}

// --- mapping -------------------------------------------------------------

Mapping::Mapping() {
  for (std::size_t i = 0; i < kRemapEntries; ++i) remap.emplace_back(static_cast<std::uint8_t>(i));
}

namespace {

std::string type_name(const base::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_number()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(const base::Json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

base::Result<float, std::string> read_fraction(const base::Json& v) {
  if (!v.is_number()) return base::Err{invalid_type(v, "f32")};
  return static_cast<float>(v.get<double>());
}

base::Result<bool, std::string> read_flag(const base::Json& v) {
  if (!v.is_boolean()) return base::Err{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

}  // namespace

// Missing keys keep their defaults and unknown keys are ignored. The first wrong type ends the
// parse with an error. Lengths and ranges are left to check_mapping, which has to run afterwards.
base::Result<Mapping, std::string> read_mapping(const base::Json& value) {
  if (!value.is_object()) return base::Err{invalid_type(value, "struct Mapping")};
  Mapping m;
  for (const auto& [key, v] : value.items()) {
    if (key == "stick_deadzone" || key == "trigger_threshold") {
      auto f = read_fraction(v);
      if (!f) return base::Err{std::move(f.error())};
      (key == "stick_deadzone" ? m.stick_deadzone : m.trigger_threshold) = *f;
    } else if (key == "remap") {
      if (!v.is_array()) return base::Err{invalid_type(v, "a sequence")};
      m.remap.clear();
      for (const auto& e : v) {
        if (e.is_null()) {
          m.remap.emplace_back(std::nullopt);
        } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255) {
          m.remap.emplace_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        } else if (e.is_number_integer()) {
          return base::Err{"invalid value: integer `" + e.dump() + "`, expected u8"};
        } else {
          return base::Err{invalid_type(e, "u8")};
        }
      }
    } else if (key == "swap_sticks" || key == "swap_triggers" || key == "invert_ly" || key == "invert_ry") {
      auto b = read_flag(v);
      if (!b) return base::Err{std::move(b.error())};
      bool& target = key == "swap_sticks"     ? m.swap_sticks
                     : key == "swap_triggers" ? m.swap_triggers
                     : key == "invert_ly"     ? m.invert_ly
                                              : m.invert_ry;
      target = *b;
    }
  }
  return m;
}

base::Result<void, std::string> check_mapping(const Mapping& m) {
  if (m.remap.size() != kRemapEntries) {
    return base::Err{"remap must have " + std::to_string(kRemapEntries) + " entries, got " +
                     std::to_string(m.remap.size())};
  }
  for (const auto& e : m.remap) {
    if (e && *e > 20) return base::Err{"remap target " + std::to_string(*e) + " is not a button"};
  }
  auto within = [](float v) { return v >= 0.0f && v <= 0.5f; };  // false for NaN
  if (!within(m.stick_deadzone)) return base::Err{std::string("stick_deadzone must be within 0..=0.5")};
  if (!within(m.trigger_threshold)) return base::Err{std::string("trigger_threshold must be within 0..=0.5")};
  return base::ok_result;
}

// --- threads ---------------------------------------------------------------

void ThreadsAlive::started() {
  // Call it before the thread is spawned; counted from inside the thread, a waiter could see 0
  // while the thread is still starting.
  std::lock_guard lock(mutex_);
  ++alive_;
}

void ThreadsAlive::ended() {
  {
    std::lock_guard lock(mutex_);
    --alive_;
  }
  cv_.notify_all();
}

bool ThreadsAlive::wait_all_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return alive_ == 0; });
}

namespace {

struct KnownPad {
  PadInfo info;
  PadFilter filter;
};

// Runs on the capture thread alone, so its members need no lock. known_ is keyed by the source's
// own id, while pad is the number used in events and commands.
class CaptureLoop {
 public:
  CaptureLoop(std::unique_ptr<PadSource> source, Channel<CaptureCommand>::Receiver commands,
              Channel<PadUpdate>::Sender updates)
      : source_(std::move(source)), commands_(std::move(commands)), updates_(std::move(updates)) {}

  // Ends on Stop, on a closed command channel or when an update cannot be sent. A command that
  // arrives during the wait stays in pending and is handled at the top of the next pass.
  void run() {
    std::optional<CaptureCommand> pending;
    for (;;) {
      // 1. commands: the one that ended the last wait, then all queued ones.
      for (;;) {
        if (pending) {
          if (pending->tag == CaptureCommand::Tag::Stop) return;
          rumble(*pending);
          pending.reset();
        }
        auto status = commands_.try_recv(pending);
        if (status == Channel<CaptureCommand>::Status::Closed) return;
        if (status == Channel<CaptureCommand>::Status::Timeout) break;
      }
      // 2, 3. events, then the known pads when the connections changed.
      if (source_->pump_events()) connections_changed_ = true;
      if (connections_changed_) {
        reconcile();
        connections_changed_ = false;
      }
      // 4, 5. read and filter every known pad.
      auto cycle_start = std::chrono::steady_clock::now();
      std::uint64_t now_us = base::uptime_us();
      std::vector<PadInfo> snapshot = pad_list();
      for (auto& [id, known] : known_) {
        auto state = filter_pad_state(known.filter, source_->read(id), now_us);
        if (!state) continue;
        if (!updates_.send(PadUpdate{snapshot, state, 0})) return;
      }
      // 6. wait for a command until the next cycle.
      auto status = commands_.recv_until(cycle_start + kCaptureCycle, pending);
      // The deadline counts from cycle_start, so time spent reading is part of the cycle. A
      // received command starts the next pass early.
      if (status == Channel<CaptureCommand>::Status::Closed) return;
    }
  }

 private:
  void rumble(const CaptureCommand& c) {
    if (c.strong == 0 && c.weak == 0) return;
    for (auto& [id, known] : known_) {
      if (known.info.pad == c.pad && known.info.ff_supported) source_->rumble(id, c.strong, c.weak, c.duration_ms);
    }
  }

  // Drops the missing pads, adds the new ones, then reports the removals. New pads send nothing
  // here; their info travels in the list of later updates.
  void reconcile() {
    auto connected = source_->connected();
    std::vector<std::uint8_t> removed;
    for (auto it = known_.begin(); it != known_.end();) {
      bool present = std::any_of(connected.begin(), connected.end(), [&](const auto& c) { return c.id == it->first; });
      if (present) {
        ++it;
      } else {
        removed.push_back(it->second.info.pad);
        it = known_.erase(it);
      }
    }
    for (const auto& c : connected) {
      if (known_.count(c.id)) continue;
      KnownPad k;
      // Numbers follow the order of discovery and wrap at 256: the 257th pad gets 0 again. A pad
      // that was removed and returns gets the next number.
      k.info.pad = static_cast<std::uint8_t>(counter_++ % 256);
      k.info.name = c.name;
      k.info.os_name = c.os_name;
      k.info.vendor_id = c.vendor_id;
      k.info.product_id = c.product_id;
      k.info.kind = classify_pad(c.vendor_id, c.product_id);
      k.info.ff_supported = c.ff_supported;
      k.filter.pad = k.info.pad;
      k.filter.kind = static_cast<std::uint8_t>(k.info.kind);
      known_.emplace(c.id, std::move(k));
    }
    auto snapshot = pad_list();
    // The list was taken after the changes, so it no longer contains the pads reported as removed.
    for (auto pad : removed) updates_.send(PadUpdate{snapshot, std::nullopt, pad});
  }

  std::vector<PadInfo> pad_list() const {
    std::vector<PadInfo> list;
    for (const auto& [id, known] : known_) list.push_back(known.info);
    std::sort(list.begin(), list.end(), [](const PadInfo& a, const PadInfo& b) { return a.pad < b.pad; });
    return list;
  }

  std::unique_ptr<PadSource> source_;
  Channel<CaptureCommand>::Receiver commands_;
  Channel<PadUpdate>::Sender updates_;
  std::map<std::int64_t, KnownPad> known_;
  std::uint64_t counter_ = 0;
  // True from the start, so the first cycle finds pads that were connected before any event
  // arrived.
  bool connections_changed_ = true;
};

void run_pump(Channel<bool>::Receiver stop, Channel<PadUpdate>::Receiver updates,
              Channel<CaptureCommand>::Sender commands, std::thread capture_thread, EventEmitter emit,
              std::shared_ptr<PadList> pads) {
  for (;;) {
    std::optional<bool> stop_message;
    // Checked before each wait, so an idle pump sees a stop after about one kPumpWait at most.
    // Only a message counts; a closed stop channel does not end the loop.
    if (stop.try_recv(stop_message) == Channel<bool>::Status::Item) break;
    std::optional<PadUpdate> update;
    auto status = updates.recv_for(kPumpWait, update);
    if (status == Channel<PadUpdate>::Status::Timeout) continue;
    if (status == Channel<PadUpdate>::Status::Closed) break;
    {
      // The lock covers just the swap and is released before emit. The list is stored first, so a
      // status query prompted by the event finds it up to date.
      std::lock_guard lock(pads->mutex);
      pads->pads = std::move(update->pads);
    }
    if (update->state) {
      emit("gaming://pad", pad_state_event(*update->state));
    } else {
      emit("gaming://pad", pad_detached_event(update->removed));
    }
  }
  // Sent however the loop ended. The thread is detached, not joined, so the pump does not wait for
  // the source to close; ThreadsAlive tells when both threads are done.
  commands.send(CaptureCommand{CaptureCommand::Tag::Stop});
  capture_thread.detach();
}

}  // namespace

// On success two detached threads run and the result holds the ends that control them. On failure
// no thread stays behind.
base::Result<ControllerCapture, std::string> start_capture_threads(std::unique_ptr<PadSource> source,
                                                                   EventEmitter emit) {
  auto [command_tx, command_rx] = Channel<CaptureCommand>::make();
  auto [update_tx, update_rx] = Channel<PadUpdate>::make();
  auto [stop_tx, stop_rx] = Channel<bool>::make();
  auto pads = std::make_shared<PadList>();
  auto threads = std::make_shared<ThreadsAlive>();

  threads->started();
  auto loop = std::make_shared<CaptureLoop>(std::move(source), std::move(command_rx), std::move(update_tx));
  auto capture = base::spawn_named("tr-gamepad", [loop, threads]() mutable {
    loop->run();
    loop.reset();  // the facility and the controllers go with the thread
    threads->ended();
  });
  if (!capture) {
    threads->ended();
    return base::Err{"spawn tr-gamepad thread: " + capture.error()};
  }

  threads->started();
  // Shared, so that after a failed spawn the capture thread's handle and a command sender are
  // still within reach below. command_tx is copied because the caller gets the original.
  auto pump_state = std::make_shared<
      std::tuple<Channel<bool>::Receiver, Channel<PadUpdate>::Receiver, Channel<CaptureCommand>::Sender, std::thread>>(
      std::move(stop_rx), std::move(update_rx), command_tx, std::move(*capture));
  auto pump = base::spawn_named("tr-gaming-pump", [pump_state, emit, pads, threads]() {
    auto& [stop, updates, commands, thread] = *pump_state;
    run_pump(std::move(stop), std::move(updates), std::move(commands), std::move(thread), emit, pads);
    threads->ended();
  });
  if (!pump) {
    threads->ended();
    auto& [stop, updates, commands, thread] = *pump_state;
    commands.send(CaptureCommand{CaptureCommand::Tag::Stop});
    thread.join();
    return base::Err{"spawn tr-gaming-pump thread: " + pump.error()};
  }
  pump->detach();
  return ControllerCapture{std::move(command_tx), std::move(stop_tx), std::move(pads), std::move(threads)};
}

}  // namespace tr::gamepad
