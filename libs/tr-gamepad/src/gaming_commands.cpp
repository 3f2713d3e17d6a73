/*
 * Answers the page's gaming commands by name and turns each result into JSON or an error text. The
 * handlers share one GamingState, guarded by its mutex, which holds the running capture, the
 * system-key hook and the stop source of a benchmark. A status request starts the capture if there
 * is none, and gaming_stop ends it. Slow work, the hook's start and the benchmark itself, runs
 * without the lock; afterwards the handler locks again and checks that its call is still the
 * current one.
 */
#include "tr/gamepad/gaming_commands.hpp"

#include <algorithm>

#include "tr/base/log.hpp"
#include "tr/ipc/args.hpp"

namespace tr::gamepad {

// Does nothing when a capture exists. The lock is held through the whole start, so two calls at
// once cannot start two captures.
base::Result<void, std::string> start_controller_capture(GamingState& state, const GamingEnv& env) {
  std::lock_guard lock(state.mutex);
  if (state.capture) return base::ok_result;
  auto source = env.pad_source();
  if (!source) return base::Err{"controller capture unavailable: " + source.error()};
  auto capture = start_capture_threads(std::move(*source), env.emit);
  if (!capture) return base::Err{"controller capture unavailable: " + capture.error()};
  state.capture = std::move(*capture);
  return base::ok_result;
}

// The caller must hold state.mutex, as gaming_stop does.
void stop_controller_capture(GamingState& state) {
  if (!state.capture) return;
  ControllerCapture capture = std::move(*state.capture);
  // A moved-from optional still counts as filled; the reset lets a later start_controller_capture
  // create a new capture.
  state.capture.reset();
  capture.pump_stop.send(true);
}

// Success means only that a capture exists to take the command; whether the pad number is known or
// can rumble is decided later on the capture thread.
base::Result<void, std::string> send_rumble(GamingState& state, std::uint8_t pad, std::uint16_t strong,
                                            std::uint16_t weak, std::uint16_t duration_ms) {
  std::lock_guard lock(state.mutex);
  if (!state.capture) return base::Err{std::string(kNoCaptureRunning)};
  // A capture whose threads have ended loses the command, as it should.
  state.capture->commands.send(CaptureCommand{CaptureCommand::Tag::Rumble, pad, strong, weak, duration_ms});
  return base::ok_result;
}

namespace {

// The caller must hold state.mutex.
void stop_syskeys(GamingState& state) {
  if (!state.syskeys) return;
  state.syskeys->stop.send(true);
  state.syskeys.reset();
}

base::Result<base::Json, std::string> gaming_status(GamingState& state, const GamingEnv& env) {
  // Runs before the lock below because it locks the same mutex itself. A failed start is only
  // logged, and the status then shows no pads.
  if (auto started = start_controller_capture(state, env); !started) base::diag(started.error());
  base::Json status = base::Json::object();
  std::lock_guard lock(state.mutex);
  base::Json pads = base::Json::array();
  if (state.capture) {
    // The pump fills this list with its first update, so it can still be empty just after a start.
    // The locks nest in this order, state first; the pump takes the list lock alone.
    std::lock_guard list_lock(state.capture->pads->mutex);
    for (const auto& info : state.capture->pads->pads) pads.push_back(pad_info_json(info));
  }
  status["pads"] = std::move(pads);
  auto devices = env.virtual_pads();
  status["host_virtual_pad"] = devices ? base::Json("uinput") : base::Json(nullptr);
  status["host_virtual_pad_error"] =
      devices ? base::Json(nullptr) : base::Json(std::string(kVirtualPadUnavailable) + devices.error());
  status["syskeys_permission"] = env.syskeys_permitted();
  // Whether system keys are captured now: the program's own state, which a
  // restart clears whatever the page last asked for.
  status["syskeys_active"] = state.syskeys.has_value();
  return status;
}

// Integer arguments the table leaves to us: the shell's argument error when out of range.
base::Result<std::uint16_t, std::string> read_int(std::string_view command, std::string_view key,
                                                  const base::Json& value, ipc::ArgType type) {
  ipc::ArgSpec spec{key, type};
  if (auto checked = ipc::check_arg_value(spec, value); !checked) {
    return base::Err{ipc::invalid_args_text(key, command, checked.error())};
  }
  // The check has limited the value to the range of type, so the cast of pad to 8 bits in
  // gaming_rumble loses nothing.
  return value.get<std::uint16_t>();
}

base::Result<base::Json, std::string> gaming_rumble(GamingState& state, const std::vector<base::Json>& args) {
  constexpr std::string_view kName = "gaming_rumble";
  if (args.size() < 4) return base::Err{ipc::missing_key_text(kName, "pad")};
  auto pad = read_int(kName, "pad", args[0], ipc::ArgType::U8);
  if (!pad) return base::Err{std::move(pad.error())};
  auto strong = read_int(kName, "strong", args[1], ipc::ArgType::U16);
  if (!strong) return base::Err{std::move(strong.error())};
  auto weak = read_int(kName, "weak", args[2], ipc::ArgType::U16);
  if (!weak) return base::Err{std::move(weak.error())};
  auto duration = read_int(kName, "durationMs", args[3], ipc::ArgType::U16);
  if (!duration) return base::Err{std::move(duration.error())};
  auto sent = send_rumble(state, static_cast<std::uint8_t>(*pad), *strong, *weak, *duration);
  if (!sent) return base::Err{std::move(sent.error())};
  return base::Json(nullptr);
}

base::Result<base::Json, std::string> gaming_set_mapping(const std::vector<base::Json>& args) {
  // No argument counts as null, which read_mapping refuses. The conditional makes a temporary, and
  // the const reference keeps it alive to the end of the function.
  const base::Json& value = args.empty() ? base::Json(nullptr) : args[0];
  auto mapping = read_mapping(value);
  if (!mapping) return base::Err{ipc::invalid_args_text("mapping", "gaming_set_mapping", mapping.error())};
  auto checked = check_mapping(*mapping);
  if (!checked) return base::Err{std::move(checked.error())};
  return base::Json(nullptr);
}

base::Result<base::Json, std::string> gaming_set_syskeys(GamingState& state, const GamingEnv& env,
                                                         const std::vector<base::Json>& args) {
  bool enabled = !args.empty() && args[0].is_boolean() && args[0].get<bool>();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    stop_syskeys(state);
    // Marks this call as the latest. If call A takes 1 and waits while call B takes 2, A finds 2
    // on its return and stops its own hook.
    generation = ++state.syskeys_generation;
  }
  if (!enabled) return base::Json(false);
  // Checked after the old hook was stopped, so a refusal does not bring the earlier capture of
  // system keys back.
  if (!env.syskeys_permitted()) return base::Err{SyskeyError{SyskeyError::Kind::NoPermission}.message()};
  // The start waits up to 3 s for the grabs; the state lock is not held
  // meanwhile, so pad status, rumble and stop go on answering.
  auto hook = env.start_syskeys(env.emit);
  if (!hook) return base::Err{std::move(hook.error())};
  std::lock_guard lock(state.mutex);
  if (state.syskeys_generation != generation) {
    hook->stop.send(true);  // a later call has decided meanwhile
    return base::Json(false);
  }
  state.syskeys = std::move(*hook);
  return base::Json(true);
}

base::Result<base::Json, std::string> gaming_bench(GamingState& state, const GamingEnv& env,
                                                   const std::vector<base::Json>& args) {
  std::uint64_t count = kBenchDefaultCount;
  std::uint32_t rate = kBenchDefaultRate;
  // The dispatcher has checked both as unsigned integers; absent or null keeps the default.
  auto given = [&args](std::size_t i) -> std::optional<std::uint64_t> {
    if (args.size() <= i || !args[i].is_number_integer() || args[i].get<std::int64_t>() < 0) return std::nullopt;
    return args[i].get<std::uint64_t>();
  };
  // Values outside the limits are moved to the nearest limit, not refused.
  if (auto c = given(0)) count = std::clamp(*c, kBenchMinCount, kBenchMaxCount);
  if (auto r = given(1)) rate = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*r, kBenchMinRate, kBenchMaxRate));
  BenchOptions options;
  if (auto devices = env.virtual_pads()) options.devices = std::move(*devices);
  // Stopped by gaming_stop, or when the program closes.
  std::stop_source stop;
  // Has to be registered before options.stop is replaced, since it listens to the token the
  // options came with and passes its stop on to the new source.
  const std::stop_callback closing(options.stop, [&stop] { stop.request_stop(); });
  options.stop = stop.get_token();
  {
    std::lock_guard lock(state.mutex);
    // The copy shares its stop state with the local source, so gaming_stop can reach run_bench,
    // which runs unlocked.
    state.bench = stop;
  }
  auto result = run_bench(count, rate, options);
  std::lock_guard lock(state.mutex);
  // A second benchmark may have put its own source here meanwhile; equality means the same shared
  // stop state, so only this call's entry is cleared.
  if (state.bench && *state.bench == stop) state.bench.reset();
  return result;
}

