/*
 * Turns the program's events into named JSON messages for the page and passes them to one
 * EventSink. Each method builds its payload and ends in emit_event(), which logs a failed send and
 * goes on. Session state events also drive the clipboard hand-off hooks: attached on a session's
 * first live event, removed when it ends. The set of attached ids has its own mutex.
 */
#include "tr/ipc/ui_events.hpp"

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/ipc/records.hpp"

namespace tr::ipc {

void emit_event(EventSink& sink, std::string_view name, const base::Json& payload) {
  auto sent = sink.emit(name, base::dump_json(payload));
  if (!sent) base::diag("emit " + std::string(name) + " failed: " + sent.error());
}

UiEventSink::UiEventSink(std::shared_ptr<EventSink> sink, std::shared_ptr<CliphandoffHooks> cliphandoff)
    : sink_(std::move(sink)), cliphandoff_(std::move(cliphandoff)) {}

void UiEventSink::session_state(const SessionStateEvent& event) {
  // State events repeat every 250 ms: only a session's first live event
  // starts the attach; an ended session is forgotten.
  bool attach = false;
  if (cliphandoff_ && (event.phase == SessionPhase::Live || event.phase == SessionPhase::Ended)) {
    std::lock_guard lock(attached_mutex_);
    if (event.phase == SessionPhase::Ended) {
      // Forgetting the id lets a later live event with the same id attach again.
      attached_.erase(event.session_id);
    } else {
      // insert() reports true only for an id not yet in the set, so of two live events arriving
      // together just one starts a thread.
      attach = attached_.insert(event.session_id).second;
    }
  }
  if (attach) {
    // Nobody waits for it: attaching may wait for the session's link, and the
    // reporting thread must not. A thread that cannot start costs the hand-off only.
    auto started = base::spawn_named(kCliphandoffAttachThread,
                                     [hooks = cliphandoff_, id = event.session_id] { hooks->attach(id); });
    if (started) started->detach();
  }
  // Called outside attached_mutex_, so a slow hook does not hold up state events of other
  // sessions.
  if (cliphandoff_ && event.phase == SessionPhase::Ended) cliphandoff_->remove(event.session_id);
  emit_event(*sink_, kSessionStateEvent, session_state_payload(event));
}

void UiEventSink::session_stats(const SessionStatsEvent& event) {
  emit_event(*sink_, kSessionStatsEvent, session_stats_payload(event));
}

void UiEventSink::devices_changed(const std::vector<DeviceEntry>& devices) {
  emit_event(*sink_, kDevicesChangedEvent, devices_json(devices));
}

void UiEventSink::session_paths(const SessionPathsEvent& event) {
  emit_event(*sink_, kSessionPathsEvent, session_paths_payload(event));
}

void UiEventSink::connect_waiting(const session::ConnectWaitingEvent& event) {
  base::Json j = base::Json::object();
  j["deviceId"] = event.device_id;
  j["seconds"] = event.seconds;
  emit_event(*sink_, kConnectWaitingEvent, j);
}

void UiEventSink::host_notice(const session::HostNoticeEvent& event) {
  base::Json j = base::Json::object();
  // The keys depend on the kind: a reader must look at "kind" before expecting the device fields
  // or "answering".
  switch (event.kind) {
    case session::HostNoticeEvent::Kind::NotRecorded:
      j["kind"] = "notRecorded";
      j["deviceId"] = event.device_id;
      j["deviceName"] = event.device_name;
      j["why"] = event.why;
      break;
    case session::HostNoticeEvent::Kind::RefusingBusy:
      j["kind"] = "refusingBusy";
      j["answering"] = event.answering;
      break;
  }
  emit_event(*sink_, kHostNoticeEvent, j);
}

}  // namespace tr::ipc
