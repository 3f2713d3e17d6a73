/*
 * Answers help desk calls from two in-memory lists, the unused invites and the requests. A call
 * enters through handle, which parses the body, takes the mutex and picks the caller's side:
 * opening a request needs no bearer, a customer's token selects one request, and a technician's
 * token leads to the desk-wide calls and from there to a single request. The private methods rely
 * on handle holding the mutex and do not lock it themselves. Changes to a request go through
 * event, so its history grows along with its status, and the reply is a view built after the
 * change.
 */
#include "tr/test/support_desk.hpp"

#include <algorithm>
#include <cstdlib>

#include "tr/base/clock.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"

namespace tr::test {
namespace {

using base::Json;

struct Technician {
  const char* id;
  const char* name;
  const char* link;
};
// The ids are repeated as literals in handle, which turns a bearer into "t1" or "t2". The "me"
// call dereferences the lookup of that id unchecked, so both entries have to stay.
constexpr Technician kTechnicians[] = {{"t1", "Alex Rivera", "alex-rivera"}, {"t2", "Sam Okafor", "sam-okafor"}};

const Technician* technician(const std::string& id) {
  for (const auto& t : kTechnicians)
    if (id == t.id) return &t;
  return nullptr;
}

const Technician* technician_by_link(const std::string& link) {
  for (const auto& t : kTechnicians)
    if (link == t.link) return &t;
  return nullptr;
}

std::string technician_name(const std::string& id) {
  const Technician* t = technician(id);
  return t == nullptr ? std::string() : t->name;
}

std::string query_value(const std::map<std::string, std::string>& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// "declined" does not count as closed: such a request keeps its technician, who can still release,
// transfer or end it.
bool is_closed(const std::string& status) { return status == "ended" || status == "cancelled"; }

Json name_or_null(const std::string& technician_id) {
  return technician_id.empty() ? Json(nullptr) : Json(technician_name(technician_id));
}

}  // namespace

// Replaces any earlier token. While it is empty, no bearer can act as "t2".
void SupportDesk::add_technician_token(std::string token) {
  std::lock_guard lock(mutex_);
  second_token_ = std::move(token);
}

// Sequence numbers are shared by all requests, so within one request they rise but may skip. If r1
// is asked (1), r2 is asked (2) and r1 is claimed (3), r1 holds 1 and 3, and a reader who passes
// after=1 gets 3.
void SupportDesk::event(Request& r, const std::string& kind, const std::string& by, const std::string& text) {
  Json e = Json::object();
  e["seq"] = next_event_++;
  e["at"] = base::unix_ms();
  e["kind"] = kind;
  e["by"] = by;
  if (!text.empty()) e["text"] = text;
  r.events.push_back(std::move(e));
}

// Extends the customer's view, so a field added there reaches both sides. What is added here, the
// notes above all, stays hidden from the customer.
Json SupportDesk::technician_view(const Request& r) const {
  Json j = customer_view(r);
  j["customer"] = r.customer;
  j["technicianId"] = r.technician.empty() ? Json(nullptr) : Json(r.technician);
  j["createdAt"] = r.created_at;
  j["notes"] = r.notes;
  return j;
}

Json SupportDesk::customer_view(const Request& r) const {
  Json j = Json::object();
  j["id"] = r.id;
  j["status"] = r.status;
  j["problem"] = r.problem;
  j["technician"] = name_or_null(r.technician);
  // A rating of 0 means not rated yet, which is why it goes out as null.
  j["rating"] = r.rating > 0 ? Json(r.rating) : Json(nullptr);
  j["elevation"] = r.elevation.empty() ? Json(nullptr) : Json{{"state", r.elevation}, {"reason", r.elevation_reason}};
  j["summary"] = r.summary.empty() ? Json(nullptr) : Json(r.summary);
  return j;
}

DeskReply SupportDesk::handle(const std::string& method, const std::string& path,
                              const std::map<std::string, std::string>& query, const std::string& bearer,
                              const std::string& fleet_token, const std::string& raw_body) {
  Json body = Json::object();
  // An empty body counts as {}, so calls such as claim need none. JSON that is not an object also
  // passes here; text_field then reads its fields as "".
  if (method == "POST" && !raw_body.empty()) {
    auto parsed = base::parse_json(raw_body);
    if (!parsed) return fail(400, "body is not JSON");
    body = std::move(*parsed);
  }
  // Held until the reply is built, which keeps the references into requests_ that are passed on
  // below valid.
  std::lock_guard lock(mutex_);
  if (method == "POST" && path == "redeem") {
    auto invite = std::find_if(invites_.begin(), invites_.end(),
                               [&](const Invite& i) { return i.code == text_field(body, "code"); });
    if (invite == invites_.end()) return fail(404, "no such invite");
    if (text_field(body, "name").empty()) return fail(400, "name required");
    // The code is used up only once the name has been checked, so a customer who left the name out
    // can try again with the same code.
    invites_.erase(invite);
    return open_request(body);
  }
  // A technician's own link: anyone who has it may ask for help.
  if (path.starts_with("link/") || path.starts_with("ask/")) {
    // Takes what follows the first slash: "ask/alex-rivera" gives "alex-rivera". The link only has
    // to exist; the new request still waits for either technician to claim it.
    const Technician* t = technician_by_link(path.substr(path.find('/') + 1));
    if (t == nullptr) return fail(404, "no such link");
    if (method == "GET" && path.starts_with("link/")) return {200, Json{{"technician", t->name}}};
    if (method != "POST" || !path.starts_with("ask/")) return fail(404, "not found");
    if (text_field(body, "name").empty()) return fail(400, "name required");
    return open_request(body);
  }
  if (path == "session" || path.starts_with("session/")) {
    for (auto& r : requests_)
      if (!bearer.empty() && r.customer_token == bearer) return customer_call(r, method, path, body);
    return fail(401, "no such session");
  }
  std::string me;
  // The checks for an empty bearer matter: second_token_ starts out empty, and without them a call
  // with no bearer would match it and pass as "t2".
  if (!bearer.empty() && bearer == fleet_token)
    me = "t1";
  else if (!bearer.empty() && bearer == second_token_)
    me = "t2";
  else
    return fail(401, "not a technician");
  return technician_call(me, method, path, query, body);
}

DeskReply SupportDesk::open_request(const Json& body) {
  Request r;
  // Requests are never removed, so the count plus one is a new id: with two stored, the next is
  // "r3".
  r.id = "r" + std::to_string(requests_.size() + 1);
  r.customer = text_field(body, "name");
  r.problem = text_field(body, "problem");
  r.customer_token = "sct_" + base::to_hex(base::random_array<16>());
  r.created_at = base::unix_ms();
  event(r, "asked", r.customer, r.problem);
  Json out = Json::object();
  out["token"] = r.customer_token;
  // The reply is built before the request is moved into the list, as r must not be read after
  // that. The push may also move the stored requests, so no reference to one may be held across
  // this call.
  out["request"] = customer_view(r);
  requests_.push_back(std::move(r));
  return {200, out};
}

DeskReply SupportDesk::customer_call(Request& r, const std::string& method, const std::string& path, const Json& body) {
  if (method == "GET" && path == "session") return {200, customer_view(r)};
  if (method != "POST") return fail(404, "not found");
  const std::string& who = r.customer;
  if (path == "session/accept" || path == "session/decline") {
    if (r.status != "claimed") return fail(409, "no session is offered");
    const bool accept = path == "session/accept";
    // Declining does not put the request back in the queue. It has to be released before anyone
    // can claim it again.
    r.status = accept ? "active" : "declined";
    event(r, accept ? "accepted" : "declined", who);
  } else if (path == "session/elevation") {
    if (r.elevation != "asked" || r.status != "active") return fail(409, "no administrator rights were asked for");
    // A body that is not an object yields end(), the same as a missing field, so one test refuses
    // both.
    auto allow = body.is_object() ? body.find("allow") : body.end();
    if (allow == body.end() || !allow->is_boolean()) return fail(400, "allow must be true or false");
    r.elevation = allow->get<bool>() ? "granted" : "denied";
    event(r, allow->get<bool>() ? "elevation-granted" : "elevation-denied", who);
  } else if (path == "session/end") {
    if (is_closed(r.status)) return fail(409, "the request is already closed");
    // Nobody has helped yet: the customer withdraws the request.
    const bool withdrawn = r.status == "waiting";
    // A withdrawn request ends up "cancelled" and so can never be rated, as rating requires
    // "ended".
    r.status = withdrawn ? "cancelled" : "ended";
    event(r, withdrawn ? "cancelled" : "ended", who);
  } else if (path == "session/rate") {
    if (r.status != "ended") return fail(409, "rate after the end");
    if (r.rating > 0) return fail(409, "already rated");
    // The key is checked first because the body is const, and a const lookup cannot add a missing
    // one. The type check then refuses 4.5 and "4" alike.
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

DeskReply SupportDesk::technician_call(const std::string& me, const std::string& method, const std::string& path,
                                       const std::map<std::string, std::string>& query, const Json& body) {
  if (method == "GET" && path == "me") {
    const Technician* t = technician(me);
    return {200, Json{{"id", t->id}, {"name", t->name}, {"link", t->link}}};
  }
  if (method == "GET" && path == "technicians") {
    Json list = Json::array();
    for (const auto& t : kTechnicians) {
      // Waiting requests have an empty technician and count for nobody; claimed, active and
      // declined ones count for their holder.
      const auto open = std::count_if(requests_.begin(), requests_.end(),
                                      [&](const Request& r) { return r.technician == t.id && !is_closed(r.status); });
      list.push_back(Json{{"id", t.id}, {"name", t.name}, {"link", t.link}, {"open", open}});
    }
    return {200, Json{{"technicians", list}}};
  }
  if (method == "GET" && path == "stats") {
    int waiting = 0, in_progress = 0, ended = 0, cancelled = 0, rated = 0, stars = 0;
    for (const auto& r : requests_) {
      if (r.status == "waiting")
        ++waiting;
      else if (r.status == "ended")
        ++ended;
      else if (r.status == "cancelled")
        ++cancelled;
      else
        ++in_progress;
      if (r.rating > 0) ++rated, stars += r.rating;
    }
    // The cast keeps the fraction: ratings 5 and 4 give 9 / 2 = 4.5, not 4. With nothing rated the
    // average is null, which also avoids dividing by zero.
    Json average = rated == 0 ? Json(nullptr) : Json(static_cast<double>(stars) / rated);
    return {200, Json{{"waiting", waiting},
                      {"inProgress", in_progress},
                      {"ended", ended},
                      {"cancelled", cancelled},
                      {"rated", rated},
                      {"averageRating", average}}};
  }
  if (method == "GET" && path == "queue") {
    const std::string scope = query_value(query, "scope");
    if (scope != "open" && scope != "mine" && scope != "all") return fail(400, "scope must be open, mine or all");
    // A missing or non-numeric limit parses as 0 and is raised to 1, so such a call returns at
    // most one request; 500 is cut to 200.
    const long limit = std::clamp(std::strtol(query_value(query, "limit").c_str(), nullptr, 10), 1L, 200L);
    Json list = Json::array();
    // Newest first, so the limit keeps the latest.
    for (auto it = requests_.rbegin(); it != requests_.rend() && static_cast<long>(list.size()) < limit; ++it) {
      // Skipped requests do not use up the limit. "mine" includes closed requests, since ending
      // one leaves its technician in place.
      if (scope == "mine" && it->technician != me) continue;
      if (scope == "open" && is_closed(it->status)) continue;
      list.push_back(technician_view(*it));
    }
    return {200, Json{{"requests", list}}};
  }
  if (path == "invites") {
    if (method == "POST") {
      // The offset keeps the code at six digits: a draw of 42 gives "100042".
      const std::string code = std::to_string(100000 + base::random_below(900000));
      invites_.push_back({code, me, base::unix_ms()});
      return {200, Json{{"code", code}}};
    }
    Json list = Json::array();
    for (const auto& i : invites_)
      if (i.technician == me) list.push_back(Json{{"code", i.code}, {"createdAt", i.created_at}});
    return {200, Json{{"invites", list}}};
  }
  if (!path.starts_with("requests/")) return fail(404, "not found");
  // 9 is the length of "requests/". From "requests/r3/notes" come the id "r3" and the action
  // "notes"; "requests/r3" has no further slash, so the whole rest is the id and the action is
  // empty.
  const std::string rest = path.substr(9);
  const std::string id = rest.substr(0, rest.find('/'));
  const std::string action = rest.size() > id.size() ? rest.substr(id.size() + 1) : std::string();
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == id; });
  if (it == requests_.end()) return fail(404, "no such request");
  return request_call(me, *it, method, action, query, body);
}

DeskReply SupportDesk::request_call(const std::string& me, Request& r, const std::string& method,
                                    const std::string& action, const std::map<std::string, std::string>& query,
                                    const Json& body) {
  const std::string my_name = technician_name(me);
  if (method == "GET") {
    if (action.empty()) return {200, technician_view(r)};
    if (action == "notes") return {200, Json{{"notes", r.notes}}};
    if (action != "events") return fail(404, "not found");
    // Without the parameter this is 0, and as numbering starts at 1 the full history is returned.
    const long after = std::strtol(query_value(query, "after").c_str(), nullptr, 10);
    Json list = Json::array();
    for (const auto& e : r.events)
      if (e["seq"].get<long>() > after) list.push_back(e);
    return {200, Json{{"events", list}}};
  }
  if (method != "POST") return fail(404, "not found");
  // Handled ahead of the ownership and closed checks, so either technician may add a note at any
  // stage, even after the end.
  if (action == "notes") {
    const std::string text = text_field(body, "text");
    if (text.empty()) return fail(400, "note text required");
    r.notes.push_back(Json{{"by", my_name}, {"text", text}, {"at", base::unix_ms()}});
    event(r, "note", my_name, text);
    return {200, technician_view(r)};
  }
  const bool mine = r.technician == me;
  // Also ahead of the closed check, so the request's technician can write or replace the summary
  // after the end. Each version leaves its own event.
  if (action == "summary") {
    const std::string text = text_field(body, "text");
    if (text.empty()) return fail(400, "summary text required");
    if (!mine) return fail(403, "the request is not yours");
    r.summary = text;
    event(r, "summary", my_name, text);
    return {200, technician_view(r)};
  }
  if (is_closed(r.status)) return fail(409, "the request is closed");
  if (action == "claim") {
    // Declined requests are refused here too, as only "waiting" may be claimed.
    if (r.status != "waiting") return fail(409, "already claimed");
    r.status = "claimed";
    r.technician = me;
    event(r, "claimed", my_name);
    return {200, technician_view(r)};
  }
  if (action == "cancel") {
    // Anyone may clear a request nobody has taken; a taken one is its technician's.
    if (r.status != "waiting" && !mine) return fail(403, "the request is not yours");
    r.status = "cancelled";
    event(r, "cancelled", my_name);
    return {200, technician_view(r)};
  }
  // Unknown actions are turned away before the state and ownership checks, so they get 404
  // whatever the request's state, and the last branch below can only be "end".
  if (action != "release" && action != "transfer" && action != "elevation" && action != "end")
    return fail(404, "not found");
  // Comes before the ownership check because a waiting request belongs to nobody, and its caller
  // would otherwise get 403 instead of being told to claim it.
  if (r.status == "waiting") return fail(409, "claim it first");
  if (!mine) return fail(403, "the request is not yours");
  if (action == "release") {
    r.status = "waiting";
    r.technician.clear();
    // Administrator rights granted to one technician must not carry over to the next session.
    // Notes, summary and events stay.
    r.elevation.clear();
    r.elevation_reason.clear();
    event(r, "released", my_name);
  } else if (action == "transfer") {
    const std::string to = text_field(body, "technician");
    if (technician(to) == nullptr) return fail(404, "no such technician");
    if (to == me) return fail(400, "the request is already yours");
    // Only the technician changes: an active session stays active and the elevation state is kept.
    r.technician = to;
    event(r, "transferred", my_name, technician_name(to));
  } else if (action == "elevation") {
    if (r.status != "active") return fail(409, "the customer has not accepted a session");
    // Only a pending question blocks a new one. After "granted" or "denied" the technician may ask
    // again, which replaces the reason and sets the state back to "asked".
    if (r.elevation == "asked") return fail(409, "already asked");
    const std::string reason = text_field(body, "reason");
    if (reason.empty()) return fail(400, "reason required");
    r.elevation = "asked";
    r.elevation_reason = reason;
    event(r, "elevation-asked", my_name, reason);
  } else {
    r.status = "ended";
    event(r, "ended", my_name);
  }
  return {200, technician_view(r)};
}

}  // namespace tr::test
