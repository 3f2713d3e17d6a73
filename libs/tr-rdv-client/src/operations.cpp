#include "tr/rdv_client/operations.hpp"

#include "http.hpp"
#include "tr/base/hex.hpp"
#include "tr/rdv_client/address.hpp"

namespace tr::rdv_client {

base::Result<std::shared_ptr<RdvClient>, RdvError> rdv_healthz(std::string_view base, RdvClientOptions options,
                                                               long silence_limit_s) {
  std::string trimmed = strip_trailing_slashes(base);
  if (auto allowed = check_rdv_address(trimmed); !allowed) return base::Err{RdvError::unreachable(allowed.error())};
  auto client = std::make_shared<RdvClient>(trimmed, std::move(options));
  if (auto healthy = rdv_check_health(*client, nullptr, silence_limit_s); !healthy)
    return base::Err{std::move(healthy).error()};
  return client;
}

base::Result<void, RdvError> rdv_check_health(RdvClient& client, const std::atomic<bool>* keep_going,
                                              long silence_limit_s) {
  HttpRequest request{"GET", client.base() + std::string(kHealthzPath), {}, {}, keep_going};
  request.silence_limit_s = silence_limit_s;
  auto reply = read_reply(client, client.agent().perform(request));
  if (!reply) return base::Err{std::move(reply).error()};
  return base::ok_result;
}

base::Result<RegisterResp, RdvError> rdv_register(RdvClient& client, const DeviceKey& key, std::string_view name,
                                                  std::string_view platform, const std::atomic<bool>* keep_going,
                                                  CallBounds bounds) {
  base::Json body = base::Json::object();
  body["name"] = std::string(name);
  body["platform"] = std::string(platform);
  body["pubkey"] = base::to_hex(key.public_key());
  return post_signed<RegisterResp>(client, key, 0, kRegisterPath, body, keep_going, bounds);
}

base::Result<void, RdvError> rdv_heartbeat(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                           const std::vector<std::string>& candidates) {
  base::Json body = base::Json::object();
  body["candidates"] = candidates;
  auto reply = post_signed<base::Json>(client, key, device_id, kHeartbeatPath, body);
  if (!reply) return base::Err{std::move(reply).error()};
  return base::ok_result;
}

base::Result<PollResp, RdvError> rdv_poll(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                          std::uint32_t wait_s, const std::atomic<bool>* keep_going) {
  base::Json body = base::Json::object();
  body["wait_s"] = wait_s;
  return post_signed<PollResp>(client, key, device_id, kPollPath, body, keep_going);
}

base::Result<SessionOffer, RdvError> rdv_connect(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                                 std::uint64_t host_id, std::string_view code,
                                                 const std::vector<std::string>& candidates,
                                                 const std::atomic<bool>* keep_going) {
  // Signed bodies go out with sorted keys, whatever order they are built in.
  base::Json body = base::Json::object();
  body["host_id"] = host_id;
  body["code"] = std::string(code);
  body["candidates"] = candidates;
  // The service answers a connect at once: one that does not is said within
  // the connect's own time, not the client's.
  return post_signed<SessionOffer>(client, key, device_id, kConnectPath, body, keep_going,
                                   CallBounds{kRdvConnectTimeoutMs, kServiceSilenceLimitS});
}

base::Result<CodeResp, RdvError> rdv_code(RdvClient& client, const DeviceKey& key, std::uint64_t device_id) {
  return post_signed<CodeResp>(client, key, device_id, kCodePath, base::Json::object());
}

}  // namespace tr::rdv_client
