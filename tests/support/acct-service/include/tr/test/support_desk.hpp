#pragma once
// The help desk of the account stand-in: requests going from a customer to a
// technician and back, with real state.
//
// Technicians "t1" (Alex Rivera, link "alex-rivera"; bearer: the stand-in's
// fleet token) and "t2" (Sam Okafor, link "sam-okafor"; bearer: the token given
// to add_technician_token, if any).
//   GET "me" -> {id, name, link}; "technicians" -> {technicians: [{id, name,
//   link, open}]}; "stats" -> {waiting, inProgress, ended, cancelled, rated,
//   averageRating}; "queue?scope=open|mine|all&limit=N" -> {requests};
//   "invites" -> {invites: [{code, createdAt}]} (the caller's); "requests/{id}",
//   "requests/{id}/events?after=SEQ" -> {events: [{seq, at, kind, by, text?}]},
//   "requests/{id}/notes" -> {notes}.
//   POST "invites" -> {code}; "requests/{id}/" + "claim", "release",
//   "transfer" {technician}, "notes" {text}, "elevation" {reason}, "summary"
//   {text}, "cancel", "end" -> the request.
// Customers: POST "redeem" {code, name, problem} or "ask/{link}" {name,
// problem} (GET "link/{link}" -> {technician}) -> {token, request}; with that
// token: GET "session", POST "session/accept", "session/decline",
// "session/elevation" {allow}, "session/end", "session/rate" {rating 1..5}.
//
// A request goes waiting -> claimed (a session is offered) -> active (the
// customer accepted) or declined -> ended, and may be cancelled while open;
// release puts it back to waiting. Only the request's technician acts on a
// claimed request (notes excepted); administrator rights are asked only in an
// active session and answered by the customer; a rating only after the end.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/test/service_reply.hpp"

namespace tr::test {

using DeskReply = ServiceReply;

class SupportDesk {
 public:
  // `path` is what follows "/v1/support/", without the query; `query` its
  // parameters. `fleet_token` is the first technician's bearer.
  DeskReply handle(const std::string& method, const std::string& path, const std::map<std::string, std::string>& query,
                   const std::string& bearer, const std::string& fleet_token, const std::string& body);
  // The bearer of the second technician.
  void add_technician_token(std::string token);

 private:
  struct Request {
    std::string id;
    std::string customer;
    std::string problem;
    std::string status = "waiting";
    std::string technician;  // technician id, empty while waiting
    std::string customer_token;
    std::string elevation;  // "", "asked", "granted" or "denied"
    std::string elevation_reason;
    std::string summary;
    std::int64_t created_at = 0;
    base::Json notes = base::Json::array();
    base::Json events = base::Json::array();
    int rating = 0;
  };
  struct Invite {
    std::string code;
    std::string technician;
    std::int64_t created_at = 0;
  };

  DeskReply technician_call(const std::string& me, const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& query, const base::Json& body);
  DeskReply request_call(const std::string& me, Request& r, const std::string& method, const std::string& action,
                         const std::map<std::string, std::string>& query, const base::Json& body);
  DeskReply open_request(const base::Json& body);
  DeskReply customer_call(Request& r, const std::string& method, const std::string& path, const base::Json& body);
  base::Json technician_view(const Request& r) const;
  base::Json customer_view(const Request& r) const;
  void event(Request& r, const std::string& kind, const std::string& by, const std::string& text = {});

  std::mutex mutex_;
  std::string second_token_;
  std::vector<Invite> invites_;
  std::vector<Request> requests_;  // request "r{n}" at n - 1, oldest first
  int next_event_ = 1;
};

}  // namespace tr::test
