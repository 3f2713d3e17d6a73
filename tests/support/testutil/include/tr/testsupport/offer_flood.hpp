#pragma once
// Connection requests from many devices, as a flood makes them: each device
// is registered with the rendezvous service under a key of its own, then the
// devices ask one host for a session in turn, as fast as the service takes
// them, each offer naming the given candidates, until stopped. Nobody answers
// the host for them. For test programs that link tr-rdv-client.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tr/rdv_client/operations.hpp"

namespace tr::testsupport {

class OfferFlood {
 public:
  OfferFlood(std::string base_url, std::uint64_t host_id, std::string code, std::vector<std::string> candidates)
      : base_url_(std::move(base_url)), host_id_(host_id), code_(std::move(code)), candidates_(std::move(candidates)) {}
  ~OfferFlood() { stop(); }
  OfferFlood(const OfferFlood&) = delete;
  OfferFlood& operator=(const OfferFlood&) = delete;

  // Registers `devices` devices (keys from `seed` on) and starts `threads`
  // threads offering in turn; the error's words when it cannot.
  std::string start(std::size_t devices, std::size_t threads, std::uint8_t seed = 200) {
    for (std::size_t t = 0; t < threads; ++t) {
      auto client = rdv_client::rdv_healthz(base_url_);
      if (!client) return "the rendezvous service: " + client.error().message();
      clients_.push_back(*client);
    }
    for (std::size_t i = 0; i < devices; ++i) {
      std::array<std::uint8_t, 32> key_seed{};
      key_seed[0] = seed;
      key_seed[1] = static_cast<std::uint8_t>(i);
      key_seed[2] = static_cast<std::uint8_t>(i >> 8);
      Device d{rdv_client::DeviceKey::from_seed(key_seed), 0};
      auto registered = rdv_client::rdv_register(*clients_[0], d.key, "Flood " + std::to_string(i), "linux");
      if (!registered) return "registering a flood device: " + registered.error().message();
      d.id = registered->device_id;
      devices_.push_back(std::move(d));
    }
    for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this, t, threads] { run(t, threads); });
    return {};
  }

  void stop() {
    running_.store(false);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::uint64_t offers() const { return offers_.load(); }
  // The device ids of the flood.
  std::vector<std::uint64_t> device_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& d : devices_) ids.push_back(d.id);
    return ids;
  }
  // Waits until `n` offers were made, at most `bound`; false when they were not.
  bool wait_offers(std::uint64_t n, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return made_.wait_for(lock, bound, [&] { return offers_.load() >= n || !running_.load(); }) && offers_.load() >= n;
  }

 private:
  struct Device {
    rdv_client::DeviceKey key;
    std::uint64_t id = 0;
  };

  // Thread `t` of `n` offers for the devices t, t + n, t + 2n, ... in turn.
  void run(std::size_t t, std::size_t n) {
    for (std::size_t i = t; running_.load(); i = i + n < devices_.size() ? i + n : t) {
      const Device& d = devices_[i];
      auto offered = rdv_client::rdv_connect(*clients_[t], d.key, d.id, host_id_, code_, candidates_, &running_);
      if (!offered) continue;
      {
        std::lock_guard lock(mutex_);
        offers_.fetch_add(1);
      }
      made_.notify_all();
    }
  }

  const std::string base_url_;
  const std::uint64_t host_id_;
  const std::string code_;
  const std::vector<std::string> candidates_;
  std::vector<std::shared_ptr<rdv_client::RdvClient>> clients_;
  std::vector<Device> devices_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> offers_{0};
  std::mutex mutex_;
  std::condition_variable made_;
  std::vector<std::thread> threads_;
};

}  // namespace tr::testsupport
