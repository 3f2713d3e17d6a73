/*
 * Reads and writes the unattended access settings as JSON and decides whether a moment falls
 * inside a schedule. Parsing has two stages: base::parse_json yields a tree, then read_config and
 * its helpers copy the values into structs, leaving absent optional fields at their initial
 * values. A wrong value travels up as a Fault with its path, and only then does Locator walk the
 * text again to find the line and column. The file text and the JSON reply both come from to_json,
 * and a process-wide mutex covers the disk part of a write.
 */
#include "tr/host_service/unattended_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include "tr/base/file.hpp"
#include "tr/base/json.hpp"

namespace tr::host_service {
namespace {

using base::Err;
using base::Json;
using base::Result;

// A fault in the file's content, with the path of the value it concerns
// ("schedules[0].days"); turned into a ConfigError with the value's position.
struct Fault {
  std::string text;
  // Empty for the root value, which Locator then reports at the first non-blank character.
  std::string path;
};

// Walks the (already valid) JSON text along `path` and returns the 1-based
// line and column of the deepest value found on the way.
class Locator {
 public:
  explicit Locator(std::string_view s) : s_(s) {}

  std::pair<std::size_t, std::size_t> locate(std::string_view path) {
    ws();
    auto found = here();
    std::size_t at = 0;
    while (at < path.size()) {
      bool matched = false;
      if (path[at] == '[') {
        const auto close = path.find(']', at);
        // Paths are built from fixed keys and the counter in read_list, not from names in the
        // file, so the brackets hold a plain number.
        const std::size_t index = std::stoul(std::string(path.substr(at + 1, close - at - 1)));
        at = close + 1;
        if (peek() != '[') break;
        ++i_;
        for (std::size_t k = 0;; ++k) {
          ws();
          // peek gives 0 at the end of the text, so the loop also ends when the index is not
          // there.
          if (peek() == ']' || peek() == 0) break;
          if (k == index) {
            matched = true;
            break;
          }
          skip_value();
          ws();
          if (peek() == ',') ++i_;
        }
      } else {
        // The first key of a path has no dot in front of it; later keys do.
        if (path[at] == '.') ++at;
        const auto end = path.find_first_of(".[", at);
        const auto key = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? path.size() : end;
        if (peek() != '{') break;
        ++i_;
        for (;;) {
          ws();
          if (peek() != '"') break;
          const auto k = raw_string();
          ws();
          if (peek() == ':') ++i_;
          ws();
          if (k == key) {
            matched = true;
            break;
          }
          skip_value();
          ws();
          if (peek() == ',') ++i_;
        }
      }
      if (!matched) break;
      found = here();
    }
    return found;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  // Columns count bytes, not characters, so a two-byte UTF-8 letter earlier in the line moves the
  // column by two.
  std::pair<std::size_t, std::size_t> here() const { return {line_, i_ - line_start_ + 1}; }
  // Line counting happens only here. That is enough because valid JSON has raw newlines between
  // tokens but not inside strings.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      if (s_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }
  // Expects i_ on the opening quote and leaves it after the closing one. Escapes stay as written
  // in the result, and a backslash skips two bytes so that an escaped quote does not end the
  // string. The std::min covers a skip that runs past the end.
  std::string_view raw_string() {
    const std::size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    const auto out = s_.substr(start, std::min(i_, s_.size()) - start);
    ++i_;
    return out;
  }
  // Steps over one value without recursion. depth counts the open brackets: for [1,{"a":2}] it
  // goes 1, 2, 1, 0 and the loop ends. A string or number leaves it at 0 and ends after one round.
  void skip_value() {
    int depth = 0;
    do {
      ws();
      const char c = peek();
      if (c == '\0') return;
      if (c == '"') {
        raw_string();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++i_;
      } else if (c == ',' || c == ':') {
        ++i_;
      } else {
        while (i_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
      }
    } while (depth > 0);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Words the value that was found, for use in error messages. The parser stores whole numbers from
// zero up as unsigned, so the signed case is met for negative ones.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + base::dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads the fields of one record, naming the record and the field's path in
// every error.
class Fields {
 public:
  Fields(const Json& object, std::string record, std::string path)
      : object_(object), record_(std::move(record)), path_(std::move(path)) {}

  // A null pointer means the key is absent. A JSON null is present, so it goes on to the type
  // check and fails there. Keys that no reader asks for are not reported, so unknown fields are
  // ignored.
  const Json* find(std::string_view key) const {
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  // Names a field for a message by its full path and its record, for example prompt.timeoutS in
  // struct PromptRules.
  std::string where(std::string_view key) const {
    return "`" + (path_.empty() ? std::string(key) : path_ + "." + std::string(key)) + "` in " + record_;
  }
  std::string child_path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  Fault type_error(std::string_view key, const Json& v, std::string_view expected) const {
    return Fault{"invalid type: " + describe(v) + ", expected " + std::string(expected) + " at " + where(key),
                 child_path(key)};
  }
  Fault missing(std::string_view key) const {
    return Fault{"missing field `" + std::string(key) + "` at " + where(key), child_path(key)};
  }

  // Reads `key` into `out` when present; `required` makes absence an error.
  Result<void, Fault> boolean(std::string_view key, bool& out, bool required = false) const {
    const Json* v = find(key);
    // An optional field that is absent leaves out untouched, so the value the struct started with
    // stays in force.
    if (v == nullptr) return required ? Result<void, Fault>(Err{missing(key)}) : base::ok_result;
    if (!v->is_boolean()) return Err{type_error(key, *v, "a boolean")};
    out = v->get<bool>();
    return base::ok_result;
  }

  Result<void, Fault> text(std::string_view key, std::string& out, bool required = false) const {
    const Json* v = find(key);
    if (v == nullptr) return required ? Result<void, Fault>(Err{missing(key)}) : base::ok_result;
    if (!v->is_string()) return Err{type_error(key, *v, "a string")};
    out = v->get<std::string>();
    return base::ok_result;
  }

  // The limit comes from U, while type_name serves only the message. With U as std::uint8_t, 255
  // is accepted and 256 is refused as an invalid value.
  template <class U>
  Result<void, Fault> unsigned_int(std::string_view key, U& out, std::string_view type_name,
                                   bool required = false) const {
    const Json* v = find(key);
    if (v == nullptr) return required ? Result<void, Fault>(Err{missing(key)}) : base::ok_result;
    const std::string expected =
        std::string(type_name) + " (0 to " + std::to_string(std::numeric_limits<U>::max()) + ")";
    if (v->is_number_unsigned()) {
      const std::uint64_t n = v->get<std::uint64_t>();
      if (n > std::numeric_limits<U>::max())
        return Err{
            Fault{"invalid value: integer `" + std::to_string(n) + "`, expected " + expected + " at " + where(key),
                  child_path(key)}};
      out = static_cast<U>(n);
      return base::ok_result;
    }
    // Reached for negative numbers: the type fits but the value does not, so the message says
    // invalid value. A number such as 1.0 is floating point and falls through to the type error.
    if (v->is_number_integer())
      return Err{
          Fault{"invalid value: " + describe(*v) + ", expected " + expected + " at " + where(key), child_path(key)}};
    return Err{type_error(key, *v, expected)};
  }

  const std::string& record() const { return record_; }

 private:
  // Held by reference, so the JSON value must outlive this object; the readers below use Fields
  // only as a local variable.
  const Json& object_;
  std::string record_;
  std::string path_;
};

Fault not_a_record(const Json& v, std::string_view record, std::string_view path) {
  return Fault{"invalid type: " + describe(v) + ", expected " + std::string(record) +
                   (path.empty() ? std::string() : " at `" + std::string(path) + "`"),
               std::string(path)};
}

// Leaves the enclosing function with the Fault when expr fails. Since Err is returned rather than
// the inner result, it works in functions with different Result types. The do-while form makes the
// expansion a single statement.
#define TR_TRY(expr)                             \
  do {                                           \
    auto tr_try_r = (expr);                      \
    if (!tr_try_r) return Err{tr_try_r.error()}; \
  } while (0)

// Every field of a list record is required, and one faulty entry fails the whole parse; entries
// are not skipped.
Result<TrustedDevice, Fault> read_trusted(const Json& v, const std::string& path) {
  if (!v.is_object()) return Err{not_a_record(v, "struct TrustedDevice", path)};
  Fields f(v, "struct TrustedDevice", path);
  TrustedDevice d;
  TR_TRY(f.text("deviceId", d.device_id, true));
  TR_TRY(f.text("name", d.name, true));
  TR_TRY(f.unsigned_int("addedMs", d.added_ms, "u64", true));
  TR_TRY(f.boolean("autoAccept", d.auto_accept, true));
  return d;
}

// The order of start and end is not checked, because schedule_contains gives a meaning to each
// order.
Result<Schedule, Fault> read_schedule(const Json& v, const std::string& path) {
  if (!v.is_object()) return Err{not_a_record(v, "struct Schedule", path)};
  Fields f(v, "struct Schedule", path);
  Schedule s;
  TR_TRY(f.unsigned_int("days", s.days, "u8", true));
  TR_TRY(f.unsigned_int("startMin", s.start_min, "u16", true));
  TR_TRY(f.unsigned_int("endMin", s.end_min, "u16", true));
  return s;
}

Result<Approver, Fault> read_approver(const Json& v, const std::string& path) {
  if (!v.is_object()) return Err{not_a_record(v, "struct Approver", path)};
  Fields f(v, "struct Approver", path);
  Approver a;
  TR_TRY(f.text("deviceId", a.device_id, true));
  TR_TRY(f.text("name", a.name, true));
  TR_TRY(f.text("publicKeyHex", a.public_key_hex, true));
  return a;
}

Result<std::string, Fault> read_blocked(const Json& v, const std::string& path) {
  if (!v.is_string())
    return Err{Fault{
        "invalid type: " + describe(v) + ", expected a string at `" + path + "` in struct UnattendedConfig", path}};
  return v.get<std::string>();
}

// Reads the list under `key` with `read_one` for every element.
template <class T, class F>
Result<void, Fault> read_list(const Fields& f, std::string_view key, std::vector<T>& out, F read_one) {
  const Json* v = f.find(key);
  if (v == nullptr) return base::ok_result;
  if (!v->is_array()) return Err{f.type_error(key, *v, "a sequence")};
  // A list that is present replaces what out held, so an empty array clears it while an absent key
  // keeps it.
  out.clear();
  std::size_t i = 0;
  for (const Json& e : *v) {
    // The counter gives each element its own path: the second entry of trusted becomes trusted[1],
    // which Locator can follow.
    auto r = read_one(e, f.child_path(key) + "[" + std::to_string(i++) + "]");
    if (!r) return Err{r.error()};
    out.push_back(std::move(*r));
  }
  return base::ok_result;
}

Result<void, Fault> read_prompt(const Fields& top, PromptRules& p) {
  const Json* v = top.find("prompt");
  if (v == nullptr) return base::ok_result;
  if (!v->is_object()) return Err{not_a_record(*v, "struct PromptRules", "prompt")};
  Fields f(*v, "struct PromptRules", "prompt");
  // Unlike the list records, these fields are optional, so a partial prompt object changes only
  // what it names.
  TR_TRY(f.boolean("autoAcceptTrusted", p.auto_accept_trusted));
  TR_TRY(f.boolean("denyUnknown", p.deny_unknown));
  TR_TRY(f.unsigned_int("timeoutS", p.timeout_s, "u32"));
  if (const Json* t = f.find("onTimeout")) {
    if (!t->is_string()) return Err{f.type_error("onTimeout", *t, "`deny` or `accept`")};
    const auto s = t->get<std::string>();
    if (s == "deny") {
      p.on_timeout = OnTimeout::Deny;
    } else if (s == "accept") {
      p.on_timeout = OnTimeout::Accept;
    } else {
      return Err{Fault{"unknown variant `" + s + "`, expected `deny` or `accept` at " + f.where("onTimeout"),
                       f.child_path("onTimeout")}};
    }
  }
  return base::ok_result;
}

Result<void, Fault> read_idle(const Fields& top, IdleRules& idle) {
  const Json* v = top.find("idle");
  if (v == nullptr) return base::ok_result;
  if (!v->is_object()) return Err{not_a_record(*v, "struct IdleRules", "idle")};
  Fields f(*v, "struct IdleRules", "idle");
  TR_TRY(f.unsigned_int("lockAfterMin", idle.lock_after_min, "u32"));
  TR_TRY(f.unsigned_int("disconnectAfterMin", idle.disconnect_after_min, "u32"));
  TR_TRY(f.boolean("lockOnDisconnect", idle.lock_on_disconnect));
  return base::ok_result;
}

// Writes every setting, including those still at their defaults. The key names must stay the same
// as in the read functions, or a saved value would be ignored or refused at the next load.
Json to_json(const UnattendedConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["startAtBoot"] = c.start_at_boot;
  // Anything other than PasswordOnly is written as passwordAndPhone, so a new mode needs a change
  // both here and in read_config.
  j["approval"] = c.approval == ApprovalMode::PasswordOnly ? "passwordOnly" : "passwordAndPhone";
  j["trustedOnly"] = c.trusted_only;
  j["trusted"] = Json::array();
  for (const auto& t : c.trusted) {
    Json e = Json::object();
    e["deviceId"] = t.device_id;
    e["name"] = t.name;
    e["addedMs"] = t.added_ms;
    e["autoAccept"] = t.auto_accept;
    j["trusted"].push_back(std::move(e));
  }
  j["blocked"] = Json::array();
  for (const auto& b : c.blocked) j["blocked"].push_back(b);
  j["schedules"] = Json::array();
  for (const auto& s : c.schedules) {
    Json e = Json::object();
    e["days"] = s.days;
    e["startMin"] = s.start_min;
    e["endMin"] = s.end_min;
    j["schedules"].push_back(std::move(e));
  }
  Json p = Json::object();
  p["autoAcceptTrusted"] = c.prompt.auto_accept_trusted;
  p["denyUnknown"] = c.prompt.deny_unknown;
  p["timeoutS"] = c.prompt.timeout_s;
  p["onTimeout"] = c.prompt.on_timeout == OnTimeout::Deny ? "deny" : "accept";
  j["prompt"] = std::move(p);
  Json idle = Json::object();
  idle["lockAfterMin"] = c.idle.lock_after_min;
  idle["disconnectAfterMin"] = c.idle.disconnect_after_min;
  idle["lockOnDisconnect"] = c.idle.lock_on_disconnect;
  j["idle"] = std::move(idle);
  j["approvers"] = Json::array();
  for (const auto& a : c.approvers) {
    Json e = Json::object();
    e["deviceId"] = a.device_id;
    e["name"] = a.name;
    e["publicKeyHex"] = a.public_key_hex;
    j["approvers"].push_back(std::move(e));
  }
  return j;
}

// Writers of one process take turns; the unique temporary keeps writers of
// other processes apart too.
std::mutex g_write_mutex;

// Declared ahead because parse_unattended_config_text calls it before its definition. Both unnamed
// blocks belong to the same namespace, so this is one function.
Result<UnattendedConfig, Fault> read_config(const Json& root);

}  // namespace

Result<UnattendedConfig, ConfigError> parse_unattended_config_text(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) {
    std::string e = parsed.error().text;
    constexpr std::string_view kDup = "duplicate key ";
    // Uses the word field, like the other messages here: "duplicate key x" becomes "duplicate
    // field x". Searching with rfind from position 0 tests the start of the string only.
    if (e.rfind(kDup, 0) == 0) e = "duplicate field " + e.substr(kDup.size());
    return Err{ConfigError{std::move(e)}};
  }
  auto content = read_config(*parsed);
  if (!content) {
    // The position is worked out only for a failure. The text has already parsed as JSON, which
    // Locator depends on.
    const auto [line, column] = Locator(text).locate(content.error().path);
    return Err{
        ConfigError{content.error().text + " at line " + std::to_string(line) + " column " + std::to_string(column)}};
  }
  return std::move(*content);
}

namespace {

Result<UnattendedConfig, Fault> read_config(const Json& root) {
  if (!root.is_object()) return Err{not_a_record(root, "struct UnattendedConfig", "")};
  Fields f(root, "struct UnattendedConfig", "");
  UnattendedConfig c;
  TR_TRY(f.boolean("enabled", c.enabled));
  TR_TRY(f.boolean("startAtBoot", c.start_at_boot));
  if (const Json* a = f.find("approval")) {
    if (!a->is_string()) return Err{f.type_error("approval", *a, "`passwordOnly` or `passwordAndPhone`")};
    const auto s = a->get<std::string>();
    if (s == "passwordOnly") {
      c.approval = ApprovalMode::PasswordOnly;
    } else if (s == "passwordAndPhone") {
      c.approval = ApprovalMode::PasswordAndPhone;
    } else {
      return Err{
          Fault{"unknown variant `" + s + "`, expected `passwordOnly` or `passwordAndPhone` at " + f.where("approval"),
                "approval"}};
    }
  }
  // The first fault ends the read, so a file with several mistakes reports them one at a time, in
  // the order of these calls rather than their order in the file.
  TR_TRY(f.boolean("trustedOnly", c.trusted_only));
  TR_TRY(read_list(f, "trusted", c.trusted, read_trusted));
  TR_TRY(read_list(f, "blocked", c.blocked, read_blocked));
  TR_TRY(read_list(f, "schedules", c.schedules, read_schedule));
  TR_TRY(read_prompt(f, c.prompt));
  TR_TRY(read_idle(f, c.idle));
  TR_TRY(read_list(f, "approvers", c.approvers, read_approver));
  return c;
}

}  // namespace

Result<UnattendedConfig, ConfigError> parse_unattended_config(const std::filesystem::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) {
    // With no file yet, the defaults apply. Other read errors are passed on, so an unreadable file
    // is not mistaken for a fresh setup.
    if (bytes.error().err == ENOENT) return UnattendedConfig{};
    return Err{ConfigError{bytes.error().text}};
  }
  return parse_unattended_config_text(*bytes);
}

base::Json unattended_config_to_json(const UnattendedConfig& config) { return to_json(config); }

std::string unattended_config_json(const UnattendedConfig& config) {
  // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead. Other
  // non-ASCII text stays unescaped, and the indent is two spaces.
  return to_json(config).dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<void, ConfigError> write_unattended_config(const std::filesystem::path& path, const UnattendedConfig& config) {
  // The text is built before the lock is taken, so the mutex is held only for the disk work.
  const std::string text = unattended_config_json(config);
  std::lock_guard lock(g_write_mutex);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Err{ConfigError{"cannot create " + path.parent_path().string() + ": " + ec.message()}};
  }
  // Mode 0600 lets only the owner read and write the settings.
  auto w = base::write_file_atomic(path, text, 0600);
  if (!w) return Err{ConfigError{w.error().text}};
  return base::ok_result;
}

// Bit n of days marks weekday n as a day on which a window starts. The start minute is inside the
// window and the end minute is not. A window that starts later than it ends runs past midnight,
// and its tail belongs to the day before. With days = 1, start 1320 and end 360, weekday 0 at
// minute 1380 is inside, and so is weekday 1 at minute 300, but weekday 1 at minute 360 is
// outside.
bool schedule_contains(const Schedule& s, std::uint16_t minute, std::uint8_t weekday) {
  const bool today = (s.days >> (weekday % 7)) & 1u;
  // Adding 6 steps back one day modulo 7 without going negative: weekday 0 gives bit 6.
  const bool yesterday = (s.days >> ((weekday + 6) % 7)) & 1u;
  // Equal times mean the whole marked day, not an empty window.
  if (s.start_min == s.end_min) return today;
  if (s.start_min < s.end_min) return today && s.start_min <= minute && minute < s.end_min;
  return (today && minute >= s.start_min) || (yesterday && minute < s.end_min);
}

}  // namespace tr::host_service
