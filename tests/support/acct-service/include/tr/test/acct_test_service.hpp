#pragma once
// A stand-in for the service's account and fleet interfaces, on 127.0.0.1 at
// a port the system picks, plain http.
//
// - GET /healthz and the signed POST /v1/register, as the rendezvous service
//   answers them (the registration's signature is checked), and the AI calls
//   of the program's pages ("/v1/ai/{task}", signed by a registered device)
//   as the rendezvous stand-in answers them. Every answer carries the
//   cross-origin headers the pages need (page_calls.hpp).
// - The signed account paths ("/v1/acct/recordings", ".../delete",
//   "/v1/acct/devices/bind") check the signature against the registered key and
//   answer {"ok":true,"device_id":N}; a bind with an account's bearer binds the
//   device to that account. The account paths of account_store.hpp have real
//   state (GET "/test/mailbox?email=" reads the last one-time code sent); any
//   other GET or POST under "/v1/acct/" answers {"method":...,"target":...}.
//   queue_reply overrides either.
// - Any other path under "/v1/fleet/": the organisation of fleet_org.hpp (the
//   member's bearer is the fleet token); queue_reply overrides it too.
// - "/v1/support/...": the help desk of support_desk.hpp (the fleet token is
//   first technician's, set_technician_token the second's); queue_reply
//   overrides it too.
// - "/v1/fleet/shell/{device}/open" (bearer must be the fleet token) opens a
//   pipe; the first frame sent into it must carry the ticket. The device side
//   is either a real /bin/sh in a pseudo-terminal of the ticket's size (input
//   frames are typed into it, size frames resize it, its output comes back as
//   data frames and its end as an exit frame), or a script of raw pieces that
//   the test hands out one per recv reply.
// - A device marked offline answers the ticket, a moment later, with an error frame.
// - recv holds a request up to the hold time while nothing is waiting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tr/base/bytes.hpp"

namespace tr::test {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path with its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

class AcctTestService {
 public:
  enum class DeviceSide { Shell, Script };

  AcctTestService();
  ~AcctTestService();
  AcctTestService(const AcctTestService&) = delete;
  AcctTestService& operator=(const AcctTestService&) = delete;

  bool start();
  void stop();
  std::string base_url() const;

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // The next request to `path` (without query) gets this reply instead.
  void queue_reply(const std::string& path, int status, std::string body,
                   std::string content_type = "application/json");

  void set_fleet_token(std::string token);
  // The bearer of the help desk's second technician.
  void set_technician_token(std::string token);
  void set_device_side(DeviceSide side);
  void set_next_ticket(std::string ticket);
  // A shell opened on `device` gets, after its ticket, an error frame with
  // this text from the device's side, and no shell.
  void set_offline_device(std::uint64_t device, std::string message);
  void set_recv_hold(std::chrono::milliseconds hold);
  // Script side: the next recv replies of `pipe_id` carry these pieces, one each.
  void push_piece(const std::string& pipe_id, base::Bytes piece);
  // The frames the program sent into a pipe, whole, in order.
  std::vector<base::Bytes> frames_sent(const std::string& pipe_id) const;
  std::vector<std::string> pipe_ids() const;
  bool pipe_closed(const std::string& pipe_id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr::test
