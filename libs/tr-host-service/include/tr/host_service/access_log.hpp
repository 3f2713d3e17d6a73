#pragma once
// The host access log, "access.log": one compact JSON line per admission
// decision, chained by SHA-256 (each entry carries the previous entry's hash
// and its own, computed over a fixed label, the previous hash and the entry
// re-written in canonical form). The file is only ever appended to; opening
// verifies it from the first line in constant memory.
//
// The chain alone has no key: whoever can edit the file could recompute it.
// So, when the log is given the device key, every append also signs the chain
// head into the sidecar "access.log.head", and opening checks that the log ends
// exactly where a signed head says. An append first signs the head it is about
// to reach as "pending", then writes the line, then signs the reached head:
// a crash at any point leaves a log that ends at a signed state.
//
// The program's two processes (the host service agent and the person's
// window) may write one log. Every append and every preparation therefore
// holds an exclusive lock on the file across processes, and an append first
// takes in the entries the other process appended since this object last
// looked, so that every append chains on from the file's true end.
//
// Whoever decides an incoming connection hands its entry over with post():
// the log's own thread, "tr-access-log", writes the entries in the order they
// were posted, so that no viewer waits on the file or on another process
// holding its lock. While the lock is held the entries wait (said once on
// standard error) and are written once it is free; an entry that cannot be
// written is said on standard error with its text, never dropped silently.
// Whoever must know that its entry is on disk before it goes on (a session
// lets its picture and input flow only then) waits for it with
// wait_written(), as long as it chooses: the writer never waits for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "tr/base/result.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::host_service {

inline constexpr std::string_view kZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kAccessLogHeadSuffix = ".head";
// Where switching hosting on keeps a last line cut off by a crash.
inline constexpr std::string_view kAccessLogTornSuffix = ".torn";
inline constexpr std::size_t kVerifyBufferBytes = 8192;
// Entries are a few hundred bytes; a longer line is not one.
inline constexpr std::size_t kMaxAccessLogLine = 1 << 20;
// How long the writer waits for the file lock at a time before it looks
// whether it is being closed, and tries again.
inline constexpr std::chrono::milliseconds kLogWriterLockTry{1000};
// Why a posted entry is not on disk yet, as wait_written says it.
inline constexpr std::string_view kLogHeldElsewhere = "another program holds the access log";
inline constexpr std::string_view kLogNotWrittenYet = "its entry was not written in time";
// Write failures kept for wait_written; past that the oldest are forgotten.
inline constexpr std::size_t kRememberedWriteFailures = 1024;

struct Entry {
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  std::string device_id;
  std::string source;
  std::string credential;
  std::string decision;
  std::string prev;
  std::string hash;
  bool operator==(const Entry&) const = default;
};

struct ChainHead {
  std::uint64_t next_seq = 0;
  std::string last_hash{kZeroHash};
  bool operator==(const ChainHead&) const = default;
};

inline constexpr std::string_view kAccessLogRewritten =
    "access log does not match its signed head (its entries were changed after they were signed)";

struct AccessLogError {
  std::string text;  // "line 3: chain broken", "stream did not contain valid UTF-8", ...
  const std::string& message() const { return text; }
};

// The compact JSON object of the entry, without the line feed.
std::string write_access_entry(const Entry& entry);
// 64 lower-case hex digits; the entry's own `hash` takes no part.
std::string access_entry_hash(const Entry& entry);
// One line (without its line feed) read as an entry; nullopt when it is not one.
std::optional<Entry> parse_access_entry(std::string_view line);

// Reads and verifies the whole file. With `key`, the signed head beside the
// file must match where the log ends.
base::Result<ChainHead, AccessLogError> open_access_log(const std::filesystem::path& path,
                                                        const rdv_client::PublicKey* key = nullptr);

