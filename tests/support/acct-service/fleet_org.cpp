/*
 * Keeps a whole fleet organisation in memory and answers its HTTP calls. Each call enters through
 * handle(), which parses the body, takes the one mutex and passes the call on as an enrolment, a
 * device's call or a member's call. A job links the two sides: a member creates it, the device's
 * held poll picks it up, and the posted result goes through finish_job, which also raises alerts
 * from the rules. Changes are recorded in an audit log whose entries are chained by hash. The
 * private helpers take no lock themselves and rely on the caller holding the mutex.
 */
#include "tr/test/fleet_org.hpp"

#include <algorithm>
#include <charconv>

#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"

namespace tr::test {
namespace {

using base::Json;

// Must stay well below kOnlineWindow: a device is stamped as seen when its poll begins, so an idle
// device that polls again after each hold is about a second old at most and stays online.
constexpr auto kPollHold = std::chrono::milliseconds(1000);
// A device that has not polled for this long is shown offline.
constexpr auto kOnlineWindow = std::chrono::seconds(5);
constexpr std::size_t kMaxJobOutput = 64 * 1024;
constexpr std::uint64_t kMaxPushBytes = 64 * 1024 * 1024;
// The member token stands for this one person: member actions are audited under the name below,
// and the id must match the first person the constructor adds.
const std::string kMe = "u1";
const std::string kMeName = "Alex Rivera";
const std::vector<std::string> kRoles = {"owner", "admin", "member", "viewer"};

// The whole text must be a decimal number that fits 64 bits: "12" gives 12, while "", "-1", "12x"
// and an overflowing value give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Takes a JSON number or a string of digits, so 42 and "42" both give 42. Negative numbers,
// fractions, booleans and a missing key give nullopt.
std::optional<std::uint64_t> number_field(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return it->get<std::uint64_t>();
  if (it->is_string()) return number(it->get<std::string>());
  return std::nullopt;
}

// Wall-clock time, for stamps that are shown to clients and for token expiry. Poll holds and the
// online window use the steady clock instead, so a clock change does not disturb them.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "a/b/c" -> {"a", "b", "c"}.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The test is <= so that a trailing slash yields an empty last part: "a/" gives {"a", ""}. Even
  // an empty path gives one part, so callers may read the first part without a check.
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The pointer reaches into the list itself, so changes through it are kept, but it must not be
// used after the list grows.
Json* find_by_id(Json& list, const std::string& id) {
  for (Json& item : list)
    if (item["id"] == id) return &item;
  return nullptr;
}

// A missing or unreadable limit means the fallback; a limit of 0 is honoured and gives an empty
// list.
std::size_t limit_of(const std::map<std::string, std::string>& query, std::size_t fallback) {
  auto it = query.find("limit");
  if (it == query.end()) return fallback;
  return static_cast<std::size_t>(number(it->second).value_or(fallback));
}

// Field order and separators are part of the format: audit() and verify_audit() must build the
// same text, or entries already logged stop verifying. The "hash" field is left out, so this can
// run before it is set.
std::string entry_hash(const Json& e) {
  // The hash covers the entry's fields and the hash before it.
  const std::string text = e["prev"].get<std::string>() + "\n" + std::to_string(e["seq"].get<std::uint64_t>()) + "\n" +
                           std::to_string(e["ts"].get<std::int64_t>()) + "\n" + e["actor"].get<std::string>() + "\n" +
                           e["action"].get<std::string>() + "\n" + e["target"].get<std::string>();
  return base::to_hex(base::sha256(base::as_bytes(text)));
}

// Quotes a field only when it holds a comma, quote or newline, and doubles the quotes inside: say
// "hi" becomes "say ""hi""".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FleetOrg::FleetOrg() {
  const std::pair<const char*, const char*> people[] = {
      {"Alex Rivera", "owner"}, {"Sam Okafor", "admin"}, {"Kim Lindqvist", "member"}};
  // Ids run u1, u2, u3 in list order, so the owner comes first and gets the id in kMe; "me"
  // answers with people_[0].
  int n = 1;
  for (const auto& [name, role] : people) {
    Json p = Json::object();
    p["id"] = "u" + std::to_string(n++);
    p["name"] = name;
    p["role"] = role;
    people_.push_back(std::move(p));
  }
  Json group = Json::object();
  group["id"] = "g1";
  group["name"] = "Office";
  Json policy = Json::object();
  policy["approveScripts"] = false;
  policy["osUpdates"] = "manual";
  group["policy"] = std::move(policy);
  groups_.push_back(std::move(group));
  Json team = Json::object();
  team["id"] = "t1";
  team["name"] = "Help desk";
  team["members"] = Json::array({"u1", "u2"});
  teams_.push_back(std::move(team));
  // Starts the chain with entry 1. No lock is needed, as no other thread can reach the object yet.
  audit("system", "org.created", "Fernloft Labs");
}

// The flag is set under the mutex, so a poll cannot miss it between testing the flag and starting
// to wait. Held polls wake and answer with an empty object.
void FleetOrg::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
}

