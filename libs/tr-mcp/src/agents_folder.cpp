/*
 * Reads and writes the folder through which agent sessions, stop requests and registered agent
 * keys are exchanged as small files. snapshot_agents parses the session files, deletes those too
 * old, and adds recent audit rows with the result of the chain check, giving one JSON reply.
 * write_stop_request and register_agent_key go the other way: they check the name they are given
 * before making it a file name, then create private folders and files. agents_dir picks the root
 * from the environment; the functions that touch files take it as dir.
 */
#include "tr/mcp/agents_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json_record.hpp"
#include "tr/base/text.hpp"
#include "tr/mcp/audit_log.hpp"

namespace tr::mcp {
namespace {

using base::Json;

std::string errno_text(int e) { return std::system_category().message(e); }

std::filesystem::path temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

// Every missing folder owner-only; existing ones keep their mode.
base::Result<void, std::string> make_private_dirs(const std::filesystem::path& path) {
  if (auto made = base::create_private_directories(path); !made) return base::Err{errno_text(made.error().err)};
  return {};
}

base::Result<std::string, std::string> text_of(const Json& v, std::string_view key) {
  if (!v.is_string()) return base::Err{"invalid type for `" + std::string(key) + "`, expected a string"};
  return v.get<std::string>();
}

base::Result<std::uint64_t, std::string> uint_of(const Json& v, std::string_view key, std::uint64_t max) {
  // A value held as a signed integer passes if it is not negative; fractions such as 5.0 are
  // refused. The max check comes before the caller narrows, so a pid of 4294967296 is an error and
  // does not wrap to 0.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    return base::Err{"invalid value for `" + std::string(key) + "`, expected a non-negative integer"};
  }
  const std::uint64_t n = v.get<std::uint64_t>();
  if (n > max) return base::Err{"invalid value for `" + std::string(key) + "`, out of range"};
  return n;
}

bool has_json_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension, so .json is not a match; only the last dot counts,
  // so a.json.tmp is skipped too.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "json";
}

bool valid_session_id(std::string_view id) { return base::is_token_text(id, 64); }

bool valid_key_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> k{};
  return hex.size() == 64 && base::from_hex_exact(hex, k);
}

// One key can be written in either letter case; lowering it gives one file name for both lookup
// and registration.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Json session_json(const LiveSession& s, bool stale) {
  // Keys in byte order, as a generic object gives them.
  Json scope = Json::object();
  scope["control"] = s.scope.control;
  scope["files"] = s.scope.files;
  scope["run"] = s.scope.run;
  scope["view"] = s.scope.view;
  Json j = Json::object();
  j["actions"] = s.actions;
  j["agentId"] = s.agent_id;
  j["agentName"] = s.agent_name;
  j["deviceId"] = s.device_id;
  j["deviceName"] = s.device_name;
  j["lastAction"] = s.last_action;
  j["lastMs"] = s.last_ms;
  j["pid"] = s.pid;
  j["scope"] = std::move(scope);
  j["sessionId"] = s.session_id;
  j["stale"] = stale;
  j["startedMs"] = s.started_ms;
  return j;
}

}  // namespace

std::filesystem::path agents_dir() {
  if (const char* d = std::getenv("TOVAK_AGENTS_DIR")) return d;
  // A relative or empty value is skipped, so this folder does not depend on the working directory;
  // then HOME is used, and the temporary folder if HOME is unset.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    return std::filesystem::path(x) / "tovak-remote" / "agents";
  }
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home ? std::filesystem::path(home) : temp_folder();
  return base / ".local" / "share" / "tovak-remote" / "agents";
}

