#pragma once
// The engine's reports to the user interface. Each report becomes one event
// that every window receives:
//   "session://state"   {sessionId, phase, reason?, recordingRequired?}
//   "session://stats"   {sessionId, at, rttMs, fps, bitrateKbps, lossPct, pipelineMs?,
//                        movingShare?, refreshHz?, chroma?}
//   "devices://changed" [device, …]
//   "session://paths"   {sessionId, at, paths: [path, …]}
//   "connect://waiting" {deviceId, seconds}
//   "host://notice"     {kind: "notRecorded", deviceId, deviceName, why}
//                       {kind: "refusingBusy", answering}
// A session that turns live gets its clipboard hand-off attached once, on a
// thread of its own ("tr-cliphandoff-attach"), however often its state is
// reported; one that ends has its hand-off link removed. An emit that fails is written to standard error and otherwise
// ignored: the engine never sees it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tr/base/json.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/engine_types.hpp"

namespace tr::ipc {

inline constexpr std::string_view kSessionStateEvent = "session://state";
inline constexpr std::string_view kSessionStatsEvent = "session://stats";
inline constexpr std::string_view kDevicesChangedEvent = "devices://changed";
inline constexpr std::string_view kSessionPathsEvent = "session://paths";
inline constexpr std::string_view kConnectWaitingEvent = "connect://waiting";
inline constexpr std::string_view kHostNoticeEvent = "host://notice";
inline constexpr const char* kCliphandoffAttachThread = "tr-cliphandoff-attach";

// The clipboard hand-off's side of the session events.
class CliphandoffHooks {
 public:
  virtual ~CliphandoffHooks() = default;
  // Runs on its own detached thread; may wait for the session's link.
  virtual void attach(const std::string& session_id) = 0;
  // Drops the session's hand-off link, if it has one.
  virtual void remove(std::string_view session_id) = 0;
};

// Emits one event; on failure writes "tovak-remote: emit {} failed: {}".
void emit_event(EventSink& sink, std::string_view name, const base::Json& payload);

class UiEventSink final : public EngineEvents {
 public:
  explicit UiEventSink(std::shared_ptr<EventSink> sink, std::shared_ptr<CliphandoffHooks> cliphandoff = nullptr);

  void session_state(const SessionStateEvent& event) override;
  void session_stats(const SessionStatsEvent& event) override;
  void devices_changed(const std::vector<DeviceEntry>& devices) override;
  void session_paths(const SessionPathsEvent& event) override;
  void connect_waiting(const session::ConnectWaitingEvent& event) override;
  void host_notice(const session::HostNoticeEvent& event) override;

 private:
  const std::shared_ptr<EventSink> sink_;
  const std::shared_ptr<CliphandoffHooks> cliphandoff_;
  std::mutex attached_mutex_;
  std::unordered_set<std::string> attached_;  // sessions whose hand-off attach has started
};

}  // namespace tr::ipc