// Appends one link to the chain. The sequence number comes from the log's size, so entries must
// not be removed or reordered. Entry 1 has 64 zeros as "prev"; entry 2 carries the hash of entry
// 1, and so on.
void FleetOrg::audit(const std::string& actor, const std::string& action, const std::string& target) {
  Json e = Json::object();
  e["seq"] = static_cast<std::uint64_t>(audit_.size() + 1);
  e["ts"] = now_ms();
  e["actor"] = actor;
  e["action"] = action;
  e["target"] = target;
  e["prev"] = audit_.empty() ? std::string(64, '0') : audit_.back()["hash"].get<std::string>();
  // Must come after the other fields are set, since the hash is computed from them.
  e["hash"] = entry_hash(e);
  audit_.push_back(std::move(e));
}

// Walks the log from the start, rebuilding the number, previous hash and own hash each entry
// should have, and stops at the first that differs. If the target of entry 3 were altered, its
// recomputed hash would no longer match and "brokenAt" would be 3.
Json FleetOrg::verify_audit() const {
  Json out = Json::object();
  std::string prev(64, '0');
  std::uint64_t seq = 0;
  for (const Json& e : audit_) {
    ++seq;
    if (e["seq"] != seq || e["prev"] != prev || e["hash"] != entry_hash(e)) {
      out["ok"] = false;
      out["entries"] = audit_.size();
      out["brokenAt"] = seq;
      return out;
    }
    prev = e["hash"].get<std::string>();
  }
  out["ok"] = true;
  out["entries"] = audit_.size();
  out["head"] = prev;
  return out;
}

std::string FleetOrg::group_name(const std::string& id) const {
  for (const Json& g : groups_)
    if (g["id"] == id) return g["name"].get<std::string>();
  return id;
}

Json FleetOrg::device_json(const Device& d) const {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["os"] = d.os;
  j["group"] = d.group;
  // Worked out anew for each reply from the last call the device made, so nothing has to mark a
  // device offline.
  j["online"] = std::chrono::steady_clock::now() - d.seen < kOnlineWindow;
  j["osUpdate"] = d.os_update;
  return j;
}

Json FleetOrg::job_json(const Job& j) const {
  Json out = Json::object();
  out["id"] = std::to_string(j.id);
  out["device"] = j.device;
  auto d = devices_.find(j.device);
  out["deviceName"] = d == devices_.end() ? std::string() : d->second.name;
  out["name"] = j.name;
  out["script"] = j.script;
  out["status"] = j.status;
  out["output"] = j.output;
  // Null for a job that has not finished, or was cancelled or rejected, so that a stored default
  // is not taken for a real exit code.
  out["exitCode"] = j.status == "done" || j.status == "failed" ? Json(j.exit_code) : Json(nullptr);
  return out;
}

Json FleetOrg::push_json(const Push& p) const {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["dest"] = p.dest;
  j["device"] = p.device;
  j["size"] = p.size;
  j["received"] = p.bytes.size();
  // The state follows from the byte count alone, so no separate flag can drift from the data. A
  // push of size 0 is ready at once. The digest is given only for complete data and is computed
  // again for each reply.
  j["status"] = p.bytes.size() == p.size ? "ready" : "uploading";
  if (p.bytes.size() == p.size) j["sha256"] = base::to_hex(base::sha256(base::as_bytes(p.bytes)));
  return j;
}

// Membership is stored only in the device, and the list is gathered here, so moving a device means
// changing one field.
Json FleetOrg::group_json(const Json& g) const {
  Json out = g;
  Json list = Json::array();
  for (const auto& [id, d] : devices_)
    if (d.group == g["id"]) list.push_back(device_json(d));
  out["devices"] = std::move(list);
  return out;
}

