#include "tr/host_service/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tr/base/file.hpp"
#include "tr/base/file_lock.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/base/utf8.hpp"

namespace tr::host_service {
namespace {

using base::Err;
using base::Result;

// 26 printable characters and a zero byte; first input of every entry hash.
constexpr char kDomainLabel[27] = "tovak-remote access log v1";
static_assert(sizeof(kDomainLabel) == 27);

constexpr std::string_view kWriterPrefix = "tr-host-service: ";
constexpr std::string_view kHeadContext = "tovak-remote access-log head v1";

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string errno_text(int e) { return std::strerror(e); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// ---- signed head ----

std::filesystem::path head_path(const std::filesystem::path& log) {
  return log.string() + std::string(kAccessLogHeadSuffix);
}

struct SignedHead {
  ChainHead current;
  std::optional<ChainHead> pending;
};

std::string head_message(const SignedHead& h) {
  std::string m(kHeadContext);
  m += "\n" + std::to_string(h.current.next_seq) + "\n" + h.current.last_hash + "\n";
  if (h.pending) m += std::to_string(h.pending->next_seq) + "\n" + h.pending->last_hash;
  return m;
}

Result<void, AccessLogError> write_head(const std::filesystem::path& log, const rdv_client::DeviceKey& key,
                                        const SignedHead& h) {
  base::Json j = base::Json::object();
  j["next_seq"] = h.current.next_seq;
  j["last_hash"] = h.current.last_hash;
  if (h.pending) {
    j["pending_seq"] = h.pending->next_seq;
    j["pending_hash"] = h.pending->last_hash;
  }
  j["sig"] = base::to_hex(key.sign(base::as_bytes(head_message(h))));
  auto w = base::write_file_atomic(head_path(log), base::dump_json(j) + "\n", 0600);
  if (!w) return Err{AccessLogError{w.error().text}};
  return base::ok_result;
}

Result<void, AccessLogError> check_head(const std::filesystem::path& log, const rdv_client::PublicKey& key,
                                        const ChainHead& reached) {
  auto bytes = base::read_file(head_path(log));
  if (!bytes) {
    // A log that was never appended to needs no head.
    if (bytes.error().err == ENOENT && reached.next_seq == 0) return base::ok_result;
    if (bytes.error().err == ENOENT) return Err{AccessLogError{"access log head missing"}};
    return Err{AccessLogError{bytes.error().text}};
  }
  const AccessLogError unreadable{"access log head unreadable"};
  auto j = base::parse_json(*bytes);
  if (!j || !j->is_object()) return Err{unreadable};
  SignedHead h;
  auto seq = base::read_u64(*j, "next_seq");
  auto hash = base::read_string(*j, "last_hash");
  auto sig_hex = base::read_string(*j, "sig");
  if (!seq || !hash || !sig_hex) return Err{unreadable};
  h.current = ChainHead{*seq, *hash};
  if (base::optional_field(*j, "pending_seq") != nullptr) {
    auto pseq = base::read_u64(*j, "pending_seq");
    auto phash = base::read_string(*j, "pending_hash");
    if (!pseq || !phash) return Err{unreadable};
    h.pending = ChainHead{*pseq, *phash};
  }
  rdv_client::Signature sig{};
  if (!base::from_hex_exact(*sig_hex, sig) || !rdv_client::verify_signature(key, base::as_bytes(head_message(h)), sig))
    return Err{AccessLogError{"access log head signature invalid"}};
  if (reached == h.current || (h.pending && reached == *h.pending)) return base::ok_result;
  // As many entries as the head counts, yet another chain: entries were
  // rewritten and the chain made again over them.
  if (reached.next_seq == h.current.next_seq || (h.pending && reached.next_seq == h.pending->next_seq))
    return Err{AccessLogError{std::string(kAccessLogRewritten)}};
  return Err{AccessLogError{"access log does not match its signed head (the log holds " +
                            std::to_string(reached.next_seq) + " entries, the signed head " +
                            std::to_string(h.current.next_seq) + ")"}};
}

// ---- verification ----

bool valid_utf8(std::string_view text) { return base::utf8_lossy(text) == text; }

bool chains_on(const Entry& e, const ChainHead& head) {
  return e.seq == head.next_seq && e.prev == head.last_hash && access_entry_hash(e) == e.hash;
}

class Verifier {
 public:
  // Takes one physical line without its line feed; a carriage return goes
  // only when a line feed followed it. False stops with `error`.
  bool line(std::string& text, bool ended_by_line_feed) {
    ++line_no_;
    if (ended_by_line_feed && !text.empty() && text.back() == '\r') text.pop_back();
    if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    if (text.empty()) return true;
    auto e = parse_access_entry(text);
    if (!e) return fail("line " + std::to_string(line_no_) + ": not an audit entry");
    if (!chains_on(*e, head_)) return fail("line " + std::to_string(line_no_) + ": chain broken");
    head_.last_hash = e->hash;
    ++head_.next_seq;
    return true;
  }
  bool too_long() { return fail("line " + std::to_string(line_no_ + 1) + ": not an audit entry"); }
  const ChainHead& head() const { return head_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }
  ChainHead head_;
  std::uint64_t line_no_ = 0;
  std::string error_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Cuts a file into lines from a given offset through the 8 KiB buffer,
// holding only the current line.
class LineReader {
 public:
  enum class Next { Line, End, TooLong, Failed };

  LineReader(int fd, std::uint64_t from) : fd_(fd), read_at_(from), position_(from) {}

  // The next line without its line feed; `ended` says whether a line feed
  // ended it (only the last line of the file may lack one). Failed leaves
  // errno set.
  Next next(std::string& line, bool& ended) {
    line.clear();
    line_start_ = position_;
    for (;;) {
      if (used_ == have_) {
        const ssize_t n = ::pread(fd_, buf_, sizeof buf_, static_cast<off_t>(read_at_));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Next::Failed;
        }
        if (n == 0) {
          ended = false;
          return position_ == line_start_ ? Next::End : Next::Line;
        }
        have_ = static_cast<std::size_t>(n);
        used_ = 0;
        read_at_ += have_;
      }
      const std::string_view chunk(buf_ + used_, have_ - used_);
      const auto nl = chunk.find('\n');
      const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      line.append(chunk.substr(0, take));
      used_ += take;
      position_ += take;
      if (line.size() > kMaxAccessLogLine) return Next::TooLong;
      if (nl != std::string_view::npos) {
        ++used_;
        ++position_;
        ended = true;
        return Next::Line;
      }
    }
  }
  // Where the line last returned starts, and the offset just past it.
  std::uint64_t line_start() const { return line_start_; }
  std::uint64_t position() const { return position_; }

 private:
  int fd_;
  std::uint64_t read_at_;
  std::uint64_t position_;
  std::uint64_t line_start_ = 0;
  char buf_[kVerifyBufferBytes];
  std::size_t have_ = 0;
  std::size_t used_ = 0;
};

// The lock that every append and every preparation of one log hold, across
// the processes of the program: the log file itself is locked. The log's own
// inode is what the writers share and it is never replaced, so no lock file
// joins it in the folder, and an append still never creates a missing log.
// Holders do only file work; one that keeps it (a stopped process) is waited
// for a bounded time, and the append or preparation fails.
constexpr std::chrono::milliseconds kLogLockWait{5000};

class LogFileLock {
 public:
  explicit LogFileLock(const std::filesystem::path& path, std::chrono::milliseconds wait = kLogLockWait)
      : lock_(path, base::FileLock::Open::ExistingOnly, wait), error_(lock_.error()) {
    if (!lock_.held()) return;
    // The log removed while this waited is gone for every writer.
    struct stat st {};
    if (::fstat(lock_.fd(), &st) != 0) {
      error_ = errno;
    } else if (st.st_nlink == 0) {
      error_ = ENOENT;
    }
  }
  bool held() const { return error_ == 0; }
  int error() const { return error_; }
  // Open for reading, for what others appended.
  int fd() const { return lock_.fd(); }

 private:
  base::FileLock lock_;
  int error_ = 0;
};

}  // namespace

std::string write_access_entry(const Entry& e) {
  std::string out;
  out.reserve(160 + e.device_id.size() + e.source.size() + e.decision.size());
  out += "{\"seq\":" + std::to_string(e.seq) + ",\"ts_ms\":" + std::to_string(e.ts_ms) + ",\"device_id\":";
  append_json_string(out, e.device_id);
  out += ",\"source\":";
  append_json_string(out, e.source);
  out += ",\"credential\":";
  append_json_string(out, e.credential);
  out += ",\"decision\":";
  append_json_string(out, e.decision);
  out += ",\"prev\":";
  append_json_string(out, e.prev);
  out += ",\"hash\":";
  append_json_string(out, e.hash);
  out += "}";
  return out;
}

std::string access_entry_hash(const Entry& entry) {
  Entry copy = entry;
  copy.hash.clear();
  base::Sha256 h;
  h.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(kDomainLabel), sizeof kDomainLabel));
  h.update(base::as_bytes(copy.prev));
  h.update(base::as_bytes(write_access_entry(copy)));
  return base::to_hex(h.finish());
}

