#pragma once
// The help desk of the account stand-in: requests going from a customer to a
// technician and back, with real state.
//
// Technicians (bearer: the stand-in's fleet token, technician "t1"; "t2" only
// receives transfers): GET "me", "technicians", "stats", "queue" (scope "open",
// "mine" or "all"), "requests/{id}", "requests/{id}/events"; POST "invites"
// -> {code}, "requests/{id}/claim", ".../notes" {text}, ".../transfer"
// {technician}, ".../end".
// Customers: POST "redeem" {code, name, problem} or "ask/alex-rivera" {name,
// problem} (GET "link/alex-rivera" names its technician) -> {token, request}; with
// that token: GET "session", POST "session/accept", "session/decline",
// "session/end", "session/rate" {rating 1..5}.
// A request goes waiting -> claimed -> active (the customer accepted the
// remote session) or declined -> ended; a rating only after the end.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tr/base/json.hpp"

namespace tr::test {

struct DeskReply {
  int status = 200;
  base::Json body;
};

class SupportDesk {
 public:
  // `path` is what follows "/v1/support/", without the query.
  DeskReply handle(const std::string& method, const std::string& path, const std::string& scope,
                   const std::string& bearer, const std::string& technician_token, const std::string& body);

 private:
  struct Request {
    std::string id;
    std::string customer;
    std::string problem;
    std::string status = "waiting";
    std::string technician;  // technician id, empty while waiting
    std::string customer_token;
    base::Json notes = base::Json::array();
    base::Json events = base::Json::array();
    int rating = 0;
  };

  DeskReply technician_call(const std::string& method, const std::string& path, const std::string& scope,
                            const base::Json& body);
  DeskReply open_request(const base::Json& body);
  DeskReply customer_call(Request& r, const std::string& method, const std::string& path, const base::Json& body);
  base::Json summary(const Request& r) const;
  base::Json customer_view(const Request& r) const;
  void event(Request& r, const std::string& kind, const std::string& by, const std::string& text = {});

  std::mutex mutex_;
  std::vector<std::string> invites_;
  std::map<std::string, Request> requests_;
  int next_ = 1;
};

}  // namespace tr::test
