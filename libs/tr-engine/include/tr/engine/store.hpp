#pragma once
// The engine store: this computer's identity and preferences in
// "engine-store.json" in the application data folder: the device ID and name,
// the current one-time code and when it was issued, the settings and the
// recent connections.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/file_lock.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/session/records.hpp"

namespace tr::engine {

inline constexpr std::string_view kStoreFileName = "engine-store.json";
// Beside it: held while a process reads or makes the store at its start.
inline constexpr std::string_view kStoreLockFileName = "engine-store.lock";
// A one-time code is valid for ten minutes from its issue time.
inline constexpr std::uint64_t kCodeLifetimeMs = 600'000;
inline constexpr std::size_t kMaxRecentConnections = 20;

// One byte in memory; the file and the user interface hold the name. The
// quality, codec and OS choices are the session's records.
enum class Theme : std::uint8_t { System = 0, Light = 1, Dark = 2 };

std::string_view to_string(Theme v);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<Theme> parse_theme(std::string_view s);

struct UnattendedAccess {
  bool enabled = false;
  bool password_set = false;
  bool operator==(const UnattendedAccess&) const = default;
};

struct Settings {
  session::Quality quality = session::Quality::Balanced;
  session::CodecPreference codec = session::CodecPreference::Auto;
  UnattendedAccess unattended_access;
  bool two_factor_enabled = false;
  Theme theme = Theme::System;
  bool operator==(const Settings&) const = default;
};

struct RecentConnection {
  std::string device_id;
  std::string name;
  session::DeviceOs os = session::DeviceOs::Macos;
  std::uint64_t connected_at = 0;  // ms since the Unix epoch
  std::uint64_t duration_sec = 0;
  bool operator==(const RecentConnection&) const = default;
};

struct StoreData {
  std::string device_id;
  std::string device_name;
  std::string one_time_code;
  std::uint64_t code_issued_at = 0;  // ms since the Unix epoch
  Settings settings;
  std::vector<RecentConnection> recent;  // newest first
  bool operator==(const StoreData&) const = default;
};

struct EngineStore {
  std::filesystem::path path;
  StoreData data;
};

// What the identity operations answer (shown to the user interface as
// deviceId, deviceName, os, oneTimeCode, codeIssuedAt, codeExpiresAt).
struct Identity {
  std::string device_id;
  std::string device_name;
  session::DeviceOs os = session::kThisDeviceOs;
  std::string one_time_code;
  std::uint64_t code_issued_at = 0;
  std::uint64_t code_expires_at = 0;
  bool operator==(const Identity&) const = default;
};

struct StoreError {
  enum class Kind { Corrupt, CreateFolder, Save };
  Kind kind = Kind::Save;
  std::string text;
  const std::string& message() const { return text; }
  const std::string& to_string() const { return text; }
};

// Wall clock in ms since the Unix epoch, 0 when the clock is before it.
std::uint64_t wall_ms();

// Nine decimal digits, 100000000..999999999, from the OS random source.
std::string new_device_id();
// Six characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" printed as XXX-XXX.
std::string new_one_time_code();
// The name a new store gets: the host name without trailing ".local"
// suffixes, or "This computer".
std::string default_device_name();
// The same rule over the raw bytes the OS returned (nullopt: the call failed).
std::string device_name_from_host_bytes(std::optional<std::string_view> raw);

// A fresh record: new device ID and code issued at `now_ms`, default settings.
StoreData new_store_data(std::uint64_t now_ms);

// File text: pretty-printed, two-space indents, no line break at the end.
std::string encode_store(const StoreData& data);
// Strict reading; the error is the JSON reader's text.
base::Result<StoreData, base::JsonError> decode_store(std::string_view text);

base::Json settings_to_json(const Settings& s);
base::Json recent_to_json(const RecentConnection& r);
base::Json identity_to_json(const Identity& id);

// A store as the start of a process has it: read or made, and saved unless
// `unsaved` says why it could not be (the store is good all the same; the
// next change saves it again).
struct LoadedStore {
  EngineStore store;
  std::optional<StoreError> unsaved;
};

// Loads "<data_dir>/engine-store.json" or makes a new store, replaces a code
// that has reached its expiry, and saves. A file that is not a valid store is
// left untouched and reported (the only error). Processes of the program
// starting together read and make the store one at a time (a lock beside
// it), so they start with one store: never two device IDs.
base::Result<LoadedStore, StoreError> open_store(const std::filesystem::path& data_dir);
base::Result<LoadedStore, StoreError> open_store(const std::filesystem::path& data_dir, std::uint64_t now_ms);

// The same, with a failed save as the error.
base::Result<EngineStore, StoreError> load_store(const std::filesystem::path& data_dir);
base::Result<EngineStore, StoreError> load_store(const std::filesystem::path& data_dir, std::uint64_t now_ms);

// Writes the whole store through a temporary sibling and a rename. The file is
// owner-only: it holds the live one-time code.
base::Result<void, StoreError> save_store(const EngineStore& store);

// Held while a process reads the store and writes it back (at its start, and
// for each change), so that two processes of the program (the person's and
// the host service agent) never write over what the other has just saved:
// starting together, the first makes the store and the second reads it;
// changing it, each applies its change to what the other saved. Another
// process holds it only for those few file operations; one that holds it
// longer (stopped, say) is waited for at most kStoreLockWait, once: this
// process then goes on without it, and does not wait again until it has
// had the lock once more.
inline constexpr std::chrono::milliseconds kStoreLockWait{5000};
class StoreFileLock {
 public:
  explicit StoreFileLock(const std::filesystem::path& data_dir);
  bool held() const { return lock_ && lock_->held(); }

 private:
  std::optional<base::FileLock> lock_;
};

// The folder of the store's file ("." for a bare file name).
std::filesystem::path store_folder(const EngineStore& store);

// Reads in what is on disk (another process of the program may have saved
// since), without the lock: saves replace the file whole. A file that cannot
// be read or is no store leaves the one in memory; false then.
bool take_in_saved(EngineStore& store);

// One change of a running process: under the store's lock, takes in what is
// on disk, applies `change` to it and saves, so that neither process's
// change is lost. `change` answers false when there is nothing to save.
// `store` holds the result, saved or not: on a failed save the change stays
// in memory only.
base::Result<void, StoreError> change_store(EngineStore& store, const std::function<bool(StoreData&)>& change);
// The same under a lock taken before (by a caller that takes it before its
// own mutex, so that nothing waits on that mutex for another process).
base::Result<void, StoreError> change_store(EngineStore& store, const StoreFileLock& lock,
                                            const std::function<bool(StoreData&)>& change);

// Puts a fresh code into the store, issued now; does not save.
void store_rotate_code(EngineStore& store);
void store_rotate_code(EngineStore& store, std::uint64_t now_ms);

// Newest first: inserts at the front and keeps at most 20 (older entries of
// the same device stay).
void add_recent_connection(StoreData& data, RecentConnection entry);

// The identity as the store holds it (no rotation, no save).
Identity identity_from_store(const StoreData& data);

}  // namespace tr::engine