std::optional<Entry> parse_access_entry(std::string_view line) {
  auto j = base::parse_json(line);
  if (!j || !j->is_object()) return std::nullopt;
  Entry e;
  auto number = [&](const char* key, std::uint64_t& out) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  auto text = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!number("seq", e.seq) || !number("ts_ms", e.ts_ms) || !text("device_id", e.device_id) ||
      !text("source", e.source) || !text("credential", e.credential) || !text("decision", e.decision) ||
      !text("prev", e.prev) || !text("hash", e.hash))
    return std::nullopt;
  return e;
}

namespace {

// The unfinished line at the end of a log whose last append was cut short
// (a crash while it wrote): where it starts and what it holds.
struct TornTail {
  std::uint64_t offset = 0;
  std::string bytes;
};

struct VerifiedLog {
  ChainHead head;
  std::uint64_t end = 0;  // offset just past the last line read as part of the chain
  std::optional<TornTail> torn;
};

// Verifies the chain. With `allow_torn`, a last line without its line feed
// ends the chain before it, whatever it holds, and is described in `torn`:
// every append writes its line feed with its line, so a line without one is
// an append that did not finish, even where its bytes read as an entry.
Result<VerifiedLog, AccessLogError> verify_chain(const std::filesystem::path& path, bool allow_torn) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err{AccessLogError{"cannot open " + path.string() + ": " + errno_text(errno)}};
  Verifier v;
  LineReader reader(fd.get(), 0);
  std::string line;
  bool ended = false;
  for (;;) {
    switch (reader.next(line, ended)) {
      case LineReader::Next::End: return VerifiedLog{v.head(), reader.position(), std::nullopt};
      case LineReader::Next::TooLong: v.too_long(); return Err{AccessLogError{v.error()}};
      case LineReader::Next::Failed:
        return Err{AccessLogError{"cannot read " + path.string() + ": " + errno_text(errno)}};
      case LineReader::Next::Line: break;
    }
    if (!ended && allow_torn)
      return VerifiedLog{v.head(), reader.line_start(), TornTail{reader.line_start(), std::move(line)}};
    if (!v.line(line, ended)) return Err{AccessLogError{v.error()}};
  }
}

