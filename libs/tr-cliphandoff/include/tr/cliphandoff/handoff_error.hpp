#pragma once
// The error of the clipboard hand-off operations. Its display text is what the
// commands return to the user interface and what a refusing reply carries.

#include <string>
#include <utility>

namespace tr::cliphandoff {

struct HandoffError {
  enum class Kind {
    Refused,       // the other computer or a local check said no
    SenderFailed,  // the offering computer reported a failure during a pull
    Clipboard,     // a clipboard payload or manifest fault
    Transfer,      // the file client failed
    Io,            // a stream, file or folder operation, or a frame
  };
  Kind kind = Kind::Io;
  std::string text;

  const std::string& message() const { return text; }

  static HandoffError refused(std::string t) { return {Kind::Refused, std::move(t)}; }
  static HandoffError sender_failed(std::string t) { return {Kind::SenderFailed, std::move(t)}; }
  static HandoffError clipboard(std::string t) { return {Kind::Clipboard, std::move(t)}; }
  static HandoffError transfer(std::string t) { return {Kind::Transfer, std::move(t)}; }
  static HandoffError io(std::string t) { return {Kind::Io, std::move(t)}; }
};

// Refusal texts shared by both computers.
inline constexpr const char* kBadOfferId = "bad offer id";
inline constexpr const char* kBadPullRequest = "bad pull request";
inline constexpr const char* kOfferNoLongerAvailable = "that offer is no longer available";
inline constexpr const char* kOfferGone = "that clipboard offer is gone";
inline constexpr const char* kNoFreeName = "no free name in the paste directory";
inline constexpr const char* kPeerRefusedFiles = "the other computer refused the files";
inline constexpr const char* kPeerWouldNotSend = "the other computer would not send the files";

}  // namespace tr::cliphandoff
