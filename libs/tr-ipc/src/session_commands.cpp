/*
 * Carries out the page's session commands: attaching video and audio to a session, sending input
 * to it and switching hosting on or off. invoke() picks the command by name, runs it on the
 * calling thread and hands the result to the callback. Input is parsed completely first, then each
 * event is queued on the session's relay under the session table's lock and sent after the lock is
 * released. Hosting calls go to one HostingSwitch, which is also used to restore hosting and to
 * stop it at exit.
 */
#include "tr/ipc/session_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/ipc/args.hpp"
#include "tr/ipc/engine_handle.hpp"
#include "tr/ipc/video_channel.hpp"
#include "tr/media/media_send.hpp"
#include "tr/media/viewer_feedback.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::ipc {
namespace {

using base::Err;
using base::Json;

// One field of an event object, checked against its width.
class EventFields {
 public:
  // Keeps only a reference, so the object must outlive this reader and the pointers it returns.
  explicit EventFields(const Json& object) : object_(object) {}

  base::Result<const Json*, std::string> required(std::string_view key, ArgType type) const {
    auto it = object_.find(std::string(key));
    if (it == object_.end()) return Err{missing_field_message(key)};
    auto checked = check_arg_value(ArgSpec{key, type, {}, false}, *it);
    if (!checked) return Err{std::move(checked).error()};
    return &*it;
  }

 private:
  const Json& object_;
};

base::Result<std::int32_t, std::string> read_i32(const Json& v) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return Err{invalid_type_message(v, "i32")};
  // Unsigned values are compared as unsigned first: 18446744073709551615 read as a signed 64-bit
  // number would be -1 and pass the range test. 2147483647 is the largest value accepted.
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 0x7FFF'FFFFu
                             : (v.get<std::int64_t>() < INT32_MIN || v.get<std::int64_t>() > INT32_MAX))
    return Err{"invalid value: integer `" + v.dump() + "`, expected i32"};
  return static_cast<std::int32_t>(v.get<std::int64_t>());
}

base::Result<InputMsg, std::string> read_input_msg(const Json& e) {
  if (!e.is_object()) return Err{invalid_type_message(e, "internally tagged enum InputMsg")};
  auto kind_it = e.find("kind");
  if (kind_it == e.end()) return Err{missing_field_message("kind")};
  if (!kind_it->is_string()) return Err{invalid_type_message(*kind_it, "a string")};
  const std::string kind = kind_it->get<std::string>();
  const EventFields f(e);
  InputMsg msg;

// Declares `name` as a checked field and returns from the enclosing function on error. It expands
// to several statements, so it must stand inside braces, and each use yields a result holding a
// pointer, hence the (*x)-> below.
#define TR_FIELD(name, key, type)    \
  auto name = f.required(key, type); \
  if (!name) return Err{std::move(name).error()};

  if (kind == "move") {
    TR_FIELD(x, "x", ArgType::U16)
    TR_FIELD(y, "y", ArgType::U16)
    msg.action = proto::PointerMove{(*x)->get<std::uint16_t>(), (*y)->get<std::uint16_t>()};
  } else if (kind == "button") {
    TR_FIELD(button, "button", ArgType::U8)
    TR_FIELD(down, "down", ArgType::Bool)
    msg.action = proto::PointerButton{(*button)->get<std::uint8_t>(), (*down)->get<bool>()};
  } else if (kind == "scroll") {
    // The scroll deltas are signed, so they go through read_i32() instead of the macro.
    auto dx_it = e.find("dx");
    if (dx_it == e.end()) return Err{missing_field_message("dx")};
    auto dx = read_i32(*dx_it);
    if (!dx) return Err{std::move(dx).error()};
    auto dy_it = e.find("dy");
    if (dy_it == e.end()) return Err{missing_field_message("dy")};
    auto dy = read_i32(*dy_it);
    if (!dy) return Err{std::move(dy).error()};
    msg.action = proto::Scroll{*dx, *dy};
  } else if (kind == "key") {
    TR_FIELD(hid, "hid", ArgType::U16)
    TR_FIELD(down, "down", ArgType::Bool)
    TR_FIELD(modifiers, "modifiers", ArgType::U8)
    msg.action = proto::Key{(*modifiers)->get<std::uint8_t>(), (*down)->get<bool>(), (*hid)->get<std::uint16_t>()};
  } else {
    return Err{unknown_variant_message(kind, kInputMsgKinds)};
  }
#undef TR_FIELD

  // seq is optional, and null counts as absent. A present value must still pass the U32 check
  // before it is stored.
  if (auto seq = e.find("seq"); seq != e.end() && !seq->is_null()) {
    auto checked = check_arg_value(ArgSpec{"seq", ArgType::U32, {}, false}, *seq);
    if (!checked) return Err{std::move(checked).error()};
    msg.seq = seq->get<std::uint32_t>();
  }
  return msg;
}