// Closes a running job: stores the result, logs it, then tests the alert rules. The status must be
// set before the audit call, which builds "job.done" or "job.failed" from it.
void FleetOrg::finish_job(Job& j, int exit_code, std::string output) {
  if (output.size() > kMaxJobOutput) output.resize(kMaxJobOutput);
  j.exit_code = exit_code;
  j.output = std::move(output);
  j.status = exit_code == 0 ? "done" : "failed";
  const std::string device = devices_.count(j.device) ? devices_[j.device].name : std::to_string(j.device);
  audit(device, "job." + j.status, j.name);
  // Rules are tested independently, so one result can raise several alerts. An output match also
  // counts for a job that succeeded, and it searches only the output kept after the cut above.
  for (const Json& rule : rules_) {
    const std::string kind = rule["kind"].get<std::string>();
    const std::string pattern = rule["pattern"].get<std::string>();
    const bool met = (kind == "job-failed" && exit_code != 0) ||
                     (kind == "output-match" && !pattern.empty() && j.output.find(pattern) != std::string::npos);
    if (!met) continue;
    Json a = Json::object();
    a["id"] = "a" + std::to_string(next_++);
    a["rule"] = rule["name"];
    a["device"] = j.device;
    a["deviceName"] = device;
    a["message"] = kind == "job-failed" ? "Job \"" + j.name + "\" exited with code " + std::to_string(exit_code)
                                        : "Job \"" + j.name + "\" printed \"" + pattern + "\"";
    a["open"] = true;
    a["raisedAt"] = now_ms();
    // Logged before the alert is moved into the list, because its id is read here.
    audit("system", "alert.raised", a["id"].get<std::string>());
    alerts_.push_back(std::move(a));
  }
}

FleetReply FleetOrg::handle(const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& query, const std::string& bearer,
                            const std::string& member_token, const std::string& raw) {
  Json body = Json::object();
  // Only POST bodies are parsed as JSON; a PUT carries raw file bytes, which reach member_call
  // through `raw`. Parsing happens before the lock, so it does not hold up other calls.
  if (method == "POST" && !raw.empty()) {
    auto parsed = base::parse_json(raw);
    if (!parsed) return fail(400, "body is not JSON");
    body = std::move(*parsed);
  }
  // A unique_lock and not a lock_guard, because a held poll must release the mutex while it waits;
  // otherwise no member could queue the job it waits for.
  std::unique_lock lock(mutex_);
  // Comes before the bearer checks: a new device has no token of its own yet and proves itself
  // with the enrolment token in the body.
  if (method == "POST" && path == "enroll") return enroll(body);
  // The bearer both admits the device and selects it. A method other than POST gets the same 401
  // as an unknown token.
  if (path.starts_with("agent/")) {
    for (auto& [id, d] : devices_)
      if (!bearer.empty() && d.token == bearer && method == "POST") return device_call(d, path, body, lock);
    return fail(401, "not an enrolled device");
  }
  if (bearer != member_token) return fail(401, "not a fleet member");
  return member_call(method, path, query, body, raw);
}

// Turns a one-time enrolment token into a device with its own lasting token. Unknown, used and
// expired enrolment tokens all get the same 403.
FleetReply FleetOrg::enroll(const Json& body) {
  Json* token = nullptr;
  for (Json& t : tokens_)
    if (t["token"] == text_field(body, "token") && !t["used"].get<bool>()) token = &t;
  if (token == nullptr || (*token)["expiresAt"].get<std::int64_t>() < now_ms())
    return fail(403, "enrolment token is not valid");
  // Checked before the token is marked used, so a request without a name does not spend it.
  const std::string name = text_field(body, "name");
  if (name.empty()) return fail(400, "a device needs a name");
  (*token)["used"] = true;
  Device d;
  // Gives a nine-digit id, from 100,000,000 to 999,999,999, and draws again if it is taken.
  do d.id = 100'000'000 + base::random_u64() % 900'000'000;
  while (devices_.count(d.id) != 0);
  d.name = name;
  d.os = text_field(body, "os").empty() ? "linux" : text_field(body, "os");
  d.group = (*token)["group"].get<std::string>();
  d.token = "fdt_" + base::to_hex(base::random_array<16>());
  d.seen = std::chrono::steady_clock::now();
  devices_[d.id] = d;
  audit(name, "device.enrolled", group_name(d.group));
  Json out = Json::object();
  out["device_id"] = d.id;
  out["device_token"] = d.token;
  return {200, out};
}

