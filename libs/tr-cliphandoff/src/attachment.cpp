/*
 * Sets up, publishes and ends the clipboard hand-off of a session. An attach polls for the
 * session's link ends, starts a file channel on them, builds a service with a detached accept
 * thread, then enters both in the state's map, where commands find them by session id. Lookups
 * hand out shared pointers, so a link can outlive its entry. Ending one takes the closed flag and
 * a channel close, since the accept thread holds its own reference to the service.
 */
#include "tr/cliphandoff/attachment.hpp"

#include <thread>

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"

namespace tr::cliphandoff {

using base::Err;

namespace {

void not_available(const std::string& session_id, const std::string& reason) {
  base::diag("clipboard file hand-off not available for " + session_id + ": " + reason);
}

// The flag goes up before the channel closes, so a thread whose stream call fails on the closed
// channel already finds the service marked closed.
void discard(HandoffService& service, session_files::FileChannel& channel) {
  service.closed.store(true, std::memory_order_release);
  channel.close(kHandoffClosed);
}

}  // namespace

HandoffLink::~HandoffLink() {
  close();
  service.reset();
}

// Runs twice for a removed link, from remove and again from the destructor, so it must stay
// harmless to repeat.
void HandoffLink::close() {
  if (service) service->closed.store(true, std::memory_order_release);
  if (channel) channel->close(kHandoffClosed);
}

std::shared_ptr<HandoffLink> CliphandoffState::find(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = links_.find(std::string(session_id));
  return it == links_.end() ? nullptr : it->second;
}

bool CliphandoffState::insert_if_absent(const std::string& session_id, std::shared_ptr<HandoffLink> link) {
  std::lock_guard lock(mu_);
  return links_.emplace(session_id, std::move(link)).second;
}

void CliphandoffState::remove(std::string_view session_id) {
  // Declared ahead of the lock and so destroyed after it: if this is the last reference, the
  // link's destructor runs with the mutex already released.
  std::shared_ptr<HandoffLink> gone;
  std::lock_guard lock(mu_);
  auto it = links_.find(std::string(session_id));
  if (it == links_.end()) return;
  gone = std::move(it->second);
  links_.erase(it);
  // A command still holding the link hears of the end now, not at its
  // stream's time-out. Closed and released here, under the lock: the
  // state's mutex comes before the table's own lock.
  gone->close();
}

std::size_t CliphandoffState::size() {
  std::lock_guard lock(mu_);
  return links_.size();
}

base::Result<std::shared_ptr<HandoffLink>, std::string> cliphandoff_session_link(CliphandoffState& state,
                                                                                 std::string_view session_id) {
  auto link = state.find(session_id);
  if (!link) return Err{std::string(session_files::kNoFileLink)};
  return link;
}

base::Result<std::shared_ptr<files::StreamConnector>, std::string> shared_folders_connector(
    CliphandoffState& state, std::string_view session_id) {
  auto link = state.find(session_id);
  if (!link) return Err{std::string(session_files::kNoFileLink)};
  return session_files::shared_folders_connector(link->channel);
}

void attach_cliphandoff(const AttachEnv& env, const std::string& session_id) {
  const auto deadline = std::chrono::steady_clock::now() + env.window;
  for (;;) {
    // Running out of time is silent, and a window of zero returns before the first lookup.
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (env.state->find(session_id)) return;
    auto found = env.links->find(session_id);
    if (!found) {
      not_available(session_id, found.error());
      return;
    }
    // An empty success means the ends are not there yet and is retried after a pause; an error is
    // final.
    if (!*found) {
      std::this_thread::sleep_for(env.poll);
      continue;
    }
    session_files::SessionLinkEnds ends = std::move(**found);
    auto started = session_files::start_file_channel(ends, session_id);
    if (!started) {
      not_available(session_id, started.error());
      return;
    }
    auto channel = std::move(*started);
    ShareSide share{env.shared_folders,
                    env.share_ask_callback ? env.share_ask_callback(session_id) : ShareAskCallback{},
                    env.share_grantor};
    auto service = std::make_shared<HandoffService>(
        session_id, channel, env.offer_callback ? env.offer_callback(session_id) : OfferCallback{}, kByteCap, true,
        std::move(ends.peer), std::move(share));
    // The lambda's copy keeps the service alive for the detached thread, whatever happens to the
    // link.
    auto accept = base::spawn_named("tr-cliphandoff", [service] { accept_handoff_streams(service); });
    if (!accept) {
      service.reset();
      channel->close(session_files::kChannelClosed);
      not_available(session_id, accept.error());
      return;
    }
    accept->detach();
    auto link = std::make_shared<HandoffLink>(service, channel);
    if (!env.state->insert_if_absent(session_id, link)) {
      // Another attach won: this one goes, the existing entry stays.
      discard(*service, *channel);
    }
    return;
  }
}

}  // namespace tr::cliphandoff