InvokeResult ok_null() { return InvokeResult{true, "null"}; }
InvokeResult fail(std::string text) { return InvokeResult{false, std::move(text)}; }

std::string argument_error(const CommandSpec& command, std::size_t index, std::string_view message) {
  return invalid_args_text(command.args[index].key, command.name, message);
}

}  // namespace

// All or nothing: the first bad event refuses the whole list, so session_input() sends nothing
// from a list that does not parse.
base::Result<std::vector<InputMsg>, std::string> read_input_msgs(const Json& events) {
  if (!events.is_array()) return Err{invalid_type_message(events, "a sequence")};
  std::vector<InputMsg> out;
  out.reserve(events.size());
  for (const Json& e : events) {
    auto msg = read_input_msg(e);
    if (!msg) return Err{std::move(msg).error()};
    out.push_back(std::move(*msg));
  }
  return out;
}

// nullopt means that no hook is installed, which differs from false, where a hook exists but is
// not recording this session.
std::optional<bool> ViewerRecordingTap::recording_active() {
  auto hook = session::session_hook();
  if (!hook) return std::nullopt;
  return hook->is_recording(session_id_);
}

// The hook is fetched for each packet, so one installed or removed during the session takes effect
// at the next packet. Without a hook the packet is not recorded.
void ViewerRecordingTap::record_audio_packet(std::uint64_t time_us, std::uint32_t samples, base::ByteView packet) {
  if (auto hook = session::session_hook()) hook->record_audio(session_id_, time_us, samples, packet);
}

SessionCommands::SessionCommands(SessionCommandsConfig config)
    : config_(std::move(config)), hosting_(std::make_unique<HostingSwitch>(config_.hosting)) {}

// Arguments are read by position without a length check here, so the caller must pass them in the
// order of the command's spec. The result starts as "not found" and stays so for a name no branch
// handles; `done` may be empty.
void SessionCommands::invoke(const CallContext& context, const CommandSpec& command, std::vector<Json> args,
                             InvokeDone done) {
  InvokeResult result = fail(not_found_text(command.name));
  if (!config_.video) {
    result = fail(state_missing_text("video", command.name));
  } else if (command.name == "attach_video") {
    result = attach_video(context, args);
  } else if (command.name == "session_input") {
    result = session_input(args);
  } else if (command.name == "host_set_enabled") {
    const std::shared_ptr<Engine> engine = config_.video->engine;
    if (!engine) {
      result = fail(std::string(kEngineFailedText));
    } else {
      const bool enabled = args[0].get<bool>();
      auto status = hosting_->set_enabled(engine, enabled);
      // Remembered only after the switch has succeeded, so a failed attempt does not replace the
      // remembered choice.
      if (status) hosting_->remember(enabled);
      result = status ? InvokeResult{true, base::dump_json(host_status_json(*status))} : fail(status.error());
    }
  }
  if (done) done(std::move(result));
}

// Without a video state or an engine there is nothing to restore, and that counts as success.
base::Result<void, std::string> SessionCommands::restore_hosting() {
  if (!config_.video || !config_.video->engine) return base::ok_result;
  return hosting_->restore(config_.video->engine);
}

void SessionCommands::stop_hosting_for_exit() {
  // Comes before the early returns so that it happens even when there is no engine or hosting is
  // not running.
  hosting_->stop_waiting();
  if (!config_.video || !config_.video->engine) return;
  const auto& hosting = config_.video->engine->hosting();
  if (!hosting || !hosting->running.load(std::memory_order_acquire)) return;
  hosting_->stop_for_exit(*config_.video->engine);
}

