#pragma once
// The session commands that reach into a running session: `attach_video`
// (a window's byte channel becomes the session's video sink, and the
// session's sound is attached), `session_input` (the viewer's input events,
// numbered, queued for resending and sent on the control lane) and
// `host_set_enabled` (the hosting switch, see hosting_switch.hpp).
//
// Lock order: the engine's session table, then one lock inside the session
// (its video sink slot, its relay or its audio slot). Nothing is sent on a
// link while the table is locked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "tr/ipc/hosting_switch.hpp"
#include "tr/media/viewer_audio.hpp"
#include "tr/proto/packet.hpp"

namespace tr::ipc {

inline constexpr std::string_view kViewingSideOnlyText = "Only the viewing side sends input.";
inline constexpr std::string_view kInputMsgKinds[] = {"move", "button", "scroll", "key"};

// One event of `session_input`: its action (a button number is kept as
// given; 5 and above are refused when the event is sent) and the page's
// optional tag.
struct InputMsg {
  proto::InputAction action;
  std::optional<std::uint32_t> seq;
  bool operator==(const InputMsg&) const = default;
};

// Reads the `events` argument; the error is the reader's message ("missing
// field `kind`", "unknown variant `drag`, expected one of …", "invalid value:
// integer `70000`, expected u16", …).
base::Result<std::vector<InputMsg>, std::string> read_input_msgs(const base::Json& events);

// Asks a running session for a keyframe (on the viewing side, from the
// host); false when no such session runs.
bool ask_session_keyframe(Engine& engine, std::string_view session_id);

struct SessionCommandsConfig {
  std::shared_ptr<VideoState> video;
  HostingSwitchConfig hosting;
  // The audio component's starter of "tr-audio-view"; empty: viewed sessions
  // get no audio thread yet.
  std::shared_ptr<media::ViewerAudioStarter> viewer_audio;
};

class SessionCommands final : public CommandOwner {
 public:
  explicit SessionCommands(SessionCommandsConfig config);
  void invoke(const CallContext& context, const CommandSpec& command, std::vector<base::Json> args,
              InvokeDone done) override;

  // The commands this owner serves.
  static constexpr std::string_view kCommands[] = {"attach_video", "session_input", "host_set_enabled"};

  // At start: hosting on again when the person left it on (see
  // HostingSwitch::restore); the failure's text, to be reported.
  base::Result<void, std::string> restore_hosting();
  // The program is quitting: a wait for the claim ends and hosting stops
  // first (its addresses taken back, its sessions ended, the claim let go),
  // while the switch stays as the person left it for the next start.
  void stop_hosting_for_exit();

 private:
  InvokeResult attach_video(const CallContext& context, const std::vector<base::Json>& args);
  InvokeResult session_input(const std::vector<base::Json>& args);
  void attach_audio(Engine& engine, const std::string& session_id);

  SessionCommandsConfig config_;
  std::unique_ptr<HostingSwitch> hosting_;
};

// Registers `commands` for each of its commands.
void register_session_commands(Dispatcher& dispatcher, std::shared_ptr<SessionCommands> commands);

// The recording tap of a viewed session's audio: asks the process's session
// hook whether the session is recorded and hands it the packets.
class ViewerRecordingTap final : public media::RecordingTap {
 public:
  explicit ViewerRecordingTap(std::string session_id) : session_id_(std::move(session_id)) {}
  std::optional<bool> recording_active() override;
  void record_audio_packet(std::uint64_t time_us, std::uint32_t samples, base::ByteView packet) override;
  const std::string& session_id() const { return session_id_; }

 private:
  const std::string session_id_;
};

}  // namespace tr::ipc
