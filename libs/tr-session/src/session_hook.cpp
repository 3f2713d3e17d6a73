#include "tr/session/session_hook.hpp"

#include <mutex>
#include <utility>

namespace tr::session {
namespace {

std::mutex g_hook_mutex;
std::shared_ptr<SessionHook> g_hook;

}  // namespace

void set_session_hook(std::shared_ptr<SessionHook> hook) {
  std::shared_ptr<SessionHook> previous;
  {
    std::lock_guard lock(g_hook_mutex);
    previous = std::exchange(g_hook, std::move(hook));
  }
  // The old hook is released outside the lock: its destructor may call back.
}

std::shared_ptr<SessionHook> session_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

HostSessionEnd::~HostSessionEnd() {
  if (auto hook = session_hook()) hook->session_ended(session_id_);
}

std::shared_ptr<HostSessionEnd> report_host_session_start(const SessionInfo& info) {
  // The end exists before the start is told, so nothing between the two can
  // leave a start without its end.
  auto end = std::make_shared<HostSessionEnd>(info.session_id);
  if (auto hook = session_hook()) hook->host_session_started(info);
  return end;
}

}  // namespace tr::session
