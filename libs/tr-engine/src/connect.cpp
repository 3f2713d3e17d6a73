#include "tr/engine/connect.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "tr/base/text.hpp"
#include "tr/engine/remote.hpp"
#include "tr/rdv_client/operations.hpp"

namespace tr::engine {

namespace {

constexpr std::string_view kSocketFailedPrefix = "Could not open a network socket: ";

}  // namespace

std::optional<std::uint64_t> parse_device_id(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string trim_secret(std::string_view secret) { return std::string(base::trim_unicode_space(secret)); }

std::string connect_error_text(const rdv_client::RdvError& error) {
  std::string text = error.message();
  if (text.find(kServiceCodeRefusal) != std::string::npos) return std::string(kCodeMismatchText);
  return text;
}

base::Result<session::SessionInfo, std::string> connect_remote(const RemoteConnect& context, std::string_view digits,
                                                               std::string_view secret, SecretKind kind) {
  if (kind == SecretKind::Password) return base::Err{std::string(kPasswordNotSupportedText)};
  const auto host_id = parse_device_id(digits);
  if (!host_id) return base::Err{std::string(kBadDeviceIdText)};
  RdvWorker& worker = *context.worker;
  const std::string code = trim_secret(secret);
  const auto cancelled = [&] { return context.keep_going && !context.keep_going->load(std::memory_order_acquire); };
  if (cancelled()) return base::Err{std::string(link::kLinkCancelledText)};

  // A request is signed only with an id the service gave: a connect made
  // while this device registers waits for that, as long as it would wait for
  // the service's answer to the connect itself.
  if (!worker.registered() && !worker.await_registration(std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(rdv_client::kRdvCallTimeoutMs),
                                                         context.keep_going.get())) {
    if (cancelled()) return base::Err{std::string(link::kLinkCancelledText)};
    return base::Err{not_registered_text(worker)};
  }
  const std::uint64_t self_id = *rdv_device_id(worker);

  const link::LinkObserver observer = [events = context.events, id = std::string(digits)](link::LinkState state) {
    if (const auto* waiting = std::get_if<link::LinkState::AwaitingAnswer>(&state.value); waiting && events)
      events->connect_waiting(session::ConnectWaitingEvent{id, waiting->seconds});
    link::log_link_state(std::move(state));
  };
  // One offer from the service and the link it leads to. `may_ask_again` (all
  // but the last): the host's silence ends the try early, so that the
  // service is asked again.
  std::optional<rdv_client::SessionOffer> offer;
  const auto attempt = [&](bool may_ask_again) -> base::Result<link::LinkHandle, std::string> {
    auto socket = link::open_session_socket();
    if (!socket) return base::Err{std::string(kSocketFailedPrefix) + socket.error().text};
    auto given = rdv_client::rdv_connect(worker.client(), worker.device_key(), self_id, *host_id, code,
                                         socket->candidates, context.keep_going.get());
    if (!given) {
      if (cancelled()) return base::Err{std::string(link::kLinkCancelledText)};
      set_rdv_error(worker, given.error());
      return base::Err{connect_error_text(given.error())};
    }
    offer = std::move(*given);
    auto ts = request_ts_source(context.worker);
    auto params = context.link_env ? link::prepare_link(worker.device_key(), transport::kRoleController, *offer, ts,
                                                        *context.link_env)
                                   : link::prepare_link(worker.device_key(), transport::kRoleController, *offer, ts);
    if (!params) return base::Err{std::move(params).error()};
    params->keep_going = context.keep_going;
    // The service's answer already tells that no host is there to answer: a
    // short try (see kPeerOfflineText), not the full wait for a host that may
    // sit behind a firewall.
    const bool host_silent = offer->peer.candidates.empty();
    if (host_silent && !may_ask_again)
      params->overall_timeout_us = std::min(params->overall_timeout_us, kAbsentHostWaitUs);
    // An offer the service handed to the last poll of a host's previous run
    // (killed, or stopped while its poll was held) never reaches the host
    // that has started since, and the addresses the service keeps from that
    // run look like a running host's. A host that got the offer answers at
    // once, so one that says nothing is asked again with a new offer.
    if (may_ask_again)
      params->silence_limit_us = host_silent ? kAbsentHostSilenceBeforeAskingAgainUs : kHostSilenceBeforeAskingAgainUs;
    auto link = link::establish_link(std::move(*socket), *params, observer);
    if (!link && !cancelled() && host_silent && !(may_ask_again && link.error() == link::kPeerSilentText))
      return base::Err{std::string(kPeerOfflineText)};
    return link;
  };
  auto link = attempt(true);
  for (int asked = 1; !link && link.error() == link::kPeerSilentText && !cancelled(); ++asked)
    link = attempt(asked + 1 < kOffersAskedAtMost && !offer->peer.candidates.empty());
  if (!link) {
    if (cancelled()) return base::Err{std::string(link::kLinkCancelledText)};
    return base::Err{std::move(link).error()};
  }
  // Once the link is up the rest takes no time: a connect cancelled now
  // still becomes a session, which its caller ends like any other.

  session::SessionInfo info = session_info_new(offer->session_id, offer->peer, context.quality,
                                               std::string(kRemoteDisplayPrefix) + offer->peer.name);
  session::SessionInfo result = clone_session_info(info);

  // The viewer's media start at balanced; the stored quality only labels the session.
  auto shared = media::host_session_shared_new(session::Quality::Balanced);
  // The link is up and the media have not begun: the viewer's session moves on
  // from its first phase, as the host's does when its capture starts.
  shared->state.store(media::kPhaseAuthenticating, std::memory_order_release);
  link::LinkHandle session_link = *link;
  auto threads = media::start_viewer_media(media::ViewerMediaStart{
      .session_id = offer->session_id, .shared = shared, .link = std::move(*link), .events = context.events});
  if (!threads) return base::Err{std::move(threads).error()};

  HostSession session;
  session.info = std::move(info);
  session.threads = std::move(*threads);
  session.shared = std::move(shared);
  session.link = std::move(session_link);
  session.viewer = true;
  insert_host_session(*context.sessions, std::move(session));
  return result;
}

}  // namespace tr::engine