// Moves a torn last line out of the log into "<log>.torn" (kept, appended to,
// never read), so that the next entry starts on a line of its own.
Result<void, AccessLogError> set_torn_tail_aside(const std::filesystem::path& path, const TornTail& torn) {
  const std::filesystem::path aside = path.string() + std::string(kAccessLogTornSuffix);
  auto failed = [&](const std::filesystem::path& p) {
    return Err{AccessLogError{"cannot set aside the cut-off last line of " + path.string() + " (" + p.string() +
                              "): " + errno_text(errno)}};
  };
  {
    Fd out(::open(aside.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (out.get() < 0 || !write_all(out.get(), torn.bytes + "\n") || !full_sync(out.get()) || out.close() != 0)
      return failed(aside);
  }
  Fd log(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (log.get() < 0) return failed(path);
  while (::ftruncate(log.get(), static_cast<off_t>(torn.offset)) != 0)
    if (errno != EINTR) return failed(path);
  if (!full_sync(log.get()) || log.close() != 0) return failed(path);
  base::diag_with_prefix(kWriterPrefix, "the last line of " + path.filename().string() + " was cut off (" +
                                            std::to_string(torn.bytes.size()) +
                                            " bytes, an append that did not finish); " + "it was moved to " +
                                            aside.filename().string() +
                                            " and the log goes on from the entry before it");
  return base::ok_result;
}

}  // namespace

Result<ChainHead, AccessLogError> open_access_log(const std::filesystem::path& path, const rdv_client::PublicKey* key) {
  auto verified = verify_chain(path, false);
  if (!verified) return Err{verified.error()};
  if (key != nullptr) {
    auto h = check_head(path, *key, verified->head);
    if (!h) return Err{h.error()};
  }
  return std::move(verified->head);
}

AccessLog::AccessLog(std::filesystem::path path, ChainHead head, std::optional<rdv_client::DeviceKey> key,
                     std::optional<std::uint64_t> end)
    : path_(std::move(path)),
      key_(std::move(key)),
      next_seq_(head.next_seq),
      last_hash_(std::move(head.last_hash)),
      known_end_(end) {}

ChainHead AccessLog::head() const {
  std::lock_guard lock(mutex_);
  return ChainHead{next_seq_, last_hash_};
}

namespace {

// True when `offset` starts a line of the file: a cut-off line is set aside
// only from the start of a line.
bool starts_line(int fd, std::uint64_t offset) {
  if (offset == 0) return true;
  char before = 0;
  ssize_t n;
  while ((n = ::pread(fd, &before, 1, static_cast<off_t>(offset - 1))) < 0 && errno == EINTR) {}
  return n == 1 && before == '\n';
}

}  // namespace

// Other writers (the program's other process, or another log object on the
// same file) may have appended since this object last looked, and a failed
// append of its own may have left its line in the file all the same (a write
// that reached the file before its flush failed). Every whole line after the
// place this object knows is taken in while it chains on; the first that does
// not is left for the next verification to report. A last line without its
// line feed (a write that stopped with the disk full, or a writer that
// crashed) is set aside as switching hosting on would, whatever it holds, so
// that the next entry starts on a line of its own. Runs under the file lock:
// nobody is writing.
Result<void, AccessLogError> AccessLog::adopt_appended(int fd) {
  // Without a known place (a log made from a head alone) it is found after
  // the entry the head stands at.
  std::optional<std::uint64_t> at = known_end_;
  if (!at && next_seq_ == 0) at = 0;
  if (at && !starts_line(fd, *at)) at.reset();
  LineReader reader(fd, at.value_or(0));
  std::string line;
  bool ended = false;
  for (;;) {
    const auto got = reader.next(line, ended);
    if (got == LineReader::Next::Failed)
      return Err{AccessLogError{"cannot read " + path_.string() + ": " + errno_text(errno)}};
    if (got != LineReader::Next::Line) break;  // the end, or a line far too long to be an entry
    if (!ended) {
      // Cut off whatever it holds: the new line must not run on from it.
      if (auto aside = set_torn_tail_aside(path_, TornTail{reader.line_start(), line}); !aside)
        return Err{aside.error()};
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (at) at = reader.position();
      continue;
    }
    auto e = valid_utf8(line) ? parse_access_entry(line) : std::nullopt;
    if (!e) break;
    if (!at) {
      if (e->seq + 1 == next_seq_ && e->hash == last_hash_) at = reader.position();
      continue;
    }
    if (!chains_on(*e, ChainHead{next_seq_, last_hash_})) break;
    ++next_seq_;
    last_hash_ = std::move(e->hash);
    at = reader.position();
  }
  known_end_ = at;
  return base::ok_result;
}

AccessLog::Written AccessLog::write_entry(const Posted& posted, std::chrono::milliseconds lock_wait,
                                          std::string& error) {
  // Lock order: this object's mutex, then the file lock.
  std::lock_guard lock(mutex_);
  // A first look, so that whoever waits for the entry learns at once that
  // another program holds the lock; then the wait for it.
  std::optional<LogFileLock> file_lock;
  file_lock.emplace(path_, std::chrono::milliseconds(0));
  if (!file_lock->held() && file_lock->error() == EWOULDBLOCK) {
    held_elsewhere_.store(true);
    if (lock_wait.count() > 0) file_lock.emplace(path_, lock_wait);
  }
  if (!file_lock->held()) {
    if (file_lock->error() == EWOULDBLOCK) return Written::LockBusy;
    error = errno_text(file_lock->error());
    return Written::Failed;
  }
  held_elsewhere_.store(false);
  if (auto adopted = adopt_appended(file_lock->fd()); !adopted) {
    error = adopted.error().text;
    return Written::Failed;
  }
  Entry e;
  e.seq = next_seq_;
  e.ts_ms = posted.ts_ms;
  e.device_id = posted.device_id;
  e.source = posted.source;
  e.credential = posted.credential;
  e.decision = posted.decision;
  e.prev = last_hash_;
  e.hash = access_entry_hash(e);
  const std::string line = write_access_entry(e) + "\n";
  const ChainHead before{next_seq_, last_hash_};
  const ChainHead after{next_seq_ + 1, e.hash};

  if (key_) {
    if (auto w = write_head(path_, *key_, SignedHead{before, after}); !w)
      base::diag_with_prefix(kWriterPrefix, "access log head write failed: " + w.error().text);
  }

  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) {
    error = errno_text(errno);
    return Written::Failed;
  }
  const bool written = write_all(fd.get(), line);
  const off_t end = written ? ::lseek(fd.get(), 0, SEEK_CUR) : -1;
  if (!written || !full_sync(fd.get()) || fd.close() != 0) {
    error = errno_text(errno);
    return Written::Failed;
  }
  next_seq_ = after.next_seq;
  last_hash_ = after.last_hash;
  known_end_.reset();
  if (end >= 0) known_end_ = static_cast<std::uint64_t>(end);
  if (key_) {
    if (auto w = write_head(path_, *key_, SignedHead{after, std::nullopt}); !w)
      base::diag_with_prefix(kWriterPrefix, "access log head write failed: " + w.error().text);
  }
  return Written::Yes;
}

void AccessLog::append(std::string_view device_id, std::string_view source, std::string_view credential,
                       std::string_view decision, std::uint64_t ts_ms) {
  std::string error;
  const Posted entry{std::string(device_id), std::string(source), std::string(credential), std::string(decision),
                     ts_ms};
  switch (write_entry(entry, kLogLockWait, error)) {
    case Written::Yes: return;
    case Written::LockBusy: error = errno_text(EWOULDBLOCK); break;
    case Written::Failed: break;
  }
  base::diag_with_prefix(kWriterPrefix, "access log write failed: " + error);
}

namespace {

// What standard error says of an entry that could not be written: the
// entry itself, so that the decision is not lost with it.
std::string unwritten(const std::string& device_id, const std::string& decision, std::uint64_t ts_ms) {
  return "entry not written (device " + device_id + ", " + decision + ", at " + std::to_string(ts_ms) + " ms)";
}

}  // namespace

AccessLog::Ticket AccessLog::post(std::string_view device_id, std::string_view source, std::string_view credential,
                                  std::string_view decision, std::uint64_t ts_ms) {
  std::unique_lock lock(queue_mutex_);
  const Ticket ticket = ++posted_;
  queue_.push_back(Posted{std::string(device_id), std::string(source), std::string(credential), std::string(decision),
                          ts_ms, ticket});
  if (!writer_) {
    auto started = base::spawn_named("tr-access-log", [this] { run_writer(); });
    if (!started) {
      // No writer: this entry is written here, as a plain append is.
      Posted entry = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      base::diag_with_prefix(kWriterPrefix, "the access log is written by whoever decides: " + started.error());
      std::string error;
      std::optional<std::string> failure;
      switch (write_entry(entry, kLogLockWait, error)) {
        case Written::Yes: break;
        case Written::LockBusy: failure = std::string(kLogHeldElsewhere); break;
        case Written::Failed: failure = error; break;
      }
      if (failure)
        base::diag_with_prefix(kWriterPrefix, "access log write failed: " + *failure + "; " +
                                                  unwritten(entry.device_id, entry.decision, entry.ts_ms));
      lock.lock();
      finished_locked(ticket, std::move(failure));
      queue_cv_.notify_all();
      return ticket;
    }
    writer_.emplace(std::move(*started));
  }
  queue_cv_.notify_all();
  return ticket;
}

void AccessLog::finished_locked(Ticket ticket, std::optional<std::string> error) {
  if (error) {
    failed_.emplace(ticket, std::move(*error));
    while (failed_.size() > kRememberedWriteFailures) {
      forgotten_through_ = failed_.begin()->first;
      failed_.erase(failed_.begin());
    }
  }
  finished_ahead_.insert(ticket);
  while (!finished_ahead_.empty() && *finished_ahead_.begin() == finished_ + 1) {
    finished_ahead_.erase(finished_ahead_.begin());
    ++finished_;
  }
}

base::Result<void, std::string> AccessLog::wait_written(Ticket ticket, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_mutex_);
  const auto finished = [&] { return ticket <= finished_ || finished_ahead_.count(ticket) > 0; };
  if (!queue_cv_.wait_until(lock, deadline, finished))
    return base::Err{std::string(held_elsewhere_.load() ? kLogHeldElsewhere : kLogNotWrittenYet)};
  if (const auto failed = failed_.find(ticket); failed != failed_.end()) return base::Err{failed->second};
  // Given up so long ago that why is no longer kept: not known to be written.
  if (ticket <= forgotten_through_) return base::Err{std::string(kLogNotWrittenYet)};
  return base::ok_result;
}

