#pragma once
// The host's privacy screen asked for by the viewer of a session: the
// viewer's window asks (on, off or how it stands), the viewer's receive loop
// carries each ask to the host as a PrivacyRequest on the media lane and
// hands back the host's PrivacyStatus; the host's video sender checks the
// request (a view-only viewer may only ask how it stands), hands it to the
// host's privacy screen and sends the answer back. Whatever a session
// switched on is switched off when that session ends, however it ends.
//
// Both sides number on their own media-lane counters, so a request or an
// answer never reuses a sealing number of the session.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/proto/packet.hpp"

namespace tr::media {

// ---------------------------------------------------------------------------
// Viewer side

// An unanswered request goes again this often.
inline constexpr std::uint64_t kPrivacyResendUs = 250'000;
// How long the host is given to answer one: switching on may wait up to 3 s
// for the host's input lock to start.
inline constexpr std::uint64_t kPrivacyAnswerWaitUs = 6'000'000;
inline constexpr const char* kPrivacyNoAnswerText = "The remote computer did not answer about its privacy screen.";
inline constexpr const char* kPrivacySessionOverText = "That session has already ended.";

using PrivacyAnswer = std::function<void(base::Result<proto::PrivacyStatus, std::string>)>;

// The window's asks of one viewed session, oldest first; the receive loop
// sends the oldest until the host answers it, then the next. Every ask is
// answered exactly once (by the host, the wait running out, or the session's
// end), never under the asks' lock.
class PrivacyAsks {
 public:
  void ask(proto::PrivacyAction action, std::uint64_t now_us, PrivacyAnswer done);
  // The request to send now: the oldest ask at once, then every kPrivacyResendUs.
  std::optional<proto::PrivacyRequest> due(std::uint64_t now_us);
  // A host's answer; one that answers no waiting ask is dropped.
  void answered(const proto::PrivacyStatus& status);
  // The oldest ask, unanswered kPrivacyAnswerWaitUs after it was first sent,
  // is answered with kPrivacyNoAnswerText.
  void expire(std::uint64_t now_us);
  // The session is over: every waiting ask, and every later one at once, is
  // answered with kPrivacySessionOverText.
  void close();

 private:
  struct Pending {
    std::uint32_t id = 0;
    proto::PrivacyAction action = proto::PrivacyAction::Query;
    std::optional<std::uint64_t> first_sent_us;
    std::uint64_t last_sent_us = 0;
    PrivacyAnswer done;
  };
  std::mutex mutex_;
  bool closed_ = false;
  std::uint32_t next_id_ = 1;
  std::deque<Pending> pending_;
};

// ---------------------------------------------------------------------------
// Host side

// The host's privacy screen as the sessions it hosts use it. `request` may
// answer later and from any thread; `session_ended` switches off what that
// session switched on (and nothing that someone else switched on).
class HostPrivacy {
 public:
  using Reply = std::function<void(proto::PrivacyStatus)>;
  virtual ~HostPrivacy() = default;
  virtual void request(const std::string& session_id, const proto::PrivacyRequest& request, Reply reply) = 0;
  virtual void session_ended(const std::string& session_id) = 0;
};

inline constexpr const char* kNoHostPrivacyText = "This computer has no privacy screen to offer its viewers.";

// One hosted session's requests, kept by its video sender: each request id
// is acted on once (a resend gets the same answer, an older id nothing), a
// viewer who may not control this computer may only ask how it stands, and
// the end of the session (end(), or this object going) is told to the
// privacy screen once.
class HostPrivacyRequests {
 public:
  HostPrivacyRequests(std::shared_ptr<HostPrivacy> privacy, std::string session_id);
  ~HostPrivacyRequests();
  HostPrivacyRequests(const HostPrivacyRequests&) = delete;
  HostPrivacyRequests& operator=(const HostPrivacyRequests&) = delete;

  // The answer to send at once (a refusal, or the answer a resent request
  // already had), or nothing (handed on, still being answered, or stale).
  std::optional<proto::PrivacyStatus> receive(const proto::PrivacyRequest& request, bool may_control);
  // The privacy screen's answers that came since the last call, in order.
  std::vector<proto::PrivacyStatus> take_answers();
  void end();

 private:
  struct Inbox {
    std::mutex mutex;
    std::vector<proto::PrivacyStatus> answers;
  };
  std::shared_ptr<HostPrivacy> privacy_;
  std::string session_id_;
  std::optional<std::uint32_t> last_id_;
  std::optional<proto::PrivacyStatus> last_answer_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  bool asked_ = false;  // a request went to the privacy screen
  bool ended_ = false;
};

}  // namespace tr::media
