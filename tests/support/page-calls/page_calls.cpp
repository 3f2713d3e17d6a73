#include "tr/test/page_calls.hpp"

#include <ctime>

namespace tr::test {

using base::Json;

void allow_page_calls(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  // Browsers hide the date header from a page's script in a cross-origin answer unless it is named
  // here.
  res.set_header("Access-Control-Expose-Headers", "date");
}

void answer_preflights(httplib::Server& server) {
  // The pattern matches every path. The allowed origin is not set here, so a preflight passes only
  // when the server also puts allow_page_calls on this answer.
  server.Options(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers", "content-type, x-tr-device, x-tr-ts, x-tr-sig");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
  });
}

// The names come from fixed tables because strftime's follow the locale. For example, 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::int64_t unix_s) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

StandInAiAnswer stand_in_ai_answer(std::string_view task, const Json& body, std::uint64_t request_number) {
  const auto* messages = base::optional_field(body, "messages");
  // An empty list is accepted and answered with "of 0 messages."; only a missing field or one that
  // is no list gets the 400.
  if (!messages || !messages->is_array()) {
    Json error = Json::object();
    error["error"] = "an AI request needs messages";
    return {400, base::dump_json(error), "application/json"};
  }
  const std::string content =
      "Stand-in " + std::string(task) + " of " + std::to_string(messages->size()) + " messages.";
  Json meta = Json::object();
  meta["model"] = "tovak-standin";
  meta["requestId"] = "req-" + std::to_string(request_number);
  Json quota = Json::object();
  // The use shown is the request's number, so it grows with the count the caller keeps; reaching
  // the limit refuses nothing.
  quota["used"] = request_number;
  quota["limit"] = 1000;
  const auto* stream = base::optional_field(body, "stream");
  // Only a JSON true asks for a stream. The type is checked first because get<bool> throws on a
  // string or number.
  if (stream && stream->is_boolean() && stream->get<bool>()) {
    Json chunk = Json::object();
    chunk["choices"] = Json::array({Json::object({{"delta", Json::object({{"content", content}})}})});
    Json tail = Json::object();
    tail["tovak_meta"] = Json::object({{"quota", quota}});
    // Three events, each ended by a blank line: the whole text as one delta, the quota, then the
    // end mark. The model and request id appear only in the unstreamed answer.
    return {200, "data: " + base::dump_json(chunk) + "\n\ndata: " + base::dump_json(tail) + "\n\ndata: [DONE]\n\n",
            "text/event-stream"};
  }
  Json message = Json::object();
  message["content"] = content;
  Json out = Json::object();
  out["response"] = Json::object({{"choices", Json::array({Json::object({{"message", message}})})},
                                  {"usage", Json::object({{"total_tokens", 42}})}});
  out["meta"] = meta;
  out["quota"] = quota;
  return {200, base::dump_json(out), "application/json"};
}

}  // namespace tr::test
