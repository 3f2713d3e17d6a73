#pragma once
// What a device asks of the rendezvous service. Every operation but the
// health check is a signed POST; every failure is an RdvError.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/rdv_client/client.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/rdv_client/records.hpp"

namespace tr::rdv_client {

// The platform this build registers as and reports for itself.
inline constexpr std::string_view kThisPlatform = "linux";

inline constexpr std::string_view kHealthzPath = "/healthz";
inline constexpr std::string_view kRegisterPath = "/v1/register";
inline constexpr std::string_view kHeartbeatPath = "/v1/heartbeat";
inline constexpr std::string_view kPollPath = "/v1/poll";
inline constexpr std::string_view kConnectPath = "/v1/connect";
inline constexpr std::string_view kCodePath = "/v1/code";

// Makes a client for `base` (trailing '/' removed) and checks the service with
// GET /healthz; the reply's date header already sets the clock offset. Plain
// http is refused except on loopback. A `silence_limit_s` above 0 gives up on
// a service that has taken the check and said nothing that long.
base::Result<std::shared_ptr<RdvClient>, RdvError> rdv_healthz(std::string_view base, RdvClientOptions options = {},
                                                               long silence_limit_s = 0);
// GET /healthz through a client made before (one that keeps asking a
// service that did not answer at first). A `keep_going` that turns false
// drops the call; a `silence_limit_s` above 0 gives up on a service that has
// taken the request and said nothing for that long.
base::Result<void, RdvError> rdv_check_health(RdvClient& client, const std::atomic<bool>* keep_going = nullptr,
                                              long silence_limit_s = 0);

// Registers the device (signed with device id 0).
base::Result<RegisterResp, RdvError> rdv_register(RdvClient& client, const DeviceKey& key, std::string_view name,
                                                  std::string_view platform,
                                                  const std::atomic<bool>* keep_going = nullptr,
                                                  CallBounds bounds = {});

// {"candidates":[...]}; the reply is any JSON and is dropped.
base::Result<void, RdvError> rdv_heartbeat(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                           const std::vector<std::string>& candidates);

// {"wait_s":N}: the service holds the request up to N seconds while no offer
// waits. A `keep_going` that turns false ends the wait early, as a failure.
base::Result<PollResp, RdvError> rdv_poll(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                          std::uint32_t wait_s, const std::atomic<bool>* keep_going = nullptr);

// {"candidates":[...],"code":...,"host_id":...}; the caller trims the code.
// A `keep_going` that turns false drops the call.
base::Result<SessionOffer, RdvError> rdv_connect(RdvClient& client, const DeviceKey& key, std::uint64_t device_id,
                                                 std::uint64_t host_id, std::string_view code,
                                                 const std::vector<std::string>& candidates,
                                                 const std::atomic<bool>* keep_going = nullptr);

// {}: a one-time code issued by the service.
base::Result<CodeResp, RdvError> rdv_code(RdvClient& client, const DeviceKey& key, std::uint64_t device_id);

}  // namespace tr::rdv_client
