/*
 * Keeps the device's identity, one-time code, settings and recent sessions in one JSON file per
 * data folder. Opening reads or creates that file and rotates an expired code; a change takes the
 * lock file, takes in what is on disk, edits it in memory and replaces the whole file. Waiting for
 * the lock is limited and work goes on without it, so the lock alone does not guarantee that one
 * process writes at a time. The encoder and the decoder share their key names and must change
 * together.
 */
#include "tr/engine/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "tr/base/enum_names.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/file.hpp"
#include "tr/base/log.hpp"
#include "tr/base/text.hpp"
#include "tr/base/random.hpp"
#include "tr/base/unique_fd.hpp"
#include "tr/base/utf8.hpp"

namespace tr::engine {
namespace {

using base::Err;
using base::Json;
using base::JsonError;
using base::Result;

// Exactly 32 symbols, so five random bits pick one. I, O, 0 and 1 are left out because they are
// easily confused.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::uint64_t kDeviceIdSpan = 900'000'000;
constexpr std::uint64_t kDeviceIdFloor = 100'000'000;
constexpr std::size_t kHostNameBuffer = 256;
constexpr std::string_view kLocalSuffix = ".local";
constexpr std::string_view kFallbackDeviceName = "This computer";
constexpr int kStoreIndent = 2;

using session::kCodecNames;
using session::kOsNames;
using session::kQualityNames;
constexpr std::array<std::string_view, 3> kThemeNames = {"system", "light", "dark"};

using base::name_of;
using base::parse_name;

template <class E, std::size_t N>
Result<E, JsonError> read_enum(const Json& object, std::string_view key, const std::array<std::string_view, N>& names) {
  auto text = base::read_string(object, key);
  if (!text) return Err{text.error()};
  if (auto v = parse_name<E>(names, *text)) return *v;
  std::string expected;
  // For the three themes this builds "`system`, `light` or `dark`": the comma goes before the
  // second name and "or" before the last.
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += i + 1 == N ? " or " : ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  return Err{JsonError{"unknown variant `" + *text + "` in field `" + std::string(key) + "`, expected " + expected}};
}

// The pointer returned points into `object`, which must outlive it.
Result<const Json*, JsonError> read_object(const Json& object, std::string_view key) {
  auto f = base::field(object, key);
  if (!f) return Err{f.error()};
  if (!(*f)->is_object()) return Err{JsonError{"field `" + std::string(key) + "` must be an object"}};
  return *f;
}

// Fills `out` from `r`, or remembers the first error.
template <class T, class R>
bool take(R r, T& out, std::optional<JsonError>& err) {
  if (!r) {
    err = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

Result<Settings, JsonError> decode_settings(const Json& j) {
  Settings s;
  std::optional<JsonError> err;
  const Json* ua = nullptr;
  // The && chain stops at the first failure, so `ua` is set before it is dereferenced, and the
  // error kept is that of the first bad field in this order.
  if (take(read_enum<session::Quality>(j, "quality", session::kQualityNames), s.quality, err) &&
      take(read_enum<session::CodecPreference>(j, "codec", session::kCodecNames), s.codec, err) &&
      take(read_object(j, "unattendedAccess"), ua, err) &&
      take(base::read_bool(*ua, "enabled"), s.unattended_access.enabled, err) &&
      take(base::read_bool(*ua, "passwordSet"), s.unattended_access.password_set, err) &&
      take(base::read_bool(j, "twoFactorEnabled"), s.two_factor_enabled, err) &&
      take(read_enum<Theme>(j, "theme", kThemeNames), s.theme, err))
    return s;
  // Reached only after a take() has failed, so `err` holds a value.
  return Err{*err};
}

Result<RecentConnection, JsonError> decode_recent(const Json& j) {
  if (!j.is_object()) return Err{JsonError{"an entry of `recent` must be an object"}};
  RecentConnection r;
  std::optional<JsonError> err;
  if (take(base::read_string(j, "deviceId"), r.device_id, err) && take(base::read_string(j, "name"), r.name, err) &&
      take(read_enum<session::DeviceOs>(j, "os", session::kOsNames), r.os, err) &&
      take(base::read_u64(j, "connectedAt"), r.connected_at, err) &&
      take(base::read_u64(j, "durationSec"), r.duration_sec, err))
    return r;
  return Err{*err};
}

std::uint64_t expiry_of(std::uint64_t issued_at) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The comparison comes before the addition so that the sum cannot wrap: an issue time within one
  // lifetime of the maximum expires at the maximum instead of at a small number long past.
  return issued_at > kMax - kCodeLifetimeMs ? kMax : issued_at + kCodeLifetimeMs;
}

// The expiry moment itself counts as expired: a code issued at 1000 is good up to 1000 +
// kCodeLifetimeMs - 1.
bool code_expired(std::uint64_t issued_at, std::uint64_t now_ms) { return now_ms >= expiry_of(issued_at); }

}  // namespace

std::string_view to_string(Theme v) { return name_of(kThemeNames, v); }
std::optional<Theme> parse_theme(std::string_view s) { return parse_name<Theme>(kThemeNames, s); }

std::uint64_t wall_ms() {
  std::int64_t now = base::unix_ms();
  // A clock set before 1970 reads as 0; a plain cast would turn the negative value into a huge
  // time and expire codes at once.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// The remainder is 0 to 899999999, so the id runs from 100000000 to 999999999: nine digits, with
// no leading zero to lose when it is read as a number.
std::string new_device_id() { return std::to_string(base::random_u64() % kDeviceIdSpan + kDeviceIdFloor); }

std::string new_one_time_code() {
  auto bytes = base::random_array<6>();
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 3) code.push_back('-');
    // The mask keeps the index within 0 to 31: byte 0x47 gives 7, which is H. As 256 is a multiple
    // of 32, no symbol is favoured. The result has the shape ABC-DEF.
    code.push_back(kCodeAlphabet[bytes[i] & 0x1F]);
  }
  return code;
}

std::string device_name_from_host_bytes(std::optional<std::string_view> raw) {
  std::string name;
  if (raw) {
    auto end = raw->find('\0');
    // Without a terminating NUL the name may have been cut short, so it is dropped and the
    // fallback name is used.
    if (end != std::string_view::npos) name = base::utf8_lossy(raw->substr(0, end));
  }
  // A loop, as the suffix can be repeated: "studio.local.local" becomes "studio". A bare ".local"
  // shrinks to nothing and ends as the fallback name.
  while (name.size() >= kLocalSuffix.size() &&
         std::string_view(name).substr(name.size() - kLocalSuffix.size()) == kLocalSuffix)
    name.resize(name.size() - kLocalSuffix.size());
  return name.empty() ? std::string(kFallbackDeviceName) : name;
}

std::string default_device_name() {
  std::array<char, kHostNameBuffer> buf{};
  if (::gethostname(buf.data(), buf.size()) != 0) return device_name_from_host_bytes(std::nullopt);
  // The whole buffer is passed, not a C string, so that the callee can see whether a NUL is there
  // and never reads past the end.
  return device_name_from_host_bytes(std::string_view(buf.data(), buf.size()));
}

StoreData new_store_data(std::uint64_t now_ms) {
  StoreData d;
  d.device_id = new_device_id();
  d.device_name = default_device_name();
  d.one_time_code = new_one_time_code();
  d.code_issued_at = now_ms;
  return d;
}

Json settings_to_json(const Settings& s) {
  Json ua = Json::object();
  ua["enabled"] = s.unattended_access.enabled;
  ua["passwordSet"] = s.unattended_access.password_set;
  Json j = Json::object();
  j["quality"] = std::string(to_string(s.quality));
  j["codec"] = std::string(to_string(s.codec));
  j["unattendedAccess"] = std::move(ua);
  j["twoFactorEnabled"] = s.two_factor_enabled;
  j["theme"] = std::string(to_string(s.theme));
  return j;
}

Json recent_to_json(const RecentConnection& r) {
  Json j = Json::object();
  j["deviceId"] = r.device_id;
  j["name"] = r.name;
  j["os"] = std::string(to_string(r.os));
  j["connectedAt"] = r.connected_at;
  j["durationSec"] = r.duration_sec;
  return j;
}

// Unlike the stored form, this one carries the operating system and the expiry time, which are
// worked out from the running program and the issue time and not saved.
Json identity_to_json(const Identity& id) {
  Json j = Json::object();
  j["deviceId"] = id.device_id;
  j["deviceName"] = id.device_name;
  j["os"] = std::string(to_string(id.os));
  j["oneTimeCode"] = id.one_time_code;
  j["codeIssuedAt"] = id.code_issued_at;
  j["codeExpiresAt"] = id.code_expires_at;
  return j;
}

std::string encode_store(const StoreData& data) {
  Json recent = Json::array();
  for (const auto& r : data.recent) recent.push_back(recent_to_json(r));
  Json j = Json::object();
  j["deviceId"] = data.device_id;
  j["deviceName"] = data.device_name;
  j["oneTimeCode"] = data.one_time_code;
  j["codeIssuedAt"] = data.code_issued_at;
  j["settings"] = settings_to_json(data.settings);
  j["recent"] = std::move(recent);
  // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
  // character; the strict default would throw in the middle of a save.
  return j.dump(kStoreIndent, ' ', false, Json::error_handler_t::replace);
}

// Every field is required, and one bad entry in `recent` rejects the whole text. Keys not asked
// for here are not kept in StoreData, so the next save drops them.
Result<StoreData, JsonError> decode_store(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return Err{parsed.error()};
  const Json& j = *parsed;
  if (!j.is_object()) return Err{JsonError{"the store must be a JSON object"}};
  StoreData d;
  std::optional<JsonError> err;
  // Both point into `parsed`, which lives until the function returns.
  const Json* settings = nullptr;
  const Json* recent = nullptr;
  if (!(take(base::read_string(j, "deviceId"), d.device_id, err) &&
        take(base::read_string(j, "deviceName"), d.device_name, err) &&
        take(base::read_string(j, "oneTimeCode"), d.one_time_code, err) &&
        take(base::read_u64(j, "codeIssuedAt"), d.code_issued_at, err) &&
        take(read_object(j, "settings"), settings, err) && take(base::field(j, "recent"), recent, err)))
    return Err{*err};
  auto s = decode_settings(*settings);
  if (!s) return Err{s.error()};
  d.settings = *s;
  if (!recent->is_array()) return Err{JsonError{"field `recent` must be an array"}};
  for (const auto& entry : *recent) {
    auto r = decode_recent(entry);
    if (!r) return Err{r.error()};
    d.recent.push_back(std::move(*r));
  }
  return d;
}

base::Result<void, StoreError> save_store(const EngineStore& store) {
  const auto parent = store.path.parent_path();
  if (!parent.empty()) {
    // The data folder also holds the device key: owner-only, ancestors included.
    auto made = base::create_private_directories(parent);
    if (!made)
      return Err{StoreError{StoreError::Kind::CreateFolder,
                            "Could not create " + parent.string() + ": " + std::strerror(made.error().err)}};
  }
  auto written = base::write_file_atomic(store.path, encode_store(store.data), 0600);
  if (!written) {
    const auto& e = written.error();
    // An error number of 0 means that no system call error is known, so the error's own text is
    // shown.
    std::string why = e.err != 0 ? std::strerror(e.err) : e.text;
    return Err{
        StoreError{StoreError::Kind::Save, "Could not save engine state to " + store.path.string() + ": " + why}};
  }
  return base::ok_result;
}

// Changes memory only; the new code reaches the disk when the caller saves the store.
void store_rotate_code(EngineStore& store, std::uint64_t now_ms) {
  store.data.one_time_code = new_one_time_code();
  store.data.code_issued_at = now_ms;
}

void store_rotate_code(EngineStore& store) { store_rotate_code(store, wall_ms()); }

namespace {

// The lock files this process waited for in vain, by path: their holder
// keeps them (stopped, say), and a change does not wait for it again until
// it has been had once more.
std::mutex g_unheld_mutex;
std::set<std::string> g_unheld;

}  // namespace

// Construction does not report failure: if the folder cannot be made, lock_ stays empty, and if
// the wait runs out, the lock is simply not held. Callers go on in either case.
StoreFileLock::StoreFileLock(const std::filesystem::path& data_dir) {
  if (auto made = base::create_private_directories(data_dir); !made) return;
  const std::string path = (data_dir / kStoreLockFileName).string();
  bool waited_before = false;
  {
    std::lock_guard lock(g_unheld_mutex);
    waited_before = g_unheld.count(path) != 0;
  }
  // The wait happens with g_unheld_mutex released, so a slow lock does not stall threads working
  // on other stores. A path that already timed out gets a single try without waiting.
  lock_.emplace(path, base::FileLock::Open::CreateIfMissing,
                waited_before ? std::chrono::milliseconds(0) : kStoreLockWait);
  std::lock_guard lock(g_unheld_mutex);
  if (lock_->held()) {
    // Having had the lock once restores the full wait for the next time.
    g_unheld.erase(path);
  } else if (!waited_before) {
    // Only the try that really waited records the path and logs, so a lock that stays taken does
    // not fill the log on each change.
    g_unheld.insert(path);
    base::diag("the engine store's lock " + path + " was not had; going on without it");
  }
}

// Only a corrupt file is an error here. If the store cannot be written, it is still returned for
// use in memory, with the reason in `unsaved`.
base::Result<LoadedStore, StoreError> open_store(const std::filesystem::path& data_dir, std::uint64_t now_ms) {
  LoadedStore out{EngineStore{data_dir / kStoreFileName, {}}, std::nullopt};
  EngineStore& store = out.store;
  // The store holds the live one-time code: a file others can read is taken
  // back before anything else, also when it turns out to be corrupt.
  if (auto restricted = base::restrict_to_owner(store.path); restricted.ok() && *restricted)
    base::diag(base::fill("the engine store {} was readable by other users; restricted it to its owner (0600)",
                          store.path.string()));
  // Held until return, so that reading, rotating an expired code and saving are one step for other
  // processes that take the lock.
  const StoreFileLock lock(data_dir);
  auto bytes = base::read_file(store.path);
  bool made_new = false;
  if (!bytes && bytes.error().err == ENOENT) {
    // Made only while still missing: a process that does not take the lock
    // (or could not have it) may be making one at this moment, and then its
    // store is this one's too.
    store.data = new_store_data(now_ms);
    made_new = true;
    auto made = base::create_file_atomic(store.path, encode_store(store.data), 0600);
    // This call created the file with exactly this data, so there is nothing left to save.
    if (made && *made) return out;
    if (made) {
      bytes = base::read_file(store.path);
      // Another process made the file first, so its contents win. If they cannot be read, made_new
      // stays true and the data made above is kept for the save below.
      made_new = !bytes;
    }
    // Not made: the save below says why.
  }
  if (bytes) {
    auto decoded = decode_store(*bytes);
    if (!decoded)
      return Err{StoreError{StoreError::Kind::Corrupt, "The local engine store at " + store.path.string() +
                                                           " is corrupt (" + decoded.error().text +
                                                           "). Delete it to start fresh."}};
    store.data = std::move(*decoded);
    // Rotated after decoding, so only the code and its issue time change; the save below makes the
    // new code last.
    if (code_expired(store.data.code_issued_at, now_ms)) store_rotate_code(store, now_ms);
  } else if (!made_new) {
    // Unreadable for another reason (a folder in its place, no permission):
    // a new store, written over it where that can be done.
    store.data = new_store_data(now_ms);
  }
  if (auto saved = save_store(store); !saved) out.unsaved = saved.error();
  return out;
}

base::Result<LoadedStore, StoreError> open_store(const std::filesystem::path& data_dir) {
  return open_store(data_dir, wall_ms());
}

std::filesystem::path store_folder(const EngineStore& store) {
  // A bare file name has an empty parent; "." gives the lock file a real folder to sit in.
  return store.path.parent_path().empty() ? std::filesystem::path(".") : store.path.parent_path();
}

// The data is replaced only after the whole file has decoded, so a false return leaves the store
// in memory as it was.
bool take_in_saved(EngineStore& store) {
  auto bytes = base::read_file(store.path);
  if (!bytes) return false;
  auto decoded = decode_store(*bytes);
  if (!decoded) return false;
  store.data = std::move(*decoded);
  return true;
}

base::Result<void, StoreError> change_store(EngineStore& store, const std::function<bool(StoreData&)>& change) {
  const StoreFileLock lock(store_folder(store));
  return change_store(store, lock, change);
}

// The lock parameter is unnamed because it is not looked at: it makes the caller show that it has
// tried for the lock, and lets it do several steps under one. Taking the lock again in here would
// make such a caller compete with itself.
base::Result<void, StoreError> change_store(EngineStore& store, const StoreFileLock&,
                                            const std::function<bool(StoreData&)>& change) {
  // What another process has saved since is the store this change applies
  // to; a file that cannot be read or is no store leaves the one in memory.
  (void)take_in_saved(store);
  // False from `change` skips the save, but what was taken in from disk stays in memory. When the
  // save fails, the change likewise stays in memory although the file lacks it.
  if (!change(store.data)) return base::ok_result;
  return save_store(store);
}

// Stricter than open_store: a store that could not be saved is an error here.
base::Result<EngineStore, StoreError> load_store(const std::filesystem::path& data_dir, std::uint64_t now_ms) {
  auto opened = open_store(data_dir, now_ms);
  if (!opened) return Err{std::move(opened).error()};
  if (opened->unsaved) return Err{*opened->unsaved};
  return std::move(opened->store);
}

base::Result<EngineStore, StoreError> load_store(const std::filesystem::path& data_dir) {
  return load_store(data_dir, wall_ms());
}

void add_recent_connection(StoreData& data, RecentConnection entry) {
  // Every ended session is kept, a device met again included: the list is
  // the record of sessions; the page groups it by device where it wants one
  // line each.
  data.recent.insert(data.recent.begin(), std::move(entry));
  // New entries go in at the front, so cutting the end drops the oldest.
  if (data.recent.size() > kMaxRecentConnections) data.recent.resize(kMaxRecentConnections);
}

Identity identity_from_store(const StoreData& data) {
  return Identity{data.device_id,     data.device_name,    session::kThisDeviceOs,
                  data.one_time_code, data.code_issued_at, expiry_of(data.code_issued_at)};
}

}  // namespace tr::engine
