/*
 * Keeps a crash-reporting switch with a client id in a small JSON file, and turns failures into
 * cleaned, length-limited reports handed to an uplink. Both reporting paths check the switch
 * first, build the report in the calling thread and upload it on a separate "tr-crash" thread: one
 * returns at once, the other waits for the upload. The settings are loaded on first use and then
 * served from memory under a mutex, so the helpers that read them must be called without that
 * mutex held.
 */
#include "tr/shell/crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json_record.hpp"
#include "tr/base/random.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/rdv_client/address.hpp"
#include "tr/rdv_client/crash_upload.hpp"

namespace tr::shell {
namespace {

std::string sys_error_text(int err) { return std::strerror(err); }

// Decodes one UTF-8 scalar at `i` of valid UTF-8; returns its length.
std::size_t scalar_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // Reads without bounds checks, so the input must be whole, valid UTF-8. The lead byte gives the
  // length and the top bits, and each following byte adds six more: C3 A9 gives 0x03, then (0x03
  // << 6) | 0x29 = 0xE9.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Runs `body` on a thread named "tr-crash" with a 2 MiB stack; joins it or
// lets it go. False (errno-style code in `err`) when it cannot start.
bool run_crash_thread(std::function<void()> body, bool join, int& err) {
  // On the heap because a detached thread can outlive this call. The new thread owns it once
  // pthread_create succeeds.
  auto* job = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kCrashThreadStack);
  if (!join) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "tr-crash");
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  // No thread took the job over, so it is still ours to free.
  if (err != 0) {
    delete job;
    return false;
  }
  if (join) pthread_join(thread, nullptr);
  return true;
}

// Creates missing parents first, from the outermost down; the recursion ends at an existing
// folder, at the root, or when a relative path has no parent left. Mode 0700 goes only to folders
// made here, existing ones keep theirs.
base::Result<void, std::string> make_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return base::ok_result;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_folder(dir.parent_path()); !r) return r;
  }
  // EEXIST counts as success because another process may create the folder between the check above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Err{sys_error_text(errno)};
  return base::ok_result;
}

// Written in place (no temporary sibling): created owner-only, and an older
// file is narrowed to owner-only as well.
base::Result<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link, so the write
  // cannot land on the link's target. The 0600 here applies only to a newly created file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Err{sys_error_text(errno)};
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Err{sys_error_text(e)};
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::fchmod(fd, 0600);
  const int synced = ::fsync(fd);
  const int e = errno;
  // close runs whatever fsync returned, so the descriptor is released on both outcomes. When both
  // fail, the fsync error is the one told.
  if (::close(fd) != 0 || synced != 0) return base::Err{sys_error_text(synced != 0 ? e : errno)};
  return base::ok_result;
}

// `b` must lie between 1 and 63: a shift by 64 would be undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// Both fields are required with their exact types, and a fault gives nullopt rather than a
// half-filled setting. An empty client_id is accepted.
std::optional<CrashCfg> parse_crash_cfg(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::nullopt;
  const base::Json& j = *parsed;
  static constexpr std::string_view kKeys[] = {"enabled", "client_id"};
  auto record = base::JsonRecord::open(j, kKeys);
  if (!record) return std::nullopt;
  const base::Json* enabled = record->get(0);
  const base::Json* id = record->get(1);
  if (!enabled || !id || !enabled->is_boolean() || !id->is_string()) return std::nullopt;
  CrashCfg cfg;
  cfg.enabled = enabled->get<bool>();
  cfg.client_id = id->get<std::string>();
  return cfg;
}

// The layout is fixed by hand, while the id goes through the JSON writer so that quotes or
// backslashes in it stay valid JSON.
std::string format_crash_cfg(const CrashCfg& cfg) {
  return std::string("{\n  \"enabled\": ") + (cfg.enabled ? "true" : "false") +
         ",\n  \"client_id\": " + base::dump_json(base::Json(cfg.client_id)) + "\n}";
}