// Serves a device that handle() has already matched by its token. Any call it makes, not only a
// poll, refreshes the time it was last seen.
FleetReply FleetOrg::device_call(Device& d, const std::string& path, const Json& body,
                                 std::unique_lock<std::mutex>& lock) {
  d.seen = std::chrono::steady_clock::now();
  const std::uint64_t id = d.id;
  if (path == "agent/poll") {
    const auto until = std::chrono::steady_clock::now() + kPollHold;
    for (;;) {
      // The scan starts over after each wake, since other calls may have changed the jobs while
      // the mutex was released. The map is ordered by id and ids grow, so the oldest queued job
      // goes first.
      for (auto& [jid, j] : jobs_) {
        if (j.device != id || j.status != "queued") continue;
        // Set under the same lock as the scan, so a second poll cannot be handed the same job.
        j.status = "running";
        Json job = Json::object();
        job["id"] = std::to_string(jid);
        job["script"] = j.script;
        Json out = Json::object();
        out["job"] = std::move(job);
        return {200, out};
      }
      // The end time is fixed before the loop, so wake-ups meant for other devices do not lengthen
      // the hold. A job queued just as the time runs out is found by the next poll, which scans
      // before it waits.
      if (stopping_ || cv_.wait_until(lock, until) == std::cv_status::timeout) return {200, Json::object()};
    }
  }
  const auto parts = split(path);
  // "agent/jobs/17/result" splits into four parts, with the job id in the third.
  if (parts.size() == 4 && parts[1] == "jobs" && parts[3] == "result") {
    auto jid = number(parts[2]);
    auto it = jid ? jobs_.find(*jid) : jobs_.end();
    // Another device's job is answered just like a missing one.
    if (it == jobs_.end() || it->second.device != id) return fail(404, "no such job");
    // A result is taken once: a repeat finds the job done or failed and gets 409, so its alerts
    // are not raised twice.
    if (it->second.status != "running") return fail(409, "job is not running");
    // A missing or non-integer exit code becomes -1, which finish_job records as a failure.
    auto code = body.is_object() && body.contains("exitCode") && body["exitCode"].is_number_integer()
                    ? body["exitCode"].get<int>()
                    : -1;
    finish_job(it->second, code, text_field(body, "output"));
    return {200, Json::object()};
  }
  return fail(404, "no such path");
}