class AccessLog {
 public:
  // `key`: sign the head after every append (see above); nullopt: no sidecar.
  // `end`: the file offset just past the entry `head` stands at, when known;
  // otherwise the first append looks for that entry from the file's start.
  AccessLog(std::filesystem::path path, ChainHead head, std::optional<rdv_client::DeviceKey> key = std::nullopt,
            std::optional<std::uint64_t> end = std::nullopt);
  // Entries still waiting get one more try (at most kLogWriterLockTry for
  // the lock); those that cannot be written then are said on standard error.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Appends one entry now, on the calling thread (see append_access_entry).
  void append(std::string_view device_id, std::string_view source, std::string_view credential,
              std::string_view decision, std::uint64_t ts_ms);
  // Posted entries are numbered from 1 in the order they were posted.
  using Ticket = std::uint64_t;
  // Hands one entry to the writer thread and returns at once (see above).
  Ticket post(std::string_view device_id, std::string_view source, std::string_view credential,
              std::string_view decision, std::uint64_t ts_ms);
  // Waits at most until `deadline` for the posted entry to be on disk (its
  // line written and flushed). Otherwise why not: the write failed (the
  // system's words), or it still waits (kLogHeldElsewhere while another
  // program holds the lock, else kLogNotWrittenYet). A deadline already past
  // only looks.
  base::Result<void, std::string> wait_written(Ticket ticket, std::chrono::steady_clock::time_point deadline);
  // Waits at most `wait` until every posted entry is written or given up;
  // true when none is left.
  bool flush(std::chrono::milliseconds wait);

  ChainHead head() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Posted {
    std::string device_id;
    std::string source;
    std::string credential;
    std::string decision;
    std::uint64_t ts_ms = 0;
    Ticket ticket = 0;
  };
  enum class Written : std::uint8_t { Yes, LockBusy, Failed };
  // One try under mutex_; on Failed, `error` says why.
  Written write_entry(const Posted& entry, std::chrono::milliseconds lock_wait, std::string& error);
  base::Result<void, AccessLogError> adopt_appended(int fd);
  void run_writer();
  // Under queue_mutex_: the entry is written (no error) or given up.
  void finished_locked(Ticket ticket, std::optional<std::string> error);

  const std::filesystem::path path_;
  const std::optional<rdv_client::DeviceKey> key_;
  // Held for a whole append, file work included; the file lock is taken
  // after it, and neither is held across anything but the file work.
  mutable std::mutex mutex_;
  std::uint64_t next_seq_;
  std::string last_hash_;
  std::optional<std::uint64_t> known_end_;  // where the entry at the head ends in the file
  // The last try found another program holding the file's lock.
  std::atomic<bool> held_elsewhere_{false};

  // The posted entries, oldest first; the front one stays until it is
  // written or given up. Lock order: queue_mutex_ is never held with mutex_.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Posted> queue_;
  Ticket posted_ = 0;
  Ticket finished_ = 0;                   // every ticket up to this one is written or given up
  std::set<Ticket> finished_ahead_;       // finished out of order (entries written by their posters)
  std::map<Ticket, std::string> failed_;  // why, for the last kRememberedWriteFailures given up
  Ticket forgotten_through_ = 0;          // failures up to this ticket are no longer told
  bool closing_ = false;
  std::optional<std::thread> writer_;  // started by the first post
};

// Appends one entry chained to the head, after taking in what other writers
// appended; the head advances past the new entry only when the line was
// written and flushed. A failure is reported on standard error
// ("tr-host-service: access log write failed: ...") and changes nothing else.
// Runs on the calling thread; AccessLog::post is the same through the writer.
void append_access_entry(AccessLog& log, std::string_view device_id, std::string_view source,
                         std::string_view credential, std::string_view decision, std::uint64_t ts_ms);

// What the hosting switch does when hosting is turned on: creates the folder
// and an empty 0600 file when missing, verifies the log (and its signed head
// when a key is given), and returns the open log. A last line without its line
// feed (an append cut short by a crash), whatever it holds, is no entry: once
// the log up to it verifies, signed head included, it is moved to
// "access.log.torn", said once on standard error, and the log goes on from the
// entry before it. Anything else that does not verify keeps hosting off and
// leaves the log as it was found. Runs under the same file lock as the appends.
base::Result<std::shared_ptr<AccessLog>, AccessLogError> prepare_access_log(
    const std::filesystem::path& path, std::optional<rdv_client::DeviceKey> key = std::nullopt);

}  // namespace tr::host_service
