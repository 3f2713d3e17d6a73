#pragma once
// The privacy screen across a session. On the host, the viewers of hosted
// sessions switch it through SessionPrivacyHost: a screen a session switched
// on is that session's, and goes off when the session ends (however it
// ends), unless the person here or another session has taken it over since.
// On the viewer, display_privacy_set and display_privacy_state with the id of
// a session this computer views ask the other computer (ask_viewed_host_privacy).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tr/base/result.hpp"
#include "tr/display/privacy_screen.hpp"
#include "tr/engine/engine.hpp"
#include "tr/media/privacy_relay.hpp"

namespace tr::display {

inline constexpr const char* kViewOnlyPrivacyText =
    "The remote computer lets this session watch only, so its privacy screen cannot be switched from here.";
inline constexpr const char* kRemotePrivacyFailedText = "The remote computer could not switch its privacy screen: ";

// The wire form of a privacy state as the host answers a request.
proto::PrivacyStatus privacy_status_of(const PrivacyState& state, std::uint32_t request_id);
// The PrivacyState JSON of a host's answer (its displays are not named: "shielded"
// is empty), or the error text of a refusal or failure.
base::Result<std::string, std::string> privacy_answer_json(const proto::PrivacyStatus& status);

class SessionPrivacyHost final : public media::HostPrivacy {
 public:
  // Requests and ends run in order on "tr-display-privacy-sessions"; a
  // switch-on may wait seconds for the input lock, never on a session's thread.
  explicit SessionPrivacyHost(std::shared_ptr<PrivacyScreens> screens);
  // Runs what is queued, then joins the thread.
  ~SessionPrivacyHost() override;
  SessionPrivacyHost(const SessionPrivacyHost&) = delete;
  SessionPrivacyHost& operator=(const SessionPrivacyHost&) = delete;

  void request(const std::string& session_id, const proto::PrivacyRequest& request, Reply reply) override;
  void session_ended(const std::string& session_id) override;

  // The person at this computer switches the screen: it is no session's then.
  base::Result<PrivacyState, std::string> set_locally(bool on);
  // The session whose screen it is, if any.
  std::optional<std::string> holder() const;

 private:
  void run();
  void post(std::function<void()> job);
  proto::PrivacyStatus answer(const std::string& session_id, const proto::PrivacyRequest& request);
  void end_for(const std::string& session_id);

  std::shared_ptr<PrivacyScreens> screens_;
  // Held for each whole switch, so that the holder matches the screen.
  mutable std::mutex switch_mutex_;
  std::optional<std::string> holder_;
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// When `session_id` names a session this computer views from another, asks
// that computer (on, off, or its state) and answers `done` later with the
// PrivacyState JSON or the error text; true then. False when it names no
// such session: the screen of this computer is meant.
bool ask_viewed_host_privacy(engine::Engine& engine, const std::string& session_id, proto::PrivacyAction action,
                             std::function<void(base::Result<std::string, std::string>)> done);

}  // namespace tr::display
