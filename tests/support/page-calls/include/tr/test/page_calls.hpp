#pragma once
// A service the program's pages call from their own origin (the AI client,
// through the rendezvous address or TR_RDV_URL) answers as the real one must:
// every answer carries Access-Control-Allow-Origin and exposes its date
// header (the AI client sets its clock by it), and a preflight (OPTIONS) is
// answered with the methods and headers the signed calls use. Without them
// the browser refuses the answers. The rendezvous and account stand-ins both
// serve them, and both answer the AI calls the same way.

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tr/base/json.hpp"

namespace tr::test {

// The cross-origin headers of every answer.
void allow_page_calls(httplib::Response& res);
// Answers every preflight (OPTIONS) on `server`.
void answer_preflights(httplib::Server& server);
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the epoch.
std::string http_date(std::int64_t unix_s);

// The answer to POST /v1/ai/{task} with `body` (a JSON object), the service's
// `request_number`-th: "Stand-in {task} of {n} messages.", as server-sent
// events when the body asks for a stream; 400 without a list of messages.
struct StandInAiAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
};
StandInAiAnswer stand_in_ai_answer(std::string_view task, const base::Json& body, std::uint64_t request_number);

}  // namespace tr::test