InvokeResult SessionCommands::attach_video(const CallContext& context, const std::vector<Json>& args) {
  const CommandSpec& command = *find_command("attach_video");
  const std::string session_id = args[0].get<std::string>();
  // The page passes the id of a channel it opened on its own bridge socket.
  if (!args[1].is_number_unsigned() || args[1].get<std::uint64_t>() > 0xFFFF'FFFFu)
    return fail(argument_error(command, 1, invalid_type_message(args[1], "a channel id")));
  const auto channel_id = args[1].get<std::uint32_t>();
  const std::shared_ptr<Engine> engine = config_.video->engine;
  if (!engine) return fail(std::string(kVideoEngineFailedText));
  // A context that cannot open channels is treated like an unknown id: both give the "no channel"
  // error.
  std::shared_ptr<ByteChannel> channel = context.open_channel ? context.open_channel(channel_id) : nullptr;
  if (!channel) return fail(argument_error(command, 1, "no channel " + std::to_string(channel_id) + " in this window"));

  auto attached = engine->attach_video_sink(session_id, std::make_shared<ChannelVideoSink>(session_id, channel));
  if (!attached) return fail(attached.error().text);
  // Audio follows only after the video sink is attached, and its failure does not undo the video:
  // the command still succeeds.
  attach_audio(*engine, session_id);
  return ok_null();
}

void SessionCommands::attach_audio(Engine& engine, const std::string& session_id) {
  // Without a viewer audio configuration, the session is attached with video only.
  if (!config_.viewer_audio) return;
  auto attached =
      engine.attach_viewer_audio(session_id, *config_.viewer_audio, std::make_shared<ViewerRecordingTap>(session_id));
  if (!attached)
    std::fprintf(stderr, "%s%s\n", std::string(media::kAudioNotRecordedPrefix).c_str(), attached.error().c_str());
}

InvokeResult SessionCommands::session_input(const std::vector<Json>& args) {
  // With timing lines on: when the page's input reached the program (uptime).
  if (std::getenv("TR_DEBUG_TIMING") != nullptr)
    std::fprintf(stderr, "view-input at=%llu\n", static_cast<unsigned long long>(base::uptime_us()));
  const CommandSpec& command = *find_command("session_input");
  const std::string session_id = args[0].get<std::string>();
  auto events = read_input_msgs(args[1]);
  if (!events) return fail(argument_error(command, 1, events.error()));
  const std::shared_ptr<Engine> engine = config_.video->engine;
  if (!engine) return fail(std::string(kEngineFailedText));

  // Events go out one by one in list order, so an error at the third leaves the first two already
  // queued or sent.
  for (const InputMsg& msg : *events) {
    if (const auto* b = std::get_if<proto::PointerButton>(&msg.action);
        b && b->button > proto::PointerButton::kMaxButton)
      return fail("unknown input event type " + std::to_string(b->button));
    // Looked up again for each event, because the session may end between two of them. Events for
    // a session that is gone are skipped, and the command still reports success.
    auto sessions = engine->find_session(session_id);
    if (!sessions) continue;
    std::optional<proto::Packet> packet;
    link::LinkHandle link;
    {
      std::lock_guard table(sessions->mutex);
      auto it = sessions->map.find(session_id);
      if (it == sessions->map.end() || !it->second.shared) continue;
      // A session without a viewer part cannot take input from here, so this is an error and not a
      // skip.
      if (!it->second.viewer) return fail(std::string(kViewingSideOnlyText));
      const std::uint64_t send_time = base::uptime_us();
      // The packet is optional: when queueing yields none, nothing is sent below. An event without
      // seq is queued with 0.
      packet = it->second.shared->relay.with([&](media::InputRelay& relay) {
        return media::queue_input_event(relay, msg.action, msg.seq.value_or(0), send_time, base::monotonic_us());
      });
      // Copied out of the table entry so that it can be used after the lock is released, when the
      // entry may already be gone.
      link = it->second.link;
    }
    // Sent with the table unlocked; a failed send leaves the event queued for
    // the receive loop's resends.
    if (link && packet) {
      auto sent = media::send_control_packet(*link, *packet);
      if (!sent) return fail(sent.error());
    }
  }
  return ok_null();
}

void register_session_commands(Dispatcher& dispatcher, std::shared_ptr<SessionCommands> commands) {
  // The same shared object handles each of the names, so they share one configuration and one
  // hosting switch.
  for (std::string_view name : SessionCommands::kCommands) dispatcher.set_command_handler(name, commands);
}

bool ask_session_keyframe(Engine& engine, std::string_view session_id) { return engine.ask_keyframe(session_id); }

}  // namespace tr::ipc
