#pragma once
// Asking the person at the other computer of a session for its shared
// folders. The asking computer opens a share stream ('S') and waits; the
// other computer announces the ask to its person and answers with its local
// file service's access code when they allow it, or with a refusal when they
// deny it or let it lapse. The code is what that file service checks, so
// nothing of its shared folders is reachable without the person's yes.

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

namespace tr::cliphandoff {

struct HandoffLink;

inline constexpr std::uint8_t kSharePrefix = 'S';
// How long an ask waits for the person's answer.
inline constexpr std::chrono::seconds kShareAskWait{60};
// Asks of one session open at once; more are refused without troubling the person.
inline constexpr std::size_t kMaxOpenShareAsks = 4;
inline constexpr const char* kShareDenied = "The person at the other computer did not allow it.";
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

// Announces a new ask (its id) to this computer's person.
using ShareAskCallback = std::function<void(const std::string& ask_id)>;
// This computer's file-service access code; nothing when there is no service.
using ShareToken = std::function<std::optional<std::string>()>;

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
  // (checked at least every 200 ms); closes the ask. Nothing when no answer came.
  std::optional<bool> wait(const std::string& id, std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& cancelled);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::optional<bool>> asks_;
};

// The asking side: the other computer's access code once its person allowed
// it, else the refusal's or the stream's error text.
base::Result<std::string, std::string> ask_shared_folders(HandoffLink& link);

}  // namespace tr::cliphandoff
