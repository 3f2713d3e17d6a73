/*
 * Covers both sides of asking for the other computer's shared folders. On the asked side,
 * ShareAsks maps each open ask's id to an optional answer: open adds the entry, wait blocks on it,
 * and answer fills it in from another thread. On the asking side, ask_shared_folders sends the
 * prefix byte and reads a code or a refusal, while grant_shared_folders has this side's own
 * grantor issue a code without an ask.
 */
#include "tr/cliphandoff/share_ask.hpp"

#include <algorithm>

#include "tr/base/hex_id.hpp"
#include "tr/base/stop.hpp"
#include "tr/cliphandoff/attachment.hpp"
#include "tr/cliphandoff/messages.hpp"
#include "tr/cliphandoff/service.hpp"
#include "tr/session_files/session_stream.hpp"

namespace tr::cliphandoff {

using base::Err;

namespace {
constexpr std::chrono::milliseconds kCancelCheck{200};
}  // namespace

std::optional<std::string> ShareAsks::open() {
  std::string id = base::random_hex(8);
  std::lock_guard lock(mu_);
  // An answered ask still counts here until wait has removed it.
  if (asks_.size() >= kMaxOpenShareAsks) return std::nullopt;
  asks_[id] = std::nullopt;
  return id;
}

// Only the first answer counts: an unknown, lapsed or already answered id gives false. The entry
// stays, because wait erases it after reading.
bool ShareAsks::answer(const std::string& id, bool allow) {
  {
    std::lock_guard lock(mu_);
    auto it = asks_.find(id);
    if (it == asks_.end() || it->second) return false;
    it->second = allow;
  }
  cv_.notify_all();
  return true;
}

std::optional<bool> ShareAsks::wait(const std::string& id, std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = asks_.find(id);
    if (it == asks_.end()) return std::nullopt;
    // Looked at before the deadline, so an answer that came in time counts even if this thread
    // wakes late.
    if (it->second) {
      const bool allow = *it->second;
      asks_.erase(it);
      return allow;
    }
    const auto now = std::chrono::steady_clock::now();
    // cancelled is called with mu_ held, so it must not call back into ShareAsks.
    if (now >= deadline || (cancelled && cancelled()) || base::process_stop_token().stop_requested()) {
      asks_.erase(it);
      return std::nullopt;
    }
    // A cancellation or process stop does not signal cv_, so one sleep lasts 200 ms at most, or
    // less when the deadline is nearer.
    cv_.wait_until(lock, std::min(deadline, now + kCancelCheck));
  }
}

base::Result<std::string, std::string> ask_shared_folders(HandoffLink& link) {
  auto opened = stream::rstream_open(link.service->channel->table());
  if (!opened) return Err{opened.error().text};
  session_files::SessionStream s(std::move(*opened));
  const std::uint8_t prefix = session_files::kSharePrefix;
  if (auto w = write_all(s, base::ByteView(&prefix, 1)); !w) return Err{w.error().text};
  auto body = read_handoff_frame(s);
  s.close();
  if (!body) return Err{body.error().text};
  auto reply = parse_share_reply(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!reply) return Err{reply.error()};
  if (!reply->ok) return Err{reply->error.value_or(kShareDenied)};
  // A granted code is 64 hex digits, nothing else.
  if (!reply->token || !base::is_lower_hex(*reply->token, 64)) return Err{std::string("bad share reply")};
  return *reply->token;
}

base::Result<std::string, std::string> grant_shared_folders(HandoffLink& link) {
  const HandoffService& svc = *link.service;
  if (!svc.share.grantor || !svc.share.shared_folders) return Err{std::string(kShareUnavailable)};
  auto token = svc.share.grantor->grant(svc.session_id, svc.peer);
  if (!token) return Err{std::string(kShareUnavailable)};
  return *token;
}

}  // namespace tr::cliphandoff
