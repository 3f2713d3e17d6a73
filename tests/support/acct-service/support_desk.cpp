#include "tr/test/support_desk.hpp"

#include <algorithm>

#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"

namespace tr::test {
namespace {

using base::Json;

const std::map<std::string, std::string> kTechnicians = {{"t1", "Alex Rivera"}, {"t2", "Sam Okafor"}};
const std::string kMe = "t1";
const std::string kMyLink = "alex-rivera";

DeskReply fail(int status, const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return {status, j};
}

std::string text_field(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string technician_name(const std::string& id) {
  auto it = kTechnicians.find(id);
  return it == kTechnicians.end() ? std::string() : it->second;
}

}  // namespace

void SupportDesk::event(Request& r, const std::string& kind, const std::string& by, const std::string& text) {
  Json e = Json::object();
  e["kind"] = kind;
  e["by"] = by;
  if (!text.empty()) e["text"] = text;
  r.events.push_back(std::move(e));
}

Json SupportDesk::summary(const Request& r) const {
  Json j = Json::object();
  j["id"] = r.id;
  j["customer"] = r.customer;
  j["problem"] = r.problem;
  j["status"] = r.status;
  j["technician"] = r.technician.empty() ? Json(nullptr) : Json(technician_name(r.technician));
  j["notes"] = r.notes;
  if (r.rating > 0) j["rating"] = r.rating;
  return j;
}

Json SupportDesk::customer_view(const Request& r) const {
  Json j = Json::object();
  j["id"] = r.id;
  j["status"] = r.status;
  j["problem"] = r.problem;
  j["technician"] = r.technician.empty() ? Json(nullptr) : Json(technician_name(r.technician));
  j["rating"] = r.rating > 0 ? Json(r.rating) : Json(nullptr);
  return j;
}

DeskReply SupportDesk::handle(const std::string& method, const std::string& path, const std::string& scope,
                              const std::string& bearer, const std::string& technician_token,
                              const std::string& raw_body) {
  Json body = Json::object();
  if (method == "POST" && !raw_body.empty()) {
    auto parsed = base::parse_json(raw_body);
    if (!parsed) return fail(400, "body is not JSON");
    body = std::move(*parsed);
  }
  std::lock_guard lock(mutex_);
  if (method == "POST" && path == "redeem") {
    auto invite = std::find(invites_.begin(), invites_.end(), text_field(body, "code"));
    if (invite == invites_.end()) return fail(404, "no such invite");
    if (text_field(body, "name").empty()) return fail(400, "name required");
    invites_.erase(invite);
    return open_request(body);
  }
  // A technician's own link: anyone who has it may ask for help.
  if (path.starts_with("link/") || path.starts_with("ask/")) {
    const std::string link = path.substr(path.find('/') + 1);
    if (link != kMyLink) return fail(404, "no such link");
    if (method == "GET" && path.starts_with("link/")) return {200, Json{{"technician", technician_name(kMe)}}};
    if (method != "POST" || !path.starts_with("ask/")) return fail(404, "not found");
    if (text_field(body, "name").empty()) return fail(400, "name required");
    return open_request(body);
  }
  if (path == "session" || path.starts_with("session/")) {
    for (auto& [id, r] : requests_)
      if (!bearer.empty() && r.customer_token == bearer) return customer_call(r, method, path, body);
    return fail(401, "no such session");
  }
  if (bearer.empty() || bearer != technician_token) return fail(401, "not a technician");
  return technician_call(method, path, scope, body);
}

DeskReply SupportDesk::open_request(const Json& body) {
  Request r;
  r.id = "r" + std::to_string(next_++);
  r.customer = text_field(body, "name");
  r.problem = text_field(body, "problem");
  r.customer_token = "sct_" + base::to_hex(base::random_array<16>());
  event(r, "asked", r.customer, r.problem);
  Json out = Json::object();
  out["token"] = r.customer_token;
  out["request"] = customer_view(r);
  requests_[r.id] = std::move(r);
  return {200, out};
}

DeskReply SupportDesk::customer_call(Request& r, const std::string& method, const std::string& path,
                                     const Json& body) {
  if (method == "GET" && path == "session") return {200, customer_view(r)};
  if (method != "POST") return fail(404, "not found");
  const std::string& who = r.customer;
  if (path == "session/accept" || path == "session/decline") {
    if (r.status != "claimed") return fail(409, "no session is offered");
    const bool accept = path == "session/accept";
    r.status = accept ? "active" : "declined";
    event(r, accept ? "accepted" : "declined", who);
  } else if (path == "session/end") {
    if (r.status == "ended") return fail(409, "already ended");
    r.status = "ended";
    event(r, "ended", who);
  } else if (path == "session/rate") {
    if (r.status != "ended") return fail(409, "rate after the end");
    const Json* rating = body.is_object() && body.contains("rating") ? &body["rating"] : nullptr;
    if (rating == nullptr || !rating->is_number_integer() || rating->get<int>() < 1 || rating->get<int>() > 5)
      return fail(400, "rating from 1 to 5");
    r.rating = rating->get<int>();
    event(r, "rated", who, std::to_string(r.rating));
  } else {
    return fail(404, "not found");
  }
  return {200, customer_view(r)};
}

DeskReply SupportDesk::technician_call(const std::string& method, const std::string& path, const std::string& scope,
                                       const Json& body) {
  const std::string me = technician_name(kMe);
  if (method == "GET" && path == "me") return {200, Json{{"id", kMe}, {"name", me}}};
  if (method == "GET" && path == "technicians") {
    Json list = Json::array();
    for (const auto& [id, name] : kTechnicians) list.push_back(Json{{"id", id}, {"name", name}});
    return {200, Json{{"technicians", list}}};
  }
  if (method == "GET" && path == "stats") {
    int waiting = 0, open = 0, ended = 0;
    for (const auto& [id, r] : requests_) (r.status == "waiting" ? waiting : r.status == "ended" ? ended : open)++;
    return {200, Json{{"waiting", waiting}, {"open", open}, {"ended", ended}}};
  }
  if (method == "GET" && path == "queue") {
    Json list = Json::array();
    for (const auto& [id, r] : requests_) {
      const bool mine = r.technician == kMe;
      if ((scope == "mine" && !mine) || (scope == "open" && r.status == "ended")) continue;
      list.push_back(summary(r));
    }
    return {200, Json{{"requests", list}}};
  }
  if (method == "POST" && path == "invites") {
    const std::string code = std::to_string(100000 + base::random_below(900000));
    invites_.push_back(code);
    return {200, Json{{"code", code}}};
  }
  if (!path.starts_with("requests/")) return fail(404, "not found");
  const std::string rest = path.substr(9);
  const std::string id = rest.substr(0, rest.find('/'));
  const std::string action = rest.size() > id.size() ? rest.substr(id.size() + 1) : std::string();
  auto it = requests_.find(id);
  if (it == requests_.end()) return fail(404, "no such request");
  Request& r = it->second;
  if (method == "GET" && action.empty()) return {200, summary(r)};
  if (method == "GET" && action == "events") return {200, Json{{"events", r.events}}};
  if (method != "POST") return fail(404, "not found");
  if (r.status == "ended" && action != "notes") return fail(409, "the request has ended");
  if (action == "claim") {
    if (r.status != "waiting") return fail(409, "already claimed");
    r.status = "claimed";
    r.technician = kMe;
    event(r, "claimed", me);
  } else if (action == "notes") {
    const std::string text = text_field(body, "text");
    if (text.empty()) return fail(400, "note text required");
    r.notes.push_back(Json{{"by", me}, {"text", text}});
    event(r, "note", me, text);
  } else if (action == "transfer") {
    const std::string to = text_field(body, "technician");
    if (technician_name(to).empty()) return fail(404, "no such technician");
    if (r.status == "waiting") return fail(409, "claim it first");
    r.technician = to;
    event(r, "transferred", me, technician_name(to));
  } else if (action == "end") {
    r.status = "ended";
    event(r, "ended", me);
  } else {
    return fail(404, "not found");
  }
  return {200, summary(r)};
}

}  // namespace tr::test
