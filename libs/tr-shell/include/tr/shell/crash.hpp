#pragma once
// Crash reports of the program's own failures, sent to the rendezvous service
// only while the user has turned reporting on. Back-end failures (an
// uncaught exception reaching std::terminate, a fatal signal) reach the
// process-wide failure hook; front-end script errors come through
// `crash_report`. The on/off setting and an anonymous client id live in
// "crash_reports.json" in the program's config folder; the HTTP upload and
// its count of accepted reports are the rendezvous client's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::shell {

inline constexpr std::string_view kCrashConfigFile = "crash_reports.json";
inline constexpr std::string_view kAppVersion = "0.1.1";
inline constexpr std::string_view kCrashOs = "linux-x86_64";
// Marks reports of the back end (the front end sends its own tags).
inline constexpr std::string_view kBackendCrashTag = "trcc";
inline constexpr std::string_view kPanicKind = "panic";
inline constexpr std::string_view kNonStringPayloadText = "panic (non-string payload)";
inline constexpr std::size_t kCrashThreadStack = 2 * 1024 * 1024;

inline constexpr std::size_t kKindLimit = 32;
inline constexpr std::size_t kMessageLimit = 2000;
inline constexpr std::size_t kStackLimit = 12000;
inline constexpr std::size_t kTagLimit = 64;

// `CrashCfg`: reporting on, and this installation's anonymous id.
struct CrashCfg {
  bool enabled = false;
  std::string client_id;
  bool operator==(const CrashCfg&) const = default;
};

// Strict: an object with a boolean "enabled" and a string "client_id" (other
// keys ignored, a doubled key refused) or the array [enabled, client_id].
std::optional<CrashCfg> parse_crash_cfg(std::string_view text);
// The pretty form: "{\n  \"enabled\": true,\n  \"client_id\": \"…\"\n}" with no
// line feed at the end.
std::string format_crash_cfg(const CrashCfg& cfg);

// The first `n` characters (Unicode scalar values) with control characters
// (C0, DEL, C1) turned into blanks, then Unicode white space trimmed at both
// ends. Invalid UTF-8 is repaired first.
std::string crash_sanitize(std::string_view text, std::size_t n);

// `CrashReport`: seven strings, sent as compact JSON with sorted keys.
struct CrashReport {
  std::string kind, message, stack, tag, version, os, client_id;
  base::Json to_json() const;
  std::string to_text() const;
};

// SipHash with `c` compression and `d` finalisation rounds (1-3 for ids).
std::uint64_t siphash(int c, int d, const std::array<std::uint8_t, 16>& key, base::ByteView data);
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, base::ByteView data);
// 16 lower-case hex digits: SipHash-1-3 under a random key of a pass
// counter, the wall clock in nanoseconds and the process id.
std::string generate_client_id();

// $XDG_CONFIG_HOME/tovak-remote; else $HOME/.config/tovak-remote; else
// .config/tovak-remote below the working folder.
std::filesystem::path crash_config_dir();

// `CrashStatus`: the answer of `crash_get_state` and `crash_set_enabled`.
struct CrashStatus {
  bool enabled = false;
  std::string endpoint;
  std::uint64_t sent = 0;
  std::optional<std::string> last_error;
  base::Json to_json() const;
};

// What the reporter needs of the rendezvous client (replaced in tests).
struct CrashUplink {
  std::function<void(base::Json report)> upload;  // blocking, bounded by the uploader
  std::function<std::string()> base_url;
  std::function<std::uint64_t()> sent_count;
  std::function<std::optional<std::string>()> last_error;
};
// The rendezvous client's upload, count and last error (`release_last_error`).
CrashUplink rendezvous_crash_uplink();

class CrashReporter {
 public:
  CrashReporter(std::filesystem::path config_dir, CrashUplink uplink);

  bool is_enabled();
  // `crash_report_build`.
  CrashReport build(std::string_view kind, std::string_view message, std::string_view stack, std::string_view tag);
  // `crash_set_enabled`: writes the file first; memory changes only when it
  // was written. Fails with the system's error text.
  base::Result<CrashStatus, std::string> set_enabled(bool enabled);
  CrashStatus status();
  // `crash_report`: nothing while off; else uploads on a detached "tr-crash"
  // thread. Fails with the system's error text when no thread can start.
  base::Result<void, std::string> submit(std::string_view kind, std::string_view message, std::string_view stack,
                                         std::string_view tag);
  // The failure hook's part: while on, builds a "panic" report from the
  // message, the location and the backtrace text, uploads it on a "tr-crash"
  // thread and waits for that thread.
  void report_failure(std::string_view message, std::string_view location, std::string_view backtrace);

  const std::filesystem::path& config_dir() const { return dir_; }

 private:
  CrashCfg cfg();
  std::filesystem::path dir_;
  CrashUplink uplink_;
  std::mutex mutex_;
  bool loaded_ = false;
  CrashCfg cfg_;
};

// The program's reporter: the config folder of crash_config_dir() and the
// rendezvous client's upload.
CrashReporter& crash_reporter();

// Installs the failure hook once per process (later calls do nothing): for
// std::terminate and for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. The
// handler installed before runs first; then, while reporting is on, the
// report goes out; then the failure goes on as it would have (the default
// action ends the process). `reporter` must live for the rest of the process.
void install_crash_hook(CrashReporter& reporter);

// The calling thread's backtrace, one frame per line.
std::string backtrace_text();

}  // namespace tr::shell
