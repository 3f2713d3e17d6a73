#pragma once
// The host's admission decision for incoming sessions. For every request the
// policy re-reads unattended.json, tests the lock-out state, checks a presented
// password, evaluates the rules into an Admission, posts the decision to the
// access log and answers: admit, refuse with a code, or ask the local user.
// The answer comes at once; whoever lets a session start on it waits for the
// decision's entry to be on disk first (wait_recorded).
//
// Lock-out: a source is locked for 30 s at its fifth failed password, doubling
// with each further failure up to an hour; failures from 20 distinct sources
// within 10 minutes lock out every password or credential-less request.
// Requests carrying a valid one-time code are exempt from that global rule
// (only their own source's lock applies), so strangers cannot shut out the
// people the host user invited.
//
// Mutexes: the configuration, the lock-out state and the access log each have
// their own; at most one is held at a time, and none during the keychain read
// or the password hash.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tr/host_service/access_log.hpp"
#include "tr/host_service/credential_store.hpp"
#include "tr/host_service/unattended_config.hpp"

namespace tr::host_service {

// ---- the request and the gate's answer ----

struct IncomingRequest {
  std::string device_id;
  std::string name;
  std::string source;  // where the rendezvous service saw the requester; may be empty
  std::optional<std::string> password;
  bool code_verified = false;
};

struct Admit {
  bool operator==(const Admit&) const = default;
};
struct Refuse {
  std::string code;
  bool operator==(const Refuse&) const = default;
};
// Ask the local user, waiting at most this long.
struct Ask {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Ask&) const = default;
};
using GateAnswer = std::variant<Admit, Refuse, Ask>;

inline constexpr std::string_view kRefusePhoneApprovalUnavailable = "phone_approval_unavailable";
inline constexpr std::string_view kRefusePolicyError = "policy_error";
// The prompt waits at least 1 s and, so that the host loop is never held
// longer, at most 10 minutes.
inline constexpr std::uint32_t kMinPromptSeconds = 1;
inline constexpr std::uint32_t kMaxPromptSeconds = 600;

// ---- admissions ----

enum class AcceptReason : std::uint8_t { OneTimeCode, Password, TrustedAutoAccept };
enum class DenyReason : std::uint8_t {
  Blocked,
  LockedOut,
  BadCredential,
  UnattendedOff,
  OutsideSchedule,
  NotTrusted,
  NoApprover,
};

struct Accept {
  AcceptReason reason;
  bool operator==(const Accept&) const = default;
};
struct Deny {
  DenyReason reason;
  bool operator==(const Deny&) const = default;
};
struct Prompt {
  std::uint32_t timeout_s = 0;
  OnTimeout on_timeout = OnTimeout::Deny;
  bool trusted = false;
  bool operator==(const Prompt&) const = default;
};
struct NeedPhoneApproval {
  std::vector<std::string> approvers;
  bool operator==(const NeedPhoneApproval&) const = default;
};
using Admission = std::variant<Accept, Deny, Prompt, NeedPhoneApproval>;

// "blocked", "locked_out", ... as sent to the viewer.
std::string_view refusal_code(DenyReason reason);
// "Accept { reason: OneTimeCode }", "Prompt { timeout_s: 30, on_timeout: Deny, trusted: false }", ...
std::string admission_text(const Admission& admission);

enum class CredentialKind : std::uint8_t { None, Password, OneTimeCode };

struct RequestSummary {
  std::string_view device_id;
  CredentialKind kind = CredentialKind::None;
  bool ok = false;      // the credential is valid
  bool locked = false;  // a lock-out is in force for this request
  std::uint16_t minute = 0;
  std::uint8_t weekday = 0;  // Monday 0
};

// The admission rules on one configuration; no side effects.
Admission evaluate_admission(const UnattendedConfig& config, const RequestSummary& request);

// Characters below U+0020 and U+007F..U+009F removed, at most 128 kept.
std::string clean_log_text(std::string_view text);

// ---- clock ----

struct ClockReading {
  std::uint64_t now_ms = 0;
  std::uint16_t minute = 0;  // local minute of the day, 0..1439
  std::uint8_t weekday = 0;  // local weekday, Monday 0 .. Sunday 6
};
using ScheduleClock = std::function<ClockReading()>;
ClockReading local_schedule_clock();