base::Result<base::Json, std::string> gaming_stop(GamingState& state) {
  std::lock_guard lock(state.mutex);
  stop_controller_capture(state);
  stop_syskeys(state);
  // Only asks for the stop; gaming_bench clears the entry once run_bench returns.
  if (state.bench) state.bench->request_stop();
  return base::Json(nullptr);
}

class GamingCommands final : public ipc::CommandOwner {
 public:
  explicit GamingCommands(std::shared_ptr<ipc::EventSink> sink) {
    env_.emit = [sink = std::move(sink)](std::string_view event, const std::string& payload) {
      if (sink) (void)sink->emit(event, payload);  // an event that cannot be emitted is dropped
    };
  }
  // Calls done before it returns, on the calling thread, so a benchmark or a system-key start
  // holds that thread until it is finished.
  void invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override {
    auto result = run_gaming_command(state_, env_, command.name, args);
    if (result) {
      done(ipc::InvokeResult{true, base::dump_json(*result)});
    } else {
      done(ipc::InvokeResult{false, std::move(result.error())});
    }
  }

 private:
  GamingState state_;
  GamingEnv env_;
};

}  // namespace

base::Result<base::Json, std::string> run_gaming_command(GamingState& state, const GamingEnv& env,
                                                         std::string_view command,
                                                         const std::vector<base::Json>& args) {
  if (command == "gaming_status") return gaming_status(state, env);
  if (command == "gaming_rumble") return gaming_rumble(state, args);
  if (command == "gaming_set_mapping") return gaming_set_mapping(args);
  if (command == "gaming_set_syskeys") return gaming_set_syskeys(state, env, args);
  if (command == "gaming_bench") return gaming_bench(state, env, args);
  if (command == "gaming_stop") return gaming_stop(state);
  return base::Err{ipc::not_found_text(command)};
}

std::shared_ptr<ipc::CommandOwner> make_gaming_commands(std::shared_ptr<ipc::EventSink> sink) {
  return std::make_shared<GamingCommands>(std::move(sink));
}

}  // namespace tr::gamepad