bool AccessLog::flush(std::chrono::milliseconds wait) {
  std::unique_lock lock(queue_mutex_);
  return queue_cv_.wait_for(lock, wait, [this] { return queue_.empty(); });
}

void AccessLog::run_writer() {
  bool waiting_said = false;
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const Posted entry = queue_.front();
    const bool closing = closing_;
    lock.unlock();
    std::string error;
    const Written written = write_entry(entry, kLogWriterLockTry, error);
    if (written == Written::LockBusy && !waiting_said) {
      waiting_said = true;
      base::diag_with_prefix(kWriterPrefix, "another program holds " + path_.filename().string() +
                                                "; its entries are written once it lets go");
    }
    if (written == Written::Failed)
      base::diag_with_prefix(kWriterPrefix, "access log write failed: " + error + "; " +
                                                unwritten(entry.device_id, entry.decision, entry.ts_ms));
    lock.lock();
    if (written == Written::LockBusy && !closing) continue;  // tried again, in order
    if (written == Written::Yes && waiting_said) {
      waiting_said = false;
      base::diag_with_prefix(kWriterPrefix,
                             "the entries that waited for " + path_.filename().string() + " are written");
    }
    if (written == Written::LockBusy) {
      // Closing, and the lock is still held: what is left is said, not lost silently.
      for (const auto& left : queue_) {
        base::diag_with_prefix(kWriterPrefix, "access log write failed: " + path_.filename().string() +
                                                  " is still locked by another program; " +
                                                  unwritten(left.device_id, left.decision, left.ts_ms));
        finished_locked(left.ticket, std::string(kLogHeldElsewhere));
      }
      queue_.clear();
    } else {
      finished_locked(entry.ticket, written == Written::Failed ? std::optional<std::string>(error) : std::nullopt);
      queue_.pop_front();
    }
    queue_cv_.notify_all();
  }
}