// ---- lock-out ----

inline constexpr std::uint32_t kSourceLockAfterFailures = 5;
inline constexpr std::uint64_t kSourceLockBaseMs = 30'000;
inline constexpr std::uint64_t kSourceLockMaxMs = 3'600'000;
inline constexpr std::size_t kGlobalLockSources = 20;
inline constexpr std::uint64_t kGlobalLockWindowMs = 600'000;
inline constexpr std::size_t kMaxSourceRecords = 4096;

struct SourceRecord {
  std::uint32_t failures = 0;
  std::uint64_t locked_until = 0;
};

class LockoutState {
 public:
  LockoutState();
  // The request's source is locked, or (unless it carries a one-time code)
  // failures from 20 distinct sources lie within the last 10 minutes.
  bool locked(std::string_view source, std::uint64_t now_ms, bool one_time_code) const;
  void record_success(std::string_view source);
  void record_failure(std::string_view source, std::uint64_t now_ms);
  std::optional<SourceRecord> record(std::string_view source) const;
  std::size_t source_count() const { return sources_.size(); }

 private:
  struct KeyedHash {
    std::array<std::uint8_t, 16> key{};
    std::size_t operator()(const std::string& s) const;
  };
  struct Failure {
    std::uint64_t at_ms;
    std::string source;
  };
  std::deque<Failure> failures_;  // oldest first
  std::unordered_map<std::string, SourceRecord, KeyedHash> sources_;
};

// ---- what became of an admitted request ----

// An admitted request is followed by a second entry once its session went
// live or its viewer was never reached (or, reached, was turned away after
// all), so that the log never shows an admission as a session that was not.
struct SessionLive {
  bool operator==(const SessionLive&) const = default;
};
struct SessionNeverReached {
  bool operator==(const SessionNeverReached&) const = default;
};
struct SessionRefused {
  std::string code;  // the refusal code the viewer was sent
  bool operator==(const SessionRefused&) const = default;
};
using SessionOutcome = std::variant<SessionLive, SessionNeverReached, SessionRefused>;
inline constexpr std::string_view kSessionOutcomeCredential = "session";
// "Admitted { outcome: Live }", "Admitted { outcome: NeverReached }",
// "Admitted { outcome: Refused, code: session_limit }".
std::string session_outcome_text(const SessionOutcome& outcome);

// ---- the policy ----

class AccessPolicy {
 public:
  struct Options {
    std::optional<std::filesystem::path> config_path;  // re-read for every decision when given
    std::shared_ptr<AccessLog> log;                    // every decision appended when given
    std::shared_ptr<CredentialStore> credentials;
    ScheduleClock clock = local_schedule_clock;
    UnattendedConfig config;  // as the hosting switch read it
  };
  explicit AccessPolicy(Options options);

  // The answer, and the decision's entry in the access log (none without a
  // log, or when nothing was logged: an unreadable configuration).
  struct Decision {
    GateAnswer answer;
    std::optional<AccessLog::Ticket> entry;
  };
  // Runs on the thread that decides the offer; reads unattended.json and may
  // wait on the keychain and the password hash, never on the access log
  // (its entry is posted to the log's writer).
  Decision decide(const IncomingRequest& request);
  GateAnswer decide_access(const IncomingRequest& request) { return decide(request).answer; }
  // Waits at most until `deadline` for a decision's entry to be on disk; why
  // not otherwise (AccessLog::wait_written).
  base::Result<void, std::string> wait_recorded(AccessLog::Ticket entry,
                                                std::chrono::steady_clock::time_point deadline) const;
  // Posts the entry of what became of a request this policy admitted.
  void record_outcome(const IncomingRequest& request, const SessionOutcome& outcome);

  // For status and tests.
  UnattendedConfig config() const;
  std::optional<SourceRecord> source_record(std::string_view source) const;

 private:
  const std::optional<std::filesystem::path> config_path_;
  const std::shared_ptr<AccessLog> log_;
  const std::shared_ptr<CredentialStore> credentials_;
  const ScheduleClock clock_;
  mutable std::mutex config_mutex_;
  UnattendedConfig config_;
  mutable std::mutex lockout_mutex_;
  LockoutState lockout_;
};

}  // namespace tr::host_service
