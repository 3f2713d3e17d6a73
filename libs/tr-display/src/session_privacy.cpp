/*
 * Switches this computer's privacy screens for remote sessions, and lets a viewer ask the same of
 * the computer it views. Requests and session ends are queued for one worker thread, so a caller
 * normally does not wait for the screens. The switch mutex makes a switch and the update of the
 * holder one step, also against local switches, which run on the caller's thread. The holder is
 * the session that turned the screens on, and its end turns them off again.
 */
#include "tr/display/session_privacy.hpp"

#include <utility>

#include "tr/base/clock.hpp"
#include "tr/base/text.hpp"
#include "tr/base/thread.hpp"

namespace tr::display {

using base::Err;

namespace {

// The code sent is the enumerator's value plus one, so value 0 goes out as 1; end_reason_of takes
// the one off again.
std::uint8_t end_reason_code(std::optional<PrivacyEndReason> reason) {
  if (!reason) return proto::kPrivacyEndNone;
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(*reason) + 1);
}

std::optional<PrivacyEndReason> end_reason_of(std::uint8_t code) {
  // The code comes from the other computer, so one above kPrivacyEndMax is read as no reason
  // instead of being cast to a value outside the known range.
  if (code == proto::kPrivacyEndNone || code > proto::kPrivacyEndMax) return std::nullopt;
  return static_cast<PrivacyEndReason>(code - 1);
}

}  // namespace

proto::PrivacyStatus privacy_status_of(const PrivacyState& state, std::uint32_t request_id) {
  proto::PrivacyStatus s;
  s.request_id = request_id;
  s.result = proto::PrivacyResult::Done;
  s.active = state.active;
  s.input_locked = state.input_locked;
  s.end_reason = end_reason_code(state.end_reason);
  s.remaining_ms = state.remaining_ms;
  return s;
}

base::Result<std::string, std::string> privacy_answer_json(const proto::PrivacyStatus& status) {
  switch (status.result) {
    case proto::PrivacyResult::NoControl: return Err{std::string(kViewOnlyPrivacyText)};
    case proto::PrivacyResult::Failed:
      // The other computer's words, made safe to show.
      return Err{kRemotePrivacyFailedText + base::escape_display_text(status.text)};
    case proto::PrivacyResult::Done: break;
  }
  PrivacyState state;
  state.active = status.active;
  state.input_locked = status.input_locked;
  state.end_reason = end_reason_of(status.end_reason);
  if (status.active) state.remaining_ms = status.remaining_ms;
  return write_privacy_state(state);
}

SessionPrivacyHost::SessionPrivacyHost(std::shared_ptr<PrivacyScreens> screens) : screens_(std::move(screens)) {
  // If the thread does not start, thread_ stays unjoinable, and post then runs each job on the
  // caller's thread.
  auto spawned = base::spawn_named("tr-display-privacy-sessions", [this] { run(); });
  if (spawned) thread_ = std::move(*spawned);
}

SessionPrivacyHost::~SessionPrivacyHost() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue mutex, so the worker cannot miss it between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionPrivacyHost::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // No job after the wait means stopping. Jobs queued before the stop still run first, so
      // their replies are given.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void SessionPrivacyHost::post(std::function<void()> job) {
  {
    std::lock_guard lock(queue_mutex_);
    if (thread_.joinable() && !stopping_) {
      jobs_.push_back(std::move(job));
      // This marks the job as queued for the test below, since a moved-from std::function is not
      // sure to be empty.
      job = nullptr;
    }
  }
  if (job) {
    job();  // no thread to run it on: here, late rather than never
    return;
  }
  wake_.notify_one();
}

void SessionPrivacyHost::request(const std::string& session_id, const proto::PrivacyRequest& request, Reply reply) {
  post([this, session_id, request, reply = std::move(reply)] {
    auto status = answer(session_id, request);
    if (reply) reply(std::move(status));
  });
}

void SessionPrivacyHost::session_ended(const std::string& session_id) {
  post([this, session_id] { end_for(session_id); });
}

proto::PrivacyStatus SessionPrivacyHost::answer(const std::string& session_id, const proto::PrivacyRequest& request) {
  std::lock_guard lock(switch_mutex_);
  if (request.action == proto::PrivacyAction::Query) return privacy_status_of(screens_->state(), request.request_id);
  const bool on = request.action == proto::PrivacyAction::On;
  // A screen already on stays whoever's it is: the person here, or the
  // session that switched it on, keeps it past this session.
  const bool was_on = screens_->state().active;
  auto state = screens_->set(on);
  if (!state) {
    proto::PrivacyStatus failed;
    failed.request_id = request.request_id;
    failed.result = proto::PrivacyResult::Failed;
    failed.text = state.error();
    failed.active = screens_->state().active;
    return failed;
  }
  if (!on) {
    // The holder goes whichever session asked for the switch-off.
    holder_.reset();
  } else if (!was_on && state->active) {
    // Example: A switches on and becomes holder, then B asks for On and changes nothing here. The
    // end of A turns the screens off; the end of B does not.
    holder_ = session_id;
  }
  return privacy_status_of(*state, request.request_id);
}

void SessionPrivacyHost::end_for(const std::string& session_id) {
  std::lock_guard lock(switch_mutex_);
  if (holder_ != session_id) return;
  holder_.reset();
  if (screens_->state().active) (void)screens_->set(false);
}

base::Result<PrivacyState, std::string> SessionPrivacyHost::set_locally(bool on) {
  std::lock_guard lock(switch_mutex_);
  // A local switch ends the session's hold, so a later session_ended leaves the screens as they
  // were set here.
  holder_.reset();
  return screens_->set(on);
}

std::optional<std::string> SessionPrivacyHost::holder() const {
  std::lock_guard lock(switch_mutex_);
  return holder_;
}

// Returns false, without calling done, when the session is not found or has no viewer side. True
// says just that the ask was handed on; its outcome comes through done, possibly before the
// return.
bool ask_viewed_host_privacy(engine::Engine& engine, const std::string& session_id, proto::PrivacyAction action,
                             std::function<void(base::Result<std::string, std::string>)> done) {
  auto sessions = engine.find_session(session_id);
  if (!sessions) return false;
  std::shared_ptr<media::SessionShared> shared;
  {
    std::lock_guard lock(sessions->mutex);
    auto it = sessions->map.find(session_id);
    if (it == sessions->map.end() || !it->second.viewer || !it->second.shared) return false;
    shared = it->second.shared;
  }
  // Asked outside the table's lock: an ask on a closed session answers at once.
  shared->privacy.ask(action, base::monotonic_us(),
                      [done = std::move(done)](base::Result<proto::PrivacyStatus, std::string> answer) {
                        if (!done) return;
                        if (!answer) return done(Err{std::move(answer).error()});
                        done(privacy_answer_json(*answer));
                      });
  return true;
}

}  // namespace tr::display