base::Result<LiveSession, std::string> parse_live_session(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::Err{parsed.error().text};
  const Json& v = *parsed;
  // Positions matter below: 0 to 4 are texts, 5 is the scope, 6 to 8 and 10 are numbers and 9 is
  // the last action. A key moved here must move there too.
  static constexpr std::array<std::string_view, 11> kKeys{"sessionId",  "agentId",    "agentName", "deviceId",
                                                          "deviceName", "scope",      "pid",       "startedMs",
                                                          "lastMs",     "lastAction", "actions"};
  auto record = base::JsonRecord::open(v, kKeys);
  if (!record) {
    return base::Err{std::string(record.error().kind == base::JsonRecord::ShapeError::Kind::Length
                                     ? "expected struct LiveSession with 11 elements"
                                     : "expected struct LiveSession")};
  }
  std::array<const Json*, 11> f{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto field = record->required(i);
    if (!field) return base::Err{field.error().text};
    f[i] = *field;
  }
  LiveSession s;
  std::string* texts[] = {&s.session_id, &s.agent_id, &s.agent_name, &s.device_id, &s.device_name};
  for (std::size_t i = 0; i < 5; ++i) {
    auto t = text_of(*f[i], kKeys[i]);
    if (!t) return base::Err{t.error()};
    *texts[i] = std::move(*t);
  }
  auto scope = scope_from_json(*f[5]);
  if (!scope) return base::Err{scope.error()};
  s.scope = *scope;
  auto pid = uint_of(*f[6], kKeys[6], UINT32_MAX);
  if (!pid) return base::Err{pid.error()};
  s.pid = static_cast<std::uint32_t>(*pid);
  auto started = uint_of(*f[7], kKeys[7], UINT64_MAX);
  if (!started) return base::Err{started.error()};
  s.started_ms = *started;
  auto last = uint_of(*f[8], kKeys[8], UINT64_MAX);
  if (!last) return base::Err{last.error()};
  s.last_ms = *last;
  auto action = text_of(*f[9], kKeys[9]);
  if (!action) return base::Err{action.error()};
  s.last_action = std::move(*action);
  auto actions = uint_of(*f[10], kKeys[10], UINT64_MAX);
  if (!actions) return base::Err{actions.error()};
  s.actions = *actions;
  return s;
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

base::Result<Json, std::string> snapshot_agents(const std::filesystem::path& dir, std::uint64_t now_ms,
                                                std::span<const std::uint8_t> device_key) {
  struct Listed {
    LiveSession session;
    bool stale;
  };
  std::vector<Listed> listed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir / "sessions", ec);
  // A missing or unreadable sessions folder sets ec, so the loop does not run and the list stays
  // empty. Files that fail to read or parse are passed over, so one bad file does not hide the
  // others.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto path = it->path();
    if (!has_json_extension(path.filename().string())) continue;
    auto text = base::read_file(path);
    if (!text) continue;
    auto session = parse_live_session(*text);
    if (!session) continue;
    // A session stamped later than now_ms gets age 0. Without this, last_ms 1000 and now_ms 900
    // would wrap to a huge age and the file would be removed.
    const std::uint64_t age = session->last_ms > now_ms ? 0 : now_ms - session->last_ms;
    // Past kRemoveAfterMs the file itself is deleted, so taking a snapshot also prunes the folder;
    // a failed delete is ignored and the next call tries again.
    if (age > kRemoveAfterMs) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      continue;
    }
    listed.push_back(Listed{std::move(*session), age > kStaleAfterMs});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.session.started_ms > b.session.started_ms; });

  Json reply = Json::object();
  reply["sessions"] = Json::array();
  for (const auto& l : listed) reply["sessions"].push_back(session_json(l.session, l.stale));
  reply["audit"] = Json::array();
  reply["chainError"] = nullptr;
  reply["chainEntries"] = 0;
  reply["chainVerified"] = false;

  const auto db = dir / kAuditDbFile;
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0) return reply;  // a missing log is not created
  auto store = FleetAuditStore::open(db);
  if (!store) return base::Err{store.error()};
  // The newest entries are what someone looking at the log wants to see.
  AuditQuery q;
  q.limit = kSnapshotAuditRows;
  q.newest_first = true;
  auto rows = (*store)->query(q);
  if (!rows) return base::Err{rows.error()};
  for (const auto& r : *rows) {
    Json row = Json::object();
    row["seq"] = r.seq;
    // No from_ts is set, so query starts at 0 and a negative ts cannot reach this cast.
    row["ts"] = static_cast<std::uint64_t>(r.ts);
    row["actor"] = r.actor;
    row["action"] = r.action;
    row["target"] = r.target;
    row["outcome"] = r.outcome;
    reply["audit"].push_back(std::move(row));
  }
  // The check walks the whole log, not just the rows above. A failed check is reported in
  // chainError and the sessions are still returned, whereas a failed open or query ends the
  // snapshot.
  auto verdict = verify_fleet_audit_chain(**store, device_key);
  if (!verdict) {
    reply["chainError"] = verdict.error();
  } else if (const auto* bad = std::get_if<ChainError>(&verdict->chain)) {
    reply["chainError"] = bad->to_string();
  } else {
    reply["chainEntries"] = std::get<std::uint64_t>(verdict->chain);
    reply["chainVerified"] = verdict->signed_head;
  }
  return reply;
}

base::Result<void, std::string> write_stop_request(const std::filesystem::path& dir,
                                                   const std::optional<std::string>& session_id, std::uint64_t now_ms) {
  // A request is a file named after its session, or ALL when none is given; the content is the
  // time in milliseconds.
  std::string name = "ALL";
  if (session_id) {
    if (!valid_session_id(*session_id)) return base::Err{std::string("bad session id")};
    name = *session_id;
  }
  const auto stop = dir / "stop";
  if (auto made = make_private_dirs(stop); !made) return made;
  const auto path = stop / name;
  // O_TRUNC lets a repeated request replace the old time, and O_NOFOLLOW makes the open fail if
  // the name is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Err{errno_text(errno)};
  const std::string content = std::to_string(now_ms);
  std::size_t done = 0;
  // write may take only part of the data, so done moves on by what was accepted; an interrupted
  // call is retried, and a call that writes nothing ends as EIO to avoid looping.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may change it.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Err{errno_text(e)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::Err{errno_text(errno)};
  return {};
}

// The existence of the file is the registration; its content is not read.
bool is_registered_agent_key(const std::filesystem::path& dir, std::string_view device_key_hex) {
  if (!valid_key_hex(device_key_hex)) return false;
  struct stat st {};
  return ::lstat((dir / "agent-keys" / lower(device_key_hex)).c_str(), &st) == 0;
}

base::Result<void, std::string> register_agent_key(const std::filesystem::path& dir, std::string_view device_key_hex) {
  if (!valid_key_hex(device_key_hex)) return base::Err{std::string("bad device key")};
  const auto keys = dir / "agent-keys";
  if (auto made = make_private_dirs(keys); !made) return made;
  // Neither O_EXCL nor O_TRUNC is given, so registering a key twice succeeds and leaves the file
  // as it is.
  const int fd = ::open((keys / lower(device_key_hex)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Err{errno_text(errno)};
  ::close(fd);
  return {};
}

}  // namespace tr::mcp