// `n` counts Unicode scalars, not bytes: "a", line feed, "é", "b" with n = 3 becomes "a é", which
// is four bytes. Trimming comes after the cut, so leading blanks use up part of the limit.
std::string crash_sanitize(std::string_view text, std::size_t n) {
  const std::string valid = base::utf8_lossy(text);
  std::string cut;
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size() && count < n; ++count) {
    std::uint32_t cp = 0;
    const std::size_t len = scalar_at(valid, i, cp);
    // C0 controls, DEL and C1 controls each become one blank, so a multi-line stack ends up on a
    // single line.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
      cut += ' ';
    else
      cut.append(valid, i, len);
    i += len;
  }
  return std::string(base::trim_unicode_space(cut));
}

base::Json CrashReport::to_json() const {
  base::Json j = base::Json::object();
  j["client_id"] = client_id;
  j["kind"] = kind;
  j["message"] = message;
  j["os"] = os;
  j["stack"] = stack;
  j["tag"] = tag;
  j["version"] = version;
  return j;
}

std::string CrashReport::to_text() const { return base::dump_sorted(to_json()); }

// SipHash with `c` rounds per eight-byte word and `d` closing rounds. Words are read
// little-endian, so the result does not depend on the machine's byte order.
std::uint64_t siphash(int c, int d, const std::array<std::uint8_t, 16>& key, base::ByteView data) {
  const std::uint64_t k0 = base::get_u64le(key, 0), k1 = base::get_u64le(key, 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = base::get_u64le(data, i);
    v3 ^= m;
    for (int r = 0; r < c; ++r) round();
    v0 ^= m;
  }
  // The last word holds the 0 to 7 left-over bytes at the bottom and the length modulo 256 in the
  // top byte. For 28 bytes, `whole` is 24, four bytes fill bits 0 to 31 and 28 goes into bits 56
  // to 63.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, base::ByteView data) {
  return siphash(1, 3, key, data);
}

// Hashes the time and process id under a fresh random key that is not kept, so the id cannot be
// recomputed from those two values.
std::string generate_client_id() {
  std::string id;
  for (std::uint64_t pass = 0; id.size() < 16; ++pass) {
    const auto key = base::random_array<16>();
    base::Bytes input;
    base::ByteWriter w(input);
    w.u64le(pass);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    w.u64le(static_cast<std::uint64_t>(ns));
    w.u64le(0);  // high half of the 128-bit count
    w.u32le(static_cast<std::uint32_t>(::getpid()));
    const std::uint64_t h = siphash13(key, input);
    char buf[17];
    // Zero padding gives sixteen digits even for a small hash (0xab becomes 00000000000000ab), so
    // one pass fills the id.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    id += buf;
  }
  return id.substr(0, 16);
}

std::filesystem::path crash_config_dir() {
  // An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME, as is one that is not
  // valid UTF-8. HOME itself need not be absolute.
  auto usable = [](const char* v) { return v != nullptr && v[0] == '/' && base::utf8_lossy(v) == v; };
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); usable(xdg)) return std::filesystem::path(xdg) / "tovak-remote";
  if (const char* home = std::getenv("HOME"); home != nullptr && base::utf8_lossy(home) == home)
    return std::filesystem::path(home) / ".config" / "tovak-remote";
  return std::filesystem::path(".") / ".config" / "tovak-remote";
}

base::Json CrashStatus::to_json() const {
  base::Json j = base::Json::object();
  j["enabled"] = enabled;
  j["endpoint"] = endpoint;
  j["sent"] = sent;
  j["lastError"] = last_error ? base::Json(*last_error) : base::Json(nullptr);
  return j;
}

CrashUplink rendezvous_crash_uplink() {
  CrashUplink u;
  u.upload = [](base::Json report) { rdv_client::crash_upload_thread(std::move(report)); };
  u.base_url = [] { return rdv_client::rdv_base_url(); };
  u.sent_count = [] { return rdv_client::crash_sent_count(); };
  u.last_error = [] { return rdv_client::crash_last_error(); };
  return u;
}

CrashReporter::CrashReporter(std::filesystem::path config_dir, CrashUplink uplink)
    : dir_(std::move(config_dir)), uplink_(std::move(uplink)) {}