AccessLog::~AccessLog() {
  std::optional<std::thread> writer;
  {
    std::lock_guard lock(queue_mutex_);
    closing_ = true;
    writer.swap(writer_);
  }
  queue_cv_.notify_all();
  if (writer && writer->joinable()) writer->join();
}

void append_access_entry(AccessLog& log, std::string_view device_id, std::string_view source,
                         std::string_view credential, std::string_view decision, std::uint64_t ts_ms) {
  log.append(device_id, source, credential, decision, ts_ms);
}

Result<std::shared_ptr<AccessLog>, AccessLogError> prepare_access_log(const std::filesystem::path& path,
                                                                      std::optional<rdv_client::DeviceKey> key) {
  // The folder also holds key files: it is made owner-only, ancestors included.
  if (path.has_parent_path()) {
    auto made = base::create_private_directories(path.parent_path());
    if (!made) return Err{AccessLogError{made.error().text}};
  }
  // Opened for appending with creation, then closed: an existing file stays as it is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err{AccessLogError{"cannot create " + path.string() + ": " + errno_text(errno)}};
  ::close(fd);
  // Under the file lock, a last line without its line feed is no append in
  // progress by the program's other process.
  const LogFileLock file_lock(path);
  if (!file_lock.held())
    return Err{AccessLogError{"cannot lock " + path.string() + ": " + errno_text(file_lock.error())}};
  // A last line cut off by a crash during its append is set aside (once, with
  // a word on standard error): the chain up to it stands, and the signed head
  // vouched for that point before the append began. The head is checked
  // first, so that a log that is refused is left exactly as it was found.
  auto verified = verify_chain(path, true);
  if (!verified) return Err{verified.error()};
  if (key) {
    if (auto h = check_head(path, key->public_key(), verified->head); !h) return Err{h.error()};
  }
  if (verified->torn) {
    if (auto aside = set_torn_tail_aside(path, *verified->torn); !aside) return Err{aside.error()};
  }
  return std::make_shared<AccessLog>(path, std::move(verified->head), std::move(key), verified->end);
}

}  // namespace tr::host_service
