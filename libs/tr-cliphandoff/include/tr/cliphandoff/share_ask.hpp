#pragma once
// Asking the person at the other computer of a session for its shared
// folders. The asking computer opens a share stream ('S') and waits; the
// other computer announces the ask to its person, naming the asking computer
// as the session knows it, and answers with an access code of its own when
// they allow it, or with a refusal when they deny it or let it lapse. Each
// yes grants a new code that the file service accepts only over this session
// and only from this computer; a no ends what that computer was granted in
// the session before.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/session_files/endpoint.hpp"

namespace tr::cliphandoff {

struct HandoffLink;

// How long an ask waits for the person's answer.
inline constexpr std::chrono::seconds kShareAskWait{60};
// Asks of one session open at once; more are refused without troubling the person.
inline constexpr std::size_t kMaxOpenShareAsks = 4;
inline constexpr const char* kShareDenied = "The person at the other computer did not allow it.";
// Past kMaxOpenShareAsks: nobody was asked.
inline constexpr const char* kShareTooManyAsks =
    "Too many requests for shared folders are already waiting for the person at the other computer; try again "
    "once they have answered.";
inline constexpr const char* kShareUnavailable = "The other computer does not share folders.";
inline constexpr const char* kShareAskGone = "That request is no longer open.";

// The answer on a share stream; a token only when ok.
struct ShareReply {
  bool ok = false;
  std::optional<std::string> token;
  std::optional<std::string> error;
  bool operator==(const ShareReply&) const = default;
};

base::Json share_reply_json(const ShareReply& r);
base::Result<ShareReply, std::string> parse_share_reply(std::string_view body);

// The other computer, as the session knows it.
using session_files::SessionPeer;

// Announces a new ask (its id) from `asker` to this computer's person.
using ShareAskCallback = std::function<void(const std::string& ask_id, const SessionPeer& asker)>;

// What this computer's person's answers do to its shared folders.
class ShareGrantor {
 public:
  virtual ~ShareGrantor() = default;
  // A yes: a new access code for `peer` in this session only; nothing when
  // this computer shares no folders.
  virtual std::optional<std::string> grant(const std::string& session_id, const SessionPeer& peer) = 0;
  // A no: whatever `peer` was granted in this session ends.
  virtual void deny(const std::string& session_id, const SessionPeer& peer) = 0;
};

// The asks of one session waiting for the person's answer.
class ShareAsks {
 public:
  // A new open ask; its id (16 lower-case hex digits), or nothing while
  // kMaxOpenShareAsks are open.
  std::optional<std::string> open();
  // The person's answer; false when the ask is not open (answered, lapsed or
  // never made).
  bool answer(const std::string& id, bool allow);
  // Waits for the ask's answer until `deadline`, or until `cancelled` says so
  // or the program closes (checked at least every 200 ms); closes the ask.
  // Nothing when no answer came.
  std::optional<bool> wait(const std::string& id, std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& cancelled);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::optional<bool>> asks_;
};

// The asking side: the access code the other computer's person granted,
// else the refusal's or the stream's error text.
base::Result<std::string, std::string> ask_shared_folders(HandoffLink& link);

// The host's person hands a code over by other means: a grant for the
// session's other computer without an ask, or kShareUnavailable.
base::Result<std::string, std::string> grant_shared_folders(HandoffLink& link);

}  // namespace tr::cliphandoff