// Tries the routes in turn, and the first that fits answers. Exact paths are compared whole; paths
// holding an id are matched by their parts, as in "jobs/17/cancel". Each change is audited before
// its reply is built.
FleetReply FleetOrg::member_call(const std::string& method, const std::string& path,
                                 const std::map<std::string, std::string>& query, const Json& body,
                                 const std::string& raw) {
  const auto p = split(path);
  const bool get = method == "GET";
  const bool post = method == "POST";
  Json out = Json::object();
  auto list_of = [&](const char* key, const Json& list) {
    out[key] = list;
    return FleetReply{200, out};
  };

  if (get && path == "me") {
    out = people_[0];
    out["org"] = Json::object({{"id", "o1"}, {"name", "Fernloft Labs"}});
    return {200, out};
  }
  if (get && path == "people") return list_of("people", people_);
  if (post && p.size() == 3 && p[0] == "people" && p[2] == "role") {
    Json* person = find_by_id(people_, p[1]);
    if (person == nullptr) return fail(404, "no such person");
    const std::string role = text_field(body, "role");
    if (std::find(kRoles.begin(), kRoles.end(), role) == kRoles.end()) return fail(400, "unknown role");
    // The acting person must stay owner, so the organisation cannot lose its owner through this
    // call.
    if (p[1] == kMe && role != "owner") return fail(403, "the organisation needs its owner");
    (*person)["role"] = role;
    audit(kMeName, "person.role", (*person)["name"].get<std::string>() + " -> " + role);
    return {200, *person};
  }
  if (get && path == "groups") {
    Json list = Json::array();
    for (const Json& g : groups_) list.push_back(group_json(g));
    return list_of("groups", list);
  }
  if (post && path == "groups") {
    const std::string name = text_field(body, "name");
    if (name.empty()) return fail(400, "a group needs a name");
    Json g = Json::object();
    // One counter numbers groups, teams, enrolment tokens, jobs, pushes, alerts and rules, so the
    // numbers within one kind can have gaps; the letter in front tells the kinds apart.
    g["id"] = "g" + std::to_string(next_++);
    g["name"] = name;
    g["policy"] = Json::object({{"approveScripts", false}, {"osUpdates", "manual"}});
    groups_.push_back(g);
    audit(kMeName, "group.created", name);
    return {200, group_json(g)};
  }
  if (post && p.size() == 3 && p[0] == "groups" && p[2] == "policy") {
    Json* g = find_by_id(groups_, p[1]);
    if (g == nullptr) return fail(404, "no such group");
    // A missing key reads as null, so absent and wrongly typed values fail the same test. The
    // stored policy is rebuilt from the two known keys, which drops anything else that was sent.
    const Json policy = body.is_object() ? body.value("policy", Json()) : Json();
    if (!policy.is_object() || !policy.value("approveScripts", Json()).is_boolean() ||
        !policy.value("osUpdates", Json()).is_string())
      return fail(400, "a policy needs approveScripts and osUpdates");
    (*g)["policy"] = Json::object({{"approveScripts", policy["approveScripts"]}, {"osUpdates", policy["osUpdates"]}});
    audit(kMeName, "group.policy", (*g)["name"].get<std::string>());
    return {200, group_json(*g)};
  }
  if (get && path == "teams") return list_of("teams", teams_);
  if (post && path == "teams") {
    const std::string name = text_field(body, "name");
    if (name.empty()) return fail(400, "a team needs a name");
    Json t = Json::object({{"id", "t" + std::to_string(next_++)}, {"name", name}, {"members", Json::array({kMe})}});
    teams_.push_back(t);
    audit(kMeName, "team.created", name);
    return {200, t};
  }
  if (post && p.size() == 3 && p[0] == "devices") {
    auto id = number(p[1]);
    auto it = id ? devices_.find(*id) : devices_.end();
    if (it == devices_.end()) return fail(404, "no such device");
    Device& d = it->second;
    if (p[2] == "move") {
      const std::string group = text_field(body, "group");
      if (find_by_id(groups_, group) == nullptr) return fail(404, "no such group");
      d.group = group;
      audit(kMeName, "device.moved", d.name + " -> " + group_name(group));
      return {200, device_json(d)};
    }
    if (p[2] == "os-update") {
      d.os_update = "scheduled";
      audit(kMeName, "device.os-update", d.name);
      return {200, device_json(d)};
    }
  }
  if (get && path == "enroll-tokens") return list_of("tokens", tokens_);
  if (post && path == "enroll-tokens") {
    const std::string group = text_field(body, "group");
    if (find_by_id(groups_, group) == nullptr) return fail(404, "no such group");
    // A missing or unreadable value means 24 hours; others are pulled into 1 to 720, so 0 becomes
    // 1 and 1000 becomes 720. The bound also keeps the multiplication below from overflowing: 24
    // hours is 86,400,000 ms.
    const std::uint64_t hours = std::clamp<std::uint64_t>(number_field(body, "hours").value_or(24), 1, 720);
    Json t = Json::object();
    t["id"] = "e" + std::to_string(next_++);
    t["token"] = "fet_" + base::to_hex(base::random_array<10>());
    t["group"] = group;
    t["expiresAt"] = now_ms() + static_cast<std::int64_t>(hours) * 3'600'000;
    t["used"] = false;
    tokens_.push_back(t);
    audit(kMeName, "enroll-token.created", group_name(group));
    return {200, t};
  }
  if (get && path == "jobs") {
    Json list = Json::array();
    const std::size_t limit = limit_of(query, 100);
    // Walks backwards through ids that only grow, so the newest jobs come first and the limit
    // drops the oldest.
    for (auto it = jobs_.rbegin(); it != jobs_.rend() && list.size() < limit; ++it)
      list.push_back(job_json(it->second));
    return list_of("jobs", list);
  }
  if (post && path == "jobs") {
    auto device = number_field(body, "device");
    auto d = device ? devices_.find(*device) : devices_.end();
    if (d == devices_.end()) return fail(404, "no such device");
    const std::string script = text_field(body, "script");
    if (script.empty()) return fail(400, "a job needs a script");
    Job j;
    j.id = next_++;
    j.device = *device;
    j.script = script;
    j.name = text_field(body, "name").empty() ? "Script" : text_field(body, "name");
    bool approve = false;
    // The policy is read once, when the job is created. Changing it later, or moving the device,
    // leaves the job's status as it is.
    for (const Json& g : groups_)
      if (g["id"] == d->second.group) approve = g["policy"]["approveScripts"].get<bool>();
    // The poll scan looks only for "queued", so a job in "approval" stays out of the device's
    // reach until it is decided.
    j.status = approve ? "approval" : "queued";
    jobs_[j.id] = j;
    audit(kMeName, "job.created", j.name + " on " + d->second.name);
    // All waiters share one condition variable, so every held poll must wake; waking just one
    // might pick a poll of another device.
    cv_.notify_all();
    return {200, job_json(j)};
  }
  if (post && p.size() == 3 && p[0] == "jobs") {
    auto id = number(p[1]);
    auto it = id ? jobs_.find(*id) : jobs_.end();
    if (it == jobs_.end()) return fail(404, "no such job");
    Job& j = it->second;
    if (p[2] == "cancel") {
      // Once a poll has taken the job the script may be running, and there is no way here to call
      // it back.
      if (j.status != "queued" && j.status != "approval") return fail(409, "the job has already started");
      j.status = "cancelled";
      audit(kMeName, "job.cancelled", j.name);
      return {200, job_json(j)};
    }
    if (p[2] == "decide") {
      if (j.status != "approval") return fail(409, "the job is not waiting for approval");
      if (!body.is_object() || !body.value("approve", Json()).is_boolean())
        return fail(400, "approve must be true or false");
      j.status = body["approve"].get<bool>() ? "queued" : "rejected";
      audit(kMeName, j.status == "queued" ? "job.approved" : "job.rejected", j.name);
      // Approval makes the job visible to polls, so they need the same wake-up as for a new job.
      cv_.notify_all();
      return {200, job_json(j)};
    }
  }
  if (post && path == "ai/script") {
    const std::string prompt = text_field(body, "prompt");
    if (prompt.empty()) return fail(400, "describe what the script should do");
    // A small stand-in for the model: a few known tasks, else a safe echo.
    std::string script = "echo 'No script for this yet'";
    // The first word found decides: a prompt with both "disk" and "name" gets the disk script. The
    // match is case-sensitive.
    if (prompt.find("disk") != std::string::npos)
      script = "df -h /";
    else if (prompt.find("uptime") != std::string::npos)
      script = "uptime";
    else if (prompt.find("name") != std::string::npos)
      script = "uname -n";
    out["script"] = "#!/bin/sh\n# " + prompt + "\n" + script + "\n";
    out["explanation"] = "Runs \"" + script + "\" and prints what it says.";
    return {200, out};
  }
  if (get && path == "pushes") {
    Json list = Json::array();
    const std::size_t limit = limit_of(query, 50);
    for (auto it = pushes_.rbegin(); it != pushes_.rend() && list.size() < limit; ++it) list.push_back(push_json(*it));
    return list_of("pushes", list);
  }
  if (post && path == "pushes") {
    auto device = number_field(body, "device");
    if (!device || devices_.count(*device) == 0) return fail(404, "no such device");
    auto size = number_field(body, "size");
    const std::string name = text_field(body, "name");
    if (!size || *size > kMaxPushBytes || name.empty()) return fail(400, "a push needs a name and a size");
    Push push;
    push.id = "p" + std::to_string(next_++);
    // Uploads are addressed by this id and not by the push id. push_json leaves it out, so the
    // reply to this call is the one place that shows it.
    push.blob = "b" + base::to_hex(base::random_array<8>());
    push.name = name;
    push.dest = text_field(body, "dest");
    push.device = *device;
    push.size = *size;
    pushes_.push_back(push);
    audit(kMeName, "push.created", name);
    out["push"] = push_json(push);
    out["blob"] = Json::object({{"id", push.blob}});
    return {200, out};
  }
  if (method == "PUT" && p.size() == 2 && p[0] == "blobs") {
    auto push = std::find_if(pushes_.begin(), pushes_.end(), [&](const Push& x) { return x.blob == p[1]; });
    if (push == pushes_.end()) return fail(404, "no such blob");
    // The total size is repeated with each piece and must equal the size given when the push was
    // created.
    auto size = query.count("size") ? number(query.at("size")) : std::nullopt;
    auto offset = query.count("offset") ? number(query.at("offset")) : std::nullopt;
    if (!size || *size != push->size) return fail(400, "size does not match the push");
    // Pieces come in order; a repeated piece is taken again from its offset.
    if (!offset || *offset > push->bytes.size() || *offset + raw.size() > push->size)
      return fail(409, "piece out of order");
    // Cutting back to the offset makes a resend harmless. With 6 of 10 bytes held, a 6-byte piece
    // at offset 4 keeps the first 4 bytes and completes the push, while a piece at offset 7 would
    // leave a gap and has been refused above.
    push->bytes.resize(*offset);
    push->bytes += raw;
    if (push->bytes.size() == push->size) audit(kMeName, "push.uploaded", push->name);
    out["received"] = push->bytes.size();
    return {200, out};
  }
  if (get && path == "alerts") {
    Json list = Json::array();
    // Three cases: without the parameter all alerts are listed, "true" gives the open ones, and
    // any other value gives the closed ones.
    const auto open = query.count("open") ? std::optional<bool>(query.at("open") == "true") : std::nullopt;
    for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it)
      if (!open || (*it)["open"].get<bool>() == *open) list.push_back(*it);
    return list_of("alerts", list);
  }
  if (post && p.size() == 3 && p[0] == "alerts" && p[2] == "close") {
    Json* a = find_by_id(alerts_, p[1]);
    if (a == nullptr) return fail(404, "no such alert");
    // Closing an alert again still answers 200, but keeps the first closing time and adds no audit
    // entry.
    if ((*a)["open"].get<bool>()) {
      (*a)["open"] = false;
      (*a)["closedAt"] = now_ms();
      audit(kMeName, "alert.closed", p[1]);
    }
    return {200, *a};
  }
  if (get && path == "alert-rules") return list_of("rules", rules_);
  if (post && path == "alert-rules") {
    const std::string name = text_field(body, "name");
    const std::string kind = text_field(body, "kind");
    if (name.empty() || (kind != "job-failed" && kind != "output-match"))
      return fail(400, "a rule needs a name and a known kind");
    // Only output-match needs a pattern; for job-failed it may be empty, as finish_job ignores it
    // there.
    if (kind == "output-match" && text_field(body, "pattern").empty()) return fail(400, "a rule needs a pattern");
    Json r = Json::object({{"id", "r" + std::to_string(next_++)},
                           {"name", name},
                           {"kind", kind},
                           {"pattern", text_field(body, "pattern")}});
    rules_.push_back(r);
    audit(kMeName, "alert-rule.created", name);
    return {200, r};
  }
  if (get && path == "audit") {
    Json list = Json::array();
    const std::size_t limit = limit_of(query, 100);
    // Newest first, unlike the export below, which keeps the log's own order so that each "prev"
    // follows the hash it names.
    for (auto it = audit_.rbegin(); it != audit_.rend() && list.size() < limit; ++it) list.push_back(*it);
    return list_of("entries", list);
  }
  if (get && path == "audit/verify") return {200, verify_audit()};
  if (get && path == "audit/export") {
    const std::string format = query.count("format") ? query.at("format") : "json";
    if (format != "json" && format != "csv") return fail(400, "format is json or csv");
    std::string content;
    if (format == "json") {
      content = base::dump_json(audit_);
    } else {
      content = "seq,ts,actor,action,target,prev,hash\n";
      // Only actor, action and target are free text that may need quoting; the other columns are
      // numbers or hex.
      for (const Json& e : audit_)
        content += std::to_string(e["seq"].get<std::uint64_t>()) + "," + std::to_string(e["ts"].get<std::int64_t>()) +
                   "," + csv_field(e["actor"]) + "," + csv_field(e["action"]) + "," + csv_field(e["target"]) + "," +
                   e["prev"].get<std::string>() + "," + e["hash"].get<std::string>() + "\n";
    }
    out["format"] = format;
    out["filename"] = "fleet-audit." + format;
    out["entries"] = audit_.size();
    out["content"] = std::move(content);
    return {200, out};
  }
  // Also reached by a known kind of path with an unknown last part, such as "jobs/17/pause" for a
  // job that exists.
  return fail(404, "no such path");
}

}  // namespace tr::test
