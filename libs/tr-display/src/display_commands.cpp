/*
 * Carries out the display commands of the front end: each handler reads its arguments by position,
 * does its work through the collaborators in the DisplayCommandEnv, and answers with JSON or an
 * error text. DisplayCommands::invoke passes a call to run_display_command, which picks the
 * handler by name. The handlers share the DisplayState, whose lock guards the session preferences,
 * the virtual display handles and the record of which session each was made for. Listing asks the
 * display server before it takes that lock, while adding a virtual display holds it throughout.
 */
#include "tr/display/display_commands.hpp"

#include <array>

#include "tr/ipc/args.hpp"
#include "tr/ipc/command_table.hpp"

namespace tr::display {
namespace {

using base::Err;
using base::Json;
using Reply = base::Result<Json, std::string>;

// These names must match the ones run_display_command compares against: a name listed here without
// a branch there is answered as not found.
constexpr std::array<std::string_view, 8> kNames = {
    "display_list",        "display_set_stream",     "display_set_follow",      "display_select_all",
    "display_virtual_add", "display_virtual_remove", "display_virtual_support", "display_open_window",
};

constexpr const char* kViewerWindowsFeature = "Per-display viewer windows";

Reply display_list(const DisplayCommandEnv& env) {
  auto list = list_displays(*env.enumerator);
  if (!list) return Err{list.error().message()};
  {
    // Taken after the enumeration, so a slow display server does not hold up other users of the
    // state.
    std::lock_guard lock(env.state->lock);
    for (DisplayInfo& d : *list) {
      for (const VirtualDisplayHandle& h : env.state->virtual_displays) {
        // The enumerator does not know who made a display, so the handles decide: a match turns
        // "Display 1280x720" into "Virtual 1280x720".
        if (display_id(h.cg_id()) == d.id) {
          d.is_virtual = true;
          d.name = virtual_display_name(d.bounds);
          break;
        }
      }
    }
  }
  return display_list_json(*list);
}

Reply set_stream(const DisplayCommandEnv& env, const std::vector<Json>& args) {
  const std::string session = args[0].get<std::string>();
  const std::string id = args[1].get<std::string>();
  auto request = parse_stream_request(args[2]);
  if (!request) return Err{ipc::invalid_args_text("req", "display_set_stream", request.error())};
  auto list = list_displays(*env.enumerator);
  if (!list) return Err{list.error().message()};
  // Points into *list, so the list must outlive its use in fit_stream. A mirroring display is not
  // in the list and is refused as not attached.
  const DisplayInfo* display = nullptr;
  for (const DisplayInfo& d : *list)
    if (d.id == id) display = &d;
  if (!display) return Err{"Display " + id + " is not attached."};
  const StreamFit fit = fit_stream(*display, *request, EncoderLimits{});
  {
    std::lock_guard lock(env.state->lock);
    // Creates the session's entry on first use; a later request for the same display replaces the
    // earlier choice.
    env.state->sessions[session].streams[id] = StreamChoice{*request, fit};
  }
  return stream_fit_json(fit);
}

Reply set_follow(const DisplayCommandEnv& env, const std::vector<Json>& args) {
  const bool on = args[1].get<bool>();
  std::lock_guard lock(env.state->lock);
  SessionDisplayPrefs& prefs = env.state->sessions[args[0].get<std::string>()];
  prefs.follow = on;
  // Following implies showing all displays, but turning it off leaves all_displays as it was: on
  // and then off ends with follow false and all_displays true.
  if (on) prefs.all_displays = true;
  return Json(nullptr);
}

Reply select_all(const DisplayCommandEnv& env, const std::vector<Json>& args) {
  std::lock_guard lock(env.state->lock);
  env.state->sessions[args[0].get<std::string>()].all_displays = true;
  return Json(nullptr);
}

Reply virtual_add(const DisplayCommandEnv& env, const std::vector<Json>& args) {
  const Json& rate = args[3];
  // The rate is checked here so that a wrong type gives the argument error text instead of a
  // failing get<double>().
  if (!rate.is_number()) {
    return Err{ipc::invalid_args_text("refreshHz", "display_virtual_add", ipc::invalid_type_message(rate, "f64"))};
  }
  const std::string session = args[0].get<std::string>();
  // An unset session_live counts as no live session, so nothing is created without a way to check.
  const auto live = [&] { return env.session_live && env.session_live(session); };
  VirtualDisplayEnv venv;
  venv.enumerator = env.enumerator.get();
  venv.platform = env.virtual_platform.get();
  venv.keeper = env.keeper;
  venv.appear_timeout = env.appear_timeout;
  std::lock_guard lock(env.state->lock);
  // The display goes when its session ends (end_display_session, which waits
  // for this lock); a session that is not there, or that ended while the
  // display came up, would never take it away.
  if (!live()) return Err{std::string(ipc::kNoLiveSessionText)};
  auto made = create_virtual_display(venv, env.state->virtual_displays, args[1].get<std::uint32_t>(),
                                     args[2].get<std::uint32_t>(), rate.get<double>());
  if (!made) return Err{made.error().message()};
  if (!live()) {
    // Undoes the creation while the lock is still held, so no other holder of the lock sees a
    // display whose session is gone.
    remove_virtual_display(env.state->virtual_displays, made->id);
    return Err{std::string(ipc::kNoLiveSessionText)};
  }
  // end_display_session finds the displays to remove through this entry; without it the display
  // would outlive its session.
  env.state->made_for[made->id] = session;
  return display_info_json(*made);
}

Reply virtual_remove(const DisplayCommandEnv& env, const std::vector<Json>& args) {
  std::lock_guard lock(env.state->lock);
  const std::string id = args[1].get<std::string>();
  remove_virtual_display(env.state->virtual_displays, id);
  // Erased together with the handle, so the session's end does not look for it again. An id that
  // is not there still gets a null reply.
  env.state->made_for.erase(id);
  return Json(nullptr);
}

Reply open_window(const DisplayCommandEnv& env, const std::vector<Json>& args) {
  if (!env.shell) return Err{ipc::not_available_text(kViewerWindowsFeature)};
  std::optional<std::uint64_t> monitor;
  // A null monitor leaves the choice unset, which is different from monitor 0.
  if (!args[3].is_null()) monitor = args[3].get<std::uint64_t>();
  auto opened = open_display_window(*env.shell, args[0].get<std::string>(), args[1].get<std::string>(),
                                    args[2].get<std::string>(), monitor);
  if (!opened) return Err{std::move(opened.error())};
  return Json(nullptr);
}

}  // namespace

std::span<const std::string_view> display_command_names() { return kNames; }

// Shares the one process-wide state with other callers of display_state(). It does not set
// session_live, which the caller has to supply before display_virtual_add can succeed.
DisplayCommandEnv linux_display_env(std::shared_ptr<ViewerWindowShell> shell) {
  DisplayCommandEnv env;
  env.state = display_state();
  env.enumerator = make_randr_enumerator();
  env.virtual_platform = make_randr_virtual_platform();
  env.keeper = make_screensaver_keeper();
  env.shell = std::move(shell);
  return env;
}

// Handlers index args directly, so each argument must already be in its place.
Reply run_display_command(const DisplayCommandEnv& env, std::string_view name, const std::vector<Json>& args) {
  if (name == "display_list") return display_list(env);
  if (name == "display_set_stream") return set_stream(env, args);
  if (name == "display_set_follow") return set_follow(env, args);
  if (name == "display_select_all") return select_all(env, args);
  if (name == "display_virtual_add") return virtual_add(env, args);
  if (name == "display_virtual_remove") return virtual_remove(env, args);
  if (name == "display_virtual_support") return virtual_support_json(env.virtual_platform->supported());
  if (name == "display_open_window") return open_window(env, args);
  return Err{ipc::not_found_text(name)};
}

// Runs the command on the calling thread and calls done before returning, with JSON text on
// success and the plain error text on failure.
void DisplayCommands::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<Json> args,
                             ipc::InvokeDone done) {
  auto result = run_display_command(env_, command.name, args);
  if (result) {
    done(ipc::InvokeResult{true, base::dump_json(*result)});
  } else {
    done(ipc::InvokeResult{false, std::move(result.error())});
  }
}

}  // namespace tr::display