CrashCfg CrashReporter::cfg() {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    // Set before the read, so a missing or broken file is not tried again on later calls.
    loaded_ = true;
    // Read once per process; any fault means off with no id, silently.
    if (auto text = base::read_file(dir_ / kCrashConfigFile)) {
      if (auto parsed = parse_crash_cfg(*text)) cfg_ = std::move(*parsed);
    }
  }
  return cfg_;
}

bool CrashReporter::is_enabled() { return cfg().enabled; }

CrashReport CrashReporter::build(std::string_view kind, std::string_view message, std::string_view stack,
                                 std::string_view tag) {
  CrashReport r;
  r.client_id = cfg().client_id;
  r.kind = crash_sanitize(kind, kKindLimit);
  r.message = crash_sanitize(message, kMessageLimit);
  r.stack = crash_sanitize(stack, kStackLimit);
  r.tag = crash_sanitize(tag, kTagLimit);
  r.version = std::string(kAppVersion);
  r.os = std::string(kCrashOs);
  return r;
}

base::Result<CrashStatus, std::string> CrashReporter::set_enabled(bool enabled) {
  // Calling cfg() first also forces the one-time load; otherwise a later first read could
  // overwrite the value stored below. Switching off keeps the id, so switching on again reuses it.
  CrashCfg next{enabled, cfg().client_id};
  if (enabled && next.client_id.empty()) next.client_id = generate_client_id();
  if (auto made = make_folder(dir_); !made) return base::Err{std::move(made.error())};
  if (auto written = write_in_place(dir_ / kCrashConfigFile, format_crash_cfg(next)); !written)
    return base::Err{std::move(written.error())};
  {
    // Memory changes only after the file was written, so a failed save leaves the running setting
    // as it was. The lock ends with this block because status() takes it again.
    std::lock_guard lock(mutex_);
    cfg_ = std::move(next);
  }
  return status();
}

CrashStatus CrashReporter::status() {
  CrashStatus s;
  s.enabled = is_enabled();
  s.endpoint = (uplink_.base_url ? uplink_.base_url() : std::string()) + "/v1/crash";
  s.sent = uplink_.sent_count ? uplink_.sent_count() : 0;
  if (uplink_.last_error) {
    s.last_error = uplink_.last_error();
    // An empty error text counts as no error and becomes null in the JSON.
    if (s.last_error && s.last_error->empty()) s.last_error.reset();
  }
  return s;
}

base::Result<void, std::string> CrashReporter::submit(std::string_view kind, std::string_view message,
                                                      std::string_view stack, std::string_view tag) {
  // Success means only that reporting is off or the upload thread has started, not that the report
  // arrived. The thread is detached, so it gets its own copies and does not touch this object.
  if (!is_enabled()) return base::ok_result;
  base::Json report = build(kind, message, stack, tag).to_json();
  int err = 0;
  if (!run_crash_thread(
          [upload = uplink_.upload, report = std::move(report)] {
            if (upload) upload(report);
          },
          false, err))
    return base::Err{sys_error_text(err)};
  return base::ok_result;
}

void CrashReporter::report_failure(std::string_view message, std::string_view location, std::string_view backtrace) {
  if (!is_enabled()) return;
  // The location comes first so that the length limit cuts the end of the backtrace instead.
  std::string stack = std::string(location) + "\n" + std::string(backtrace);
  base::Json report = build(kPanicKind, message, stack, kBackendCrashTag).to_json();
  int err = 0;
  // A thread that cannot start drops the report; the failure goes on.
  (void)run_crash_thread(
      [this, report = std::move(report)] {
        // Using `this` here is sound because the caller waits for the thread to finish.
        if (uplink_.upload) uplink_.upload(report);
      },
      true, err);
}

CrashReporter& crash_reporter() {
  // Never deleted, so a failure during static destruction at exit still finds a live reporter.
  static CrashReporter* reporter = new CrashReporter(crash_config_dir(), rendezvous_crash_uplink());
  return *reporter;
}

std::string backtrace_text() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  // Returns one allocated block holding all the strings, hence the single free below; when it is
  // null, raw addresses are written instead.
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    if (names != nullptr) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
  }
  std::free(names);
  return out;
}

}  // namespace tr::shell
