#include "tr/accounts/account_calls.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/host_service/paths.hpp"
#include "tr/rdv_client/address.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/rdv_client/error.hpp"
#include "tr/rdv_client/http.hpp"
#include "tr/rdv_client/operations.hpp"

namespace tr::accounts {
namespace {

using base::Err;
using base::Json;

const AccountsError kPathNotAllowed{400, "path not allowed"};

bool has_control_char(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Sets the bearer header; a token that cannot stand in a header is refused
// here rather than letting it add header lines.
base::Result<void, AccountsError> add_bearer(rdv_client::HttpRequest& request, std::string_view bearer) {
  if (has_control_char(bearer)) return Err{AccountsError::no_status("invalid authorization header value")};
  request.headers.emplace_back("authorization", "Bearer " + std::string(bearer));
  return base::ok_result;
}

base::Result<std::string, AccountsError> compact_body(const Json& body, bool sorted) {
  try {
    return sorted ? base::dump_sorted(body) : base::dump_json(body);
  } catch (const std::exception& e) {
    return Err{AccountsError::no_status(e.what())};
  }
}

// Decodes one UTF-8 character at `i`; the text is already valid UTF-8.
std::uint32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return c;
}

}  // namespace

base::Result<AccountCallConfig, AccountsError> default_account_config() {
  auto dir = host_service::app_data_dir();
  if (!dir.is_absolute()) return Err{AccountsError::no_status("unknown path")};
  return AccountCallConfig{std::move(dir), rdv_client::rdv_base_url(), {}, {}};
}

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::string device_label_from(const std::optional<std::string>& host_name) {
  const std::string fallback(kFallbackDeviceLabel);
  if (!host_name || base::utf8_lossy(*host_name) != *host_name) return fallback;
  std::string_view name = base::trim_unicode_space(*host_name);
  while (name.ends_with(".local")) name.remove_suffix(6);
  std::string label;
  std::size_t chars = 0;
  for (std::size_t i = 0, len = 0; i < name.size() && chars < kMaxDeviceLabelChars; i += len) {
    const std::uint32_t c = code_point_at(name, i, len);
    if (c <= 31 || (c >= 127 && c <= 159)) continue;
    label.append(name.substr(i, len));
    ++chars;
  }
  return label.empty() ? fallback : label;
}

bool service_path_allowed(std::string_view path, std::string_view prefix) {
  const std::string_view before_query = path.substr(0, path.find('?'));
  if (before_query.size() < prefix.size() || !before_query.starts_with(prefix)) return false;
  // Encoded or backslash forms could reach a path the checks below never saw.
  if (before_query.find("..") != std::string_view::npos || before_query.find('%') != std::string_view::npos ||
      before_query.find('\\') != std::string_view::npos)
    return false;
  if (path.find("//") != std::string_view::npos || path.find('#') != std::string_view::npos) return false;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  return true;
}

bool account_path_allowed(std::string_view path) { return service_path_allowed(path, kAccountPathPrefix); }

base::Result<Json, AccountsError> read_account_reply(const rdv_client::HttpOutcome& outcome) {
  // A way that failed is said in the program's words, as the rendezvous
  // client says it; the library's text follows as the details.
  if (outcome.failure) return Err{AccountsError::no_status(rdv_client::reach_message(outcome.reach, *outcome.failure))};
  if (outcome.body_error)
    return Err{AccountsError::no_status(rdv_client::reach_message(outcome.reach, *outcome.body_error))};
  Json value = nullptr;
  if (!outcome.body.empty()) {
    auto parsed = base::parse_json(outcome.body);
    // A page or a body of something else on the way: not the service's answer.
    if (!parsed)
      return Err{
          AccountsError::no_status(rdv_client::reach_message(rdv_client::Reach::NotService, parsed.error().text))};
    value = std::move(*parsed);
  }
  if (outcome.status >= 200 && outcome.status <= 299) return value;
  std::string message = "request failed";
  if (value.is_object())
    if (auto it = value.find("error"); it != value.end() && it->is_string()) message = it->get<std::string>();
  return Err{AccountsError{outcome.status, std::move(message)}};
}

namespace {

// This device at the service: its key, the client (whose clock the health
// check set), its label and the registration the service answered.
struct Registered {
  rdv_client::DeviceKey key;
  std::shared_ptr<rdv_client::RdvClient> client;
  std::string label;
  rdv_client::RegisterResp answer;
};

// The service answers its health check and a registration at once: one that
// takes them and says nothing is given up on within seconds, as the
// engine's own health check does, not after the client's time-out.
constexpr rdv_client::CallBounds kAnsweredAtOnce{0, rdv_client::kServiceSilenceLimitS};

base::Result<Registered, AccountsError> register_here(const AccountCallConfig& config) {
  auto key = rdv_client::load_device_key(config.data_dir / kDeviceKeyFile);
  rdv_client::RdvClientOptions options;
  options.ca_file = config.ca_file;
  auto client = rdv_client::rdv_healthz(config.base, options, kAnsweredAtOnce.silence_limit_s);
  if (!client) return Err{AccountsError::no_status(client.error().message())};
  std::string label = device_label_from(config.host_name ? config.host_name() : system_host_name());
  auto registered = rdv_client::rdv_register(**client, key, label, rdv_client::kThisPlatform, nullptr, kAnsweredAtOnce);
  if (!registered) return Err{AccountsError::no_status(registered.error().message())};
  return Registered{std::move(key), std::move(*client), std::move(label), std::move(*registered)};
}

base::Result<Json, AccountsError> run_signed_call(const AccountCallConfig& config, std::string_view bearer,
                                                  std::string_view path, const Json* body,
                                                  const std::string* bind_version) {
  if (has_control_char(bearer)) return Err{AccountsError::no_status("invalid authorization header value")};
  auto here = register_here(config);
  if (!here) return Err{here.error()};

  Json bind_body;
  if (bind_version != nullptr) {
    bind_body = Json::object();
    bind_body["name"] = here->label;
    bind_body["version"] = *bind_version;
    body = &bind_body;
  }
  // These exact bytes are sent and signed.
  auto bytes = compact_body(*body, true);
  if (!bytes) return Err{bytes.error()};

  rdv_client::HttpAgent agent(kAccountCallTimeoutMs, config.ca_file);
  rdv_client::HttpRequest request{"POST", here->client->base() + std::string(path), {}, *bytes};
  request.headers.emplace_back("content-type", "application/json");
  if (auto added = add_bearer(request, bearer); !added) return Err{added.error()};
  const std::uint64_t ts = rdv_client::rdv_next_ts(*here->client);
  for (auto& header :
       rdv_client::sign_rdv_request(here->key, "POST", path, here->answer.device_id, ts, base::as_bytes(*bytes)))
    request.headers.push_back(std::move(header));
  return read_account_reply(agent.perform(request));
}

}  // namespace

base::Result<Json, AccountsError> accounts_post_signed(const AccountCallConfig& config, std::string_view bearer,
                                                       std::string_view path, const Json& body) {
  if (path != kSignedRecordingsPath && path != kSignedRecordingsDeletePath) return Err{kPathNotAllowed};
  return run_signed_call(config, bearer, path, &body, nullptr);
}

base::Result<Json, AccountsError> accounts_bind_this_device(const AccountCallConfig& config, std::string_view bearer,
                                                            std::string_view version) {
  const std::string v(version);
  return run_signed_call(config, bearer, kBindPath, nullptr, &v);
}

namespace {

// The request itself once the method and body are settled: the address rule,
// the bearer when given, and the reply.
base::Result<Json, AccountsError> send_bearer_request(const AccountCallConfig& config, rdv_client::HttpRequest request,
                                                      std::string_view path, const std::optional<std::string>& bearer) {
  const std::string base = rdv_client::strip_trailing_slashes(config.base);
  if (auto allowed = rdv_client::check_rdv_address(base); !allowed)
    return Err{AccountsError::no_status(allowed.error())};
  request.url = base + std::string(path);
  if (bearer)
    if (auto added = add_bearer(request, *bearer); !added) return Err{added.error()};
  rdv_client::HttpAgent agent(kAccountCallTimeoutMs, config.ca_file);
  return read_account_reply(agent.perform(request));
}

}  // namespace

base::Result<Json, AccountsError> accounts_this_device(const AccountCallConfig& config, std::string_view bearer) {
  // Nothing is asked of the service, and no device registered there, for
  // nobody: the number only finds this computer among an account's devices.
  if (bearer.empty()) return Err{AccountsError{401, "not signed in"}};
  auto here = register_here(config);
  if (!here) return Err{here.error()};
  // What the registration names is believed as far as it can be checked:
  // the account's own list (each entry put there by a signed bind) must
  // hold it; otherwise this computer is none of the account's devices.
  rdv_client::HttpRequest list{"GET", {}, {}, {}};
  list.silence_limit_s = kAnsweredAtOnce.silence_limit_s;
  auto listed = send_bearer_request(config, std::move(list), kDevicesPath, std::string(bearer));
  if (!listed) return Err{listed.error()};
  Json out = Json::object();
  out["device_id"] = nullptr;
  if (const auto* devices = base::optional_field(*listed, "devices"); devices && devices->is_array())
    for (const auto& d : *devices)
      if (const auto* id = base::optional_field(d, "id");
          id && id->is_number_unsigned() && id->get<std::uint64_t>() == here->answer.device_id)
        out["device_id"] = here->answer.device_id;
  return out;
}

base::Result<Json, AccountsError> bearer_http(const AccountCallConfig& config, std::string_view method,
                                              std::string_view path, const std::optional<Json>& body,
                                              const std::optional<std::string>& bearer) {
  if (method != "GET" && method != "POST") return Err{AccountsError::bad_request("method not allowed")};
  rdv_client::HttpRequest request{std::string(method), {}, {}, {}};
  if (method == "POST") {
    auto bytes = compact_body(body && !body->is_null() ? *body : Json::object(), false);
    if (!bytes) return Err{bytes.error()};
    request.body = std::move(*bytes);
    request.headers.emplace_back("content-type", "application/json");
  }
  return send_bearer_request(config, std::move(request), path, bearer);
}

base::Result<Json, AccountsError> bearer_put_bytes(const AccountCallConfig& config, std::string_view path,
                                                   base::ByteView bytes, const std::optional<std::string>& bearer) {
  rdv_client::HttpRequest request{"PUT", {}, {}, std::string(bytes.begin(), bytes.end())};
  request.headers.emplace_back("content-type", "application/octet-stream");
  return send_bearer_request(config, std::move(request), path, bearer);
}

base::Result<Json, AccountsError> accounts_http(const AccountCallConfig& config, std::string_view method,
                                                std::string_view path, const std::optional<Json>& body,
                                                const std::optional<std::string>& bearer) {
  if (!account_path_allowed(path)) return Err{kPathNotAllowed};
  return bearer_http(config, method, path, body, bearer);
}

std::string HeldToken::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void HeldToken::set(std::string token) {
  std::lock_guard lock(mutex_);
  std::fill(token_.begin(), token_.end(), '\0');
  token_ = std::move(token);
}

void HeldToken::clear() { set({}); }

base::Result<Json, AccountsError> accounts_http_keeping(const AccountCallConfig& config, AccountSession& session,
                                                        std::string_view method, std::string_view path,
                                                        const std::optional<Json>& body,
                                                        const std::optional<std::string>& bearer) {
  if (!account_path_allowed(path)) return Err{kPathNotAllowed};
  std::optional<std::string> use = bearer;
  if (!use || use->empty()) {
    use = session.token();
    if (use->empty()) use.reset();
  }
  auto reply = bearer_http(config, method, path, body, use);
  // Signed out here even when the service cannot be told.
  if (path.substr(0, path.find('?')) == "/v1/acct/logout") session.clear();
  if (reply && reply->is_object())
    if (auto it = reply->find("token"); it != reply->end()) {
      if (it->is_string()) session.set(it->get<std::string>());
      reply->erase(it);
    }
  return reply;
}

}  // namespace tr::accounts
