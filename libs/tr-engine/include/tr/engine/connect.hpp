#pragma once
// The viewer's side of opening a remote session: the typed device id and
// code are normalised, the rendezvous service is asked for a session offer,
// the secure link to the other computer is built and the session's threads
// start. A connect to this computer's own id is a loopback session (the
// engine handles that before calling here).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"
#include "tr/engine/engine.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/link/link.hpp"
#include "tr/rdv_client/error.hpp"

namespace tr::engine {

inline constexpr std::string_view kPasswordNotSupportedText =
    "Unattended passwords are not supported yet; use the one-time code shown on the other computer.";
inline constexpr std::string_view kBadDeviceIdText = "A device ID is 9 digits.";
inline constexpr std::string_view kCodeMismatchText =
    "That ID and code do not match. Check the code on the other computer; codes change every 10 minutes.";
inline constexpr std::string_view kServiceCodeRefusal = "invalid device id or code";
// The service gave no address of the host: it has not announced itself,
// which it does only while hosting is on, or it took its addresses back
// when hosting stopped or the program quit. The link is still tried for a
// short while (a host that has just switched hosting on may answer first,
// learning this side's addresses from its offer); its failure is named for
// what it most likely is.
inline constexpr std::string_view kPeerOfflineText =
    "The other computer is offline: Tovak Remote is not running there, or \"Allow remote access\" is off.";
inline constexpr std::uint64_t kAbsentHostWaitUs = 3'000'000;
// A host given addresses that has said nothing of the session by then is
// asked for again through the service (see connect_remote).
inline constexpr std::uint64_t kHostSilenceBeforeAskingAgainUs = 3'000'000;
// Offers asked for in one connect: the last one has the whole handshake time.
inline constexpr int kOffersAskedAtMost = 3;
// A host without addresses at the service is most likely not running: it is
// asked for once more only, after this silence, in case the offer went to
// the last poll of a run that has just been restarted, so that "offline"
// still comes within seconds.
inline constexpr std::uint64_t kAbsentHostSilenceBeforeAskingAgainUs = 1'500'000;
inline constexpr std::string_view kRemoteDisplayPrefix = "Screen of ";

// The digits as a 64-bit number; nothing for no digits or a value too large.
std::optional<std::uint64_t> parse_device_id(std::string_view digits);
// The secret without leading and trailing Unicode white space.
std::string trim_secret(std::string_view secret);
// The text a failed connect request shows.
std::string connect_error_text(const rdv_client::RdvError& error);

struct RemoteConnect {
  std::shared_ptr<RdvWorker> worker;
  std::shared_ptr<HostSessions> sessions;
  session::Quality quality = session::Quality::Balanced;  // the stored quality, for the session record
  std::optional<link::LinkEnv> link_env;                  // from the environment unless a test sets it
  std::shared_ptr<session::EngineEvents> events;          // the session's statistics and phases go here
  std::shared_ptr<const std::atomic<bool>> keep_going;    // optional: false cancels the connect
};

// The remote path of EngineApi::connect for already normalised digits.
base::Result<session::SessionInfo, std::string> connect_remote(const RemoteConnect& context, std::string_view digits,
                                                               std::string_view secret, SecretKind kind);

}  // namespace tr::engine
