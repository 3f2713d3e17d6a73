#pragma once
// Blocking HTTP(S) calls on libcurl, for the rendezvous, account and fleet
// calls. One agent is shared by many threads: each call has its own easy
// handle, and the connection cache, DNS cache and TLS sessions are shared
// under locks, so connections are reused between calls.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <utility>
#include <vector>

#include "tr/base/stop.hpp"
#include "tr/rdv_client/client.hpp"

namespace tr::rdv_client {

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the call is dropped (a transport failure) soon after this turns
  // false: a long poll must not hold up whoever is shutting its loop down.
  const std::atomic<bool>* keep_going = nullptr;
  // The request ends at once, as a failure, once this is asked to stop (by
  // default: when the program closes).
  std::stop_token stop = base::process_stop_token();
  // Above 0: the call fails once the other side, connected, has sent
  // nothing for this many seconds (a service that holds the request
  // unanswered); the agent's time-out still bounds the whole call.
  long silence_limit_s = 0;
  // Above 0: this call's whole bound, where shorter than the agent's.
  long timeout_ms = 0;
};

class HttpAgent {
 public:
  // `timeout_ms` bounds each whole call; replies of any status are replies.
  HttpAgent(long timeout_ms, std::string ca_file);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  HttpOutcome perform(const HttpRequest& request);

 private:
  static void lock_cb(void* handle, int data, int access, void* user);
  static void unlock_cb(void* handle, int data, void* user);

  long timeout_ms_;
  std::string ca_file_;
  void* share_ = nullptr;  // CURLSH*
  std::array<std::mutex, 8> locks_;
};

bool is_valid_utf8(std::string_view text);

}  // namespace tr::rdv_client
