/*
 * Carries privacy requests between an asking side and a host. PrivacyAsks keeps a queue whose
 * front entry is sent, resent, then answered or expired before the next one gets its turn.
 * HostPrivacyRequests passes new requests to HostPrivacy, collects the answers in an inbox and
 * replays the last answer for a repeated id. Completion callbacks run after the mutex is released,
 * so they may call back into the queue.
 */
#include "tr/media/privacy_relay.hpp"

#include <utility>

#include "tr/base/serial.hpp"

namespace tr::media {

using base::Err;

void PrivacyAsks::ask(proto::PrivacyAction action, std::uint64_t, PrivacyAnswer done) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      const std::uint32_t id = next_id_;
      next_id_ = base::next_nonzero_seq(id);
      pending_.push_back(Pending{id, action, std::nullopt, 0, std::move(done)});
      return;
    }
  }
  if (done) done(Err{std::string(kPrivacySessionOverText)});
}

std::optional<proto::PrivacyRequest> PrivacyAsks::due(std::uint64_t now_us) {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  Pending& p = pending_.front();
  // A resend keeps the same id, which lets the host recognise it as a copy.
  if (p.first_sent_us && now_us - p.last_sent_us < kPrivacyResendUs) return std::nullopt;
  // Set at the first send and left alone by resends, so resending does not extend the wait that
  // expire measures.
  if (!p.first_sent_us) p.first_sent_us = now_us;
  p.last_sent_us = now_us;
  return proto::PrivacyRequest{p.id, p.action};
}

void PrivacyAsks::answered(const proto::PrivacyStatus& status) {
  PrivacyAnswer done;
  {
    std::lock_guard lock(mutex_);
    // A late or repeated answer does not match the front id and is ignored, so it cannot complete
    // the wrong ask.
    if (pending_.empty() || pending_.front().id != status.request_id) return;
    done = std::move(pending_.front().done);
    pending_.pop_front();
  }
  if (done) done(status);
}

void PrivacyAsks::expire(std::uint64_t now_us) {
  PrivacyAnswer done;
  {
    std::lock_guard lock(mutex_);
    // One ask at most expires per call. Those behind it have not been sent, so their waiting time
    // has not begun.
    if (pending_.empty() || !pending_.front().first_sent_us ||
        now_us - *pending_.front().first_sent_us < kPrivacyAnswerWaitUs)
      return;
    done = std::move(pending_.front().done);
    pending_.pop_front();
  }
  if (done) done(Err{std::string(kPrivacyNoAnswerText)});
}

void PrivacyAsks::close() {
  std::deque<Pending> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Marking closed and emptying the queue under one lock means an ask either lands in this batch
    // or is refused at once.
    left.swap(pending_);
  }
  for (auto& p : left)
    if (p.done) p.done(Err{std::string(kPrivacySessionOverText)});
}

HostPrivacyRequests::HostPrivacyRequests(std::shared_ptr<HostPrivacy> privacy, std::string session_id)
    : privacy_(std::move(privacy)), session_id_(std::move(session_id)) {}

HostPrivacyRequests::~HostPrivacyRequests() { end(); }

std::optional<proto::PrivacyStatus> HostPrivacyRequests::receive(const proto::PrivacyRequest& request,
                                                                 bool may_control) {
  if (ended_) return std::nullopt;
  // While the host is still working the stored answer is empty, so a resend returns nothing and
  // does not start the action twice.
  if (last_id_ && request.request_id == *last_id_) return last_answer_;
  // Ids rise per request; an older one is a late copy of one already acted on.
  if (last_id_ && !base::serial_after(request.request_id, *last_id_)) return std::nullopt;
  last_id_ = request.request_id;
  last_answer_.reset();
  proto::PrivacyStatus refusal;
  refusal.request_id = request.request_id;
  // Without control rights a Query still goes through; other actions are refused.
  if (!may_control && request.action != proto::PrivacyAction::Query) {
    refusal.result = proto::PrivacyResult::NoControl;
  } else if (!privacy_) {
    refusal.result = proto::PrivacyResult::Failed;
    refusal.text = kNoHostPrivacyText;
  } else {
    asked_ = true;
    // The answer may come after this object is gone; the weak pointer then drops it instead of
    // touching a dead inbox.
    privacy_->request(session_id_, request, [inbox = std::weak_ptr<Inbox>(inbox_)](proto::PrivacyStatus answer) {
      if (auto box = inbox.lock()) {
        std::lock_guard lock(box->mutex);
        box->answers.push_back(std::move(answer));
      }
    });
    return std::nullopt;
  }
  last_answer_ = refusal;
  return refusal;
}

std::vector<proto::PrivacyStatus> HostPrivacyRequests::take_answers() {
  std::vector<proto::PrivacyStatus> out;
  {
    std::lock_guard lock(inbox_->mutex);
    out.swap(inbox_->answers);
  }
  // Just the answer to the newest id is kept for replay; answers to older ids are still returned
  // to the caller.
  for (const auto& answer : out)
    if (last_id_ && answer.request_id == *last_id_) last_answer_ = answer;
  return out;
}

void HostPrivacyRequests::end() {
  if (ended_) return;
  ended_ = true;
  // The host hears of the end just when a request of this session was passed to it.
  if (privacy_ && asked_) privacy_->session_ended(session_id_);
}

}  // namespace tr::media
