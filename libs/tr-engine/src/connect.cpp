#include "tr/engine/connect.hpp"

#include <cstdint>
#include <limits>

#include "tr/engine/remote.hpp"
#include "tr/rdv_client/operations.hpp"

namespace tr::engine {

namespace {

constexpr std::string_view kSocketFailedPrefix = "Could not open a network socket: ";

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at `i` and its length in bytes; a broken sequence
// reads as one byte that is not white space.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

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

std::string trim_secret(std::string_view secret) {
  // Positions of the first and one past the last code point that is not white space.
  std::size_t begin = secret.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < secret.size();) {
    auto [cp, len] = decode_at(secret, i);
    if (!is_unicode_space(cp)) {
      if (begin == secret.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return {};
  return std::string(secret.substr(begin, end - begin));
}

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

  auto socket = link::open_session_socket();
  if (!socket) return base::Err{std::string(kSocketFailedPrefix) + socket.error().text};

  auto offer = rdv_client::rdv_connect(worker.client(), worker.device_key(), rdv_device_id(worker).value_or(0),
                                       *host_id, code, socket->candidates);
  if (!offer) {
    set_rdv_error(worker, offer.error());
    return base::Err{connect_error_text(offer.error())};
  }

  auto ts = request_ts_source(context.worker);
  auto params = context.link_env
                    ? link::prepare_link(worker.device_key(), transport::kRoleController, *offer, ts, *context.link_env)
                    : link::prepare_link(worker.device_key(), transport::kRoleController, *offer, ts);
  if (!params) return base::Err{std::move(params).error()};

  auto link = link::establish_link(std::move(*socket), *params, &link::log_link_state);
  if (!link) return base::Err{std::move(link).error()};

  session::SessionInfo info = session_info_new(offer->session_id, offer->peer, context.quality,
                                               std::string(kRemoteDisplayPrefix) + offer->peer.name);
  session::SessionInfo result = clone_session_info(info);

  // The viewer's media start at balanced; the stored quality only labels the session.
  auto shared = media::host_session_shared_new(session::Quality::Balanced);
  // The link is up and the media have not begun: the viewer's session moves on
  // from its first phase, as the host's does when its capture starts.
  shared->state.store(media::kPhaseAuthenticating, std::memory_order_release);
  auto threads = media::start_viewer_media(media::ViewerMediaStart{
      .session_id = offer->session_id, .shared = shared, .link = std::move(*link), .events = context.events});
  if (!threads) return base::Err{std::move(threads).error()};

  HostSession session;
  session.info = std::move(info);
  session.threads = std::move(*threads);
  session.shared = std::move(shared);
  session.viewer = true;
  insert_host_session(*context.sessions, std::move(session));
  return result;
}

}  // namespace tr::engine
