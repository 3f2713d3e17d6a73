#pragma once
// A faithful stand-in for the rendezvous service, on 127.0.0.1 at a port the
// system picks. It checks every signature and timestamp like the real one,
// issues device ids and one-time codes, checks the code on connect and hands a
// session offer to both sides. Tests can skew its clock, drop or replace its
// `date` header and force the status of the next replies of a path.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/json.hpp"

namespace tr::test {

struct RdvServiceConfig {
  // Serve https with this certificate chain and key (PEM files); plain http when empty.
  std::string cert_file;
  std::string key_file;
  // Request lines on standard error.
  bool verbose = false;
  // The port to serve on; 0: one the system picks. A test that starts the
  // service late names the port its program was given before.
  std::uint16_t port = 0;
};

class RdvTestService {
 public:
  explicit RdvTestService(RdvServiceConfig config = {});
  ~RdvTestService();
  RdvTestService(const RdvTestService&) = delete;
  RdvTestService& operator=(const RdvTestService&) = delete;

  // Binds 127.0.0.1 (the configured port, else any) and starts serving;
  // false when it cannot.
  bool start();
  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string base_url() const;

  // The service's clock runs this far ahead of the local one (negative: behind).
  void set_clock_skew_ms(std::int64_t skew_ms);
  // Without a date header the client cannot learn the service's clock.
  void set_send_date(bool send);
  // Sends this exact date header text instead of the service's clock.
  void set_date_override(std::optional<std::string> value);
  // Signed timestamps must lie within this distance of the service's clock.
  void set_timestamp_window_ms(std::int64_t window_ms);
  // Queues `times` replies with this status and body for `path`; each answers
  // one request, unchecked, in the order queued.
  void force_reply(const std::string& path, int status, std::string body, int times = 1);
  // Lifetime of the codes issued from now on.
  void set_code_lifetime_s(std::uint64_t seconds);
  // Answers of the service's own paths (/healthz, /v1/...) go out one byte
  // every kDripInterval, as through a way that lets them through only
  // slowly; the test paths still answer at once. A test in another process
  // says the same with POST /test/answering, body "drip" or "normal". (A
  // frozen service is the stand-in's process stopped with SIGSTOP.)
  void set_dripping(bool dripping);
  // Relay addresses put into offers: the assigned relay's udp list, and the relays list.
  void set_relay(std::vector<std::string> udp);
  void set_relay_entries(base::Json entries);

  // Observations.
  std::uint64_t request_count(const std::string& path) const;
  std::uint64_t refused_signatures() const;
  std::uint64_t refused_timestamps() const;
  std::optional<std::string> last_body(const std::string& path) const;
  std::optional<std::string> current_code(std::uint64_t device_id) const;
  std::vector<std::string> candidates_of(std::uint64_t device_id) const;
  // The ids of the devices it has issued or seen.
  std::vector<std::uint64_t> device_ids() const;
  std::vector<base::Json> crash_reports() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr::test
