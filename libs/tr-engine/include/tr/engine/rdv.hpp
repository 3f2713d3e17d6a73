#pragma once
// The engine's rendezvous state: the connected client, the device key, the
// device id the service assigned, the one-time code last fetched from the
// service and the text of the latest rendezvous failure. It has no thread:
// every request runs on the thread of the operation that needs it.
//
// Its three mutexes (device id, code cache, last error) are taken one at a
// time, only to copy or replace a value, and never during a request.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"
#include "tr/engine/store.hpp"
#include "tr/rdv_client/client.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/rdv_client/error.hpp"

namespace tr::engine {

inline constexpr std::string_view kRdvDisabledText = "Remote connections are disabled in this build (TR_RDV=off).";
inline constexpr std::string_view kDeviceKeyFileName = "device.key";
// A cached code is reused only while it has more than this many seconds left.
inline constexpr std::uint64_t kCodeReuseMarginS = 5;

struct CachedCode {
  std::string code;
  std::uint64_t expires_at_s = 0;  // service clock
};

class RdvWorker {
 public:
  RdvWorker(std::shared_ptr<rdv_client::RdvClient> client, rdv_client::DeviceKey key);
  RdvWorker(const RdvWorker&) = delete;
  RdvWorker& operator=(const RdvWorker&) = delete;

  rdv_client::RdvClient& client() const { return *client_; }
  const std::shared_ptr<rdv_client::RdvClient>& client_ref() const { return client_; }
  const rdv_client::DeviceKey& device_key() const { return key_; }

  std::optional<std::uint64_t> device_id() const;
  void set_device_id(std::uint64_t id);
  std::optional<CachedCode> code_cache() const;
  void set_code_cache(CachedCode code);
  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);
  void clear_last_error();
  // Whether the last exchange with the service failed to reach it (as
  // opposed to an answer that refused something).
  bool unreachable() const { return unreachable_.load(std::memory_order_acquire); }
  void set_unreachable(bool value) { unreachable_.store(value, std::memory_order_release); }

 private:
  std::shared_ptr<rdv_client::RdvClient> client_;
  rdv_client::DeviceKey key_;  // its destructor wipes the secret
  mutable std::mutex id_mutex_;
  std::optional<std::uint64_t> device_id_;
  mutable std::mutex code_mutex_;
  std::optional<CachedCode> code_cache_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
  std::atomic<bool> unreachable_{false};
};

std::optional<std::uint64_t> rdv_device_id(const RdvWorker& worker);
std::optional<std::string> rdv_last_error(const RdvWorker& worker);
// Keeps the error's display text as the last rendezvous error.
void set_rdv_error(RdvWorker& worker, const rdv_client::RdvError& error);
void clear_rdv_error(RdvWorker& worker);
// An exchange that the service answered: it is reachable again.
void note_rdv_reached(RdvWorker& worker);

// The identity with the service's one-time code: from the cache while it has
// more than 5 s left (unless `force`), else from POST /v1/code. Issue and
// expiry are carried over to the local clock. A failure is recorded as the
// last rendezvous error and returned as its display text.
base::Result<Identity, std::string> rdv_fetch_code(RdvWorker& worker, std::string_view device_name, bool force);

// The rendezvous base address from `TR_RDV`: nullopt when remote connections
// are off ("off" or empty); the built-in default when unset or not UTF-8;
// never with a trailing '/'.
std::optional<std::string> rdv_address_from_env();

// Start-up: `TR_RDV`, the device key in `data_dir`, the health check and the
// registration under `device_name`. Returns the registered worker, or the
// text the engine keeps as its `remote_unavailable`. A failed check or
// registration is also reported on standard error.
base::Result<std::shared_ptr<RdvWorker>, std::string> start_rdv_worker(
    const std::filesystem::path& data_dir, std::string_view device_name,
    rdv_client::RdvClientOptions client_options = {});

}  // namespace tr::engine
