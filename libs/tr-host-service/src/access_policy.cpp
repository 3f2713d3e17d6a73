/*
 * Decides whether an incoming remote request is admitted, refused or put to a person, and logs
 * that decision. AccessPolicy::decide drives the flow: it reloads the configuration, takes one
 * clock reading, consults LockoutState, checks the credential, then hands a plain summary to
 * evaluate_admission, which holds the rules and touches no shared state. The resulting Admission
 * is turned into text for the log and into a GateAnswer for the caller. LockoutState does no
 * locking itself, so AccessPolicy guards it with lockout_mutex_, while config_mutex_ guards
 * config_; decide never holds both at once.
 */
#include "tr/host_service/access_policy.hpp"

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "tr/base/hash.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/host_service/password.hpp"

namespace tr::host_service {
namespace {

constexpr std::size_t kMaxLogTextChars = 128;

std::string_view reason_name(AcceptReason r) {
  switch (r) {
    case AcceptReason::OneTimeCode: return "OneTimeCode";
    case AcceptReason::Password: return "Password";
    case AcceptReason::TrustedAutoAccept: return "TrustedAutoAccept";
  }
  return "?";
}

std::string_view reason_name(DenyReason r) {
  switch (r) {
    case DenyReason::Blocked: return "Blocked";
    case DenyReason::LockedOut: return "LockedOut";
    case DenyReason::BadCredential: return "BadCredential";
    case DenyReason::UnattendedOff: return "UnattendedOff";
    case DenyReason::OutsideSchedule: return "OutsideSchedule";
    case DenyReason::NotTrusted: return "NotTrusted";
    case DenyReason::NoApprover: return "NoApprover";
  }
  return "?";
}

// Last step for a password or trusted-device acceptance. Under any mode but PasswordOnly the
// acceptance becomes a request for approval that carries the approvers' device ids, and an empty
// approver list is a denial because nobody could answer.
Admission apply_approval_mode(const UnattendedConfig& c, AcceptReason reason) {
  if (c.approval == ApprovalMode::PasswordOnly) return Accept{reason};
  if (c.approvers.empty()) return Deny{DenyReason::NoApprover};
  NeedPhoneApproval n;
  for (const auto& a : c.approvers) n.approvers.push_back(a.device_id);
  return n;
}

bool inside_schedules(const UnattendedConfig& c, std::uint16_t minute, std::uint8_t weekday) {
  // No schedules means no time limit, not "never open".
  if (c.schedules.empty()) return true;
  return std::any_of(c.schedules.begin(), c.schedules.end(),
                     [&](const Schedule& s) { return schedule_contains(s, minute, weekday); });
}

}  // namespace

// Lower-case codes given to the requester, kept separate from the reason_name spellings used in
// the log. A value outside the enum falls through to "policy_error", so it still refuses.
std::string_view refusal_code(DenyReason reason) {
  switch (reason) {
    case DenyReason::Blocked: return "blocked";
    case DenyReason::LockedOut: return "locked_out";
    case DenyReason::BadCredential: return "bad_credential";
    case DenyReason::UnattendedOff: return "unattended_off";
    case DenyReason::OutsideSchedule: return "outside_schedule";
    case DenyReason::NotTrusted: return "not_trusted";
    case DenyReason::NoApprover: return "no_approver";
  }
  return "policy_error";
}

std::string admission_text(const Admission& admission) {
  struct Printer {
    std::string operator()(const Accept& a) const {
      return "Accept { reason: " + std::string(reason_name(a.reason)) + " }";
    }
    std::string operator()(const Deny& d) const {
      return "Deny { reason: " + std::string(reason_name(d.reason)) + " }";
    }
    std::string operator()(const Prompt& p) const {
      return "Prompt { timeout_s: " + std::to_string(p.timeout_s) +
             ", on_timeout: " + (p.on_timeout == OnTimeout::Deny ? "Deny" : "Accept") +
             ", trusted: " + (p.trusted ? "true" : "false") + " }";
    }
    std::string operator()(const NeedPhoneApproval& n) const {
      std::string out = "NeedPhoneApproval { approvers: [";
      for (std::size_t i = 0; i < n.approvers.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : n.approvers[i]) {
          // Quotes and backslashes in a device id are escaped so an id cannot appear to end its
          // own quoted entry: a"b is written as "a\"b".
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
      }
      return out + "] }";
    }
  };
  return std::visit(Printer{}, admission);
}

// The order of the tests decides which reason is reported. A block wins over everything, and a
// lock-out wins over even a correct credential, so r.ok counts only once both have passed.
Admission evaluate_admission(const UnattendedConfig& c, const RequestSummary& r) {
  if (std::find(c.blocked.begin(), c.blocked.end(), r.device_id) != c.blocked.end()) return Deny{DenyReason::Blocked};
  if (r.locked) return Deny{DenyReason::LockedOut};
  const auto t = std::find_if(c.trusted.begin(), c.trusted.end(),
                              [&](const TrustedDevice& d) { return d.device_id == r.device_id; });
  const TrustedDevice* trusted = t == c.trusted.end() ? nullptr : &*t;
  switch (r.kind) {
    case CredentialKind::None:
      // Auto-accept needs the global switch, the device's own flag, unattended access enabled and
      // an open schedule. If one is missing the request is not denied here; a trusted device drops
      // through to the prompt.
      if (trusted != nullptr && c.enabled && c.prompt.auto_accept_trusted && trusted->auto_accept &&
          inside_schedules(c, r.minute, r.weekday))
        return apply_approval_mode(c, AcceptReason::TrustedAutoAccept);
      if (trusted == nullptr && c.prompt.deny_unknown) return Deny{DenyReason::NotTrusted};
      return Prompt{c.prompt.timeout_s, c.prompt.on_timeout, trusted != nullptr};
    case CredentialKind::Password:
      // The credential is tested before the settings, so a wrong password gets the same reason
      // whatever the enabled, schedule and trust settings are.
      if (!r.ok) return Deny{DenyReason::BadCredential};
      if (!c.enabled) return Deny{DenyReason::UnattendedOff};
      if (!inside_schedules(c, r.minute, r.weekday)) return Deny{DenyReason::OutsideSchedule};
      if (trusted == nullptr && c.trusted_only) return Deny{DenyReason::NotTrusted};
      return apply_approval_mode(c, AcceptReason::Password);
    case CredentialKind::OneTimeCode:
      // A one-time code skips the enabled flag, schedules, trust and approval mode; only the block
      // list and a lock-out can stop it.
      return r.ok ? Admission{Accept{AcceptReason::OneTimeCode}} : Admission{Deny{DenyReason::BadCredential}};
  }
  return Deny{DenyReason::BadCredential};
}

// Makes text fit for one log field: repairs invalid UTF-8, drops control characters such as
// newlines, and keeps at most kMaxLogTextChars characters. The limit counts characters, not bytes,
// so a multi-byte sequence is never cut in half.
std::string clean_log_text(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < kMaxLogTextChars;) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte alone gives the sequence length, which is sound only because utf8_lossy has
    // already removed malformed input; the read of valid[i + 1] below relies on that too.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t c = b;
    // Only two-byte sequences need decoding, since the controls 0x80 to 0x9F are encoded that way.
    // Bytes C2 85 give (2 << 6) | 5 = 0x85, which is dropped. For longer sequences c stays the
    // lead byte, at least 0xE0, and so never looks like a control.
    if (len == 2) c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control) {
      out.append(valid, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

ClockReading local_schedule_clock() {
  ClockReading r;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec >= 0)
    r.now_ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) {
    // Minutes since local midnight, 0 to 1439: 14:30 gives 14 * 60 + 30 = 870.
    r.minute = static_cast<std::uint16_t>(local.tm_hour * 60 + local.tm_min);
    // tm_wday counts from Sunday as 0, while schedules here count from Monday as 0: Sunday becomes
    // (0 + 6) % 7 = 6 and Monday becomes 0.
    r.weekday = static_cast<std::uint8_t>((local.tm_wday + 6) % 7);
  }
  return r;
}

// ---- lock-out ----

std::size_t LockoutState::KeyedHash::operator()(const std::string& s) const {
  std::uint64_t h = 0;
  // The short hash is 8 bytes, exactly the size of h. Source strings come from outside, and the
  // random key keeps whoever picks them from predicting which ones collide.
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                   key.data());
  return static_cast<std::size_t>(h);
}

LockoutState::LockoutState()
    : sources_(16, [] {
        // libsodium has to be initialised before use, so this runs before the key is drawn. The
        // key is fixed for the life of the map, as changing it would make stored entries
        // unfindable.
        base::init_sodium();
        KeyedHash h;
        base::random_bytes(h.key);
        return h;
      }()) {}

// Two locks are tested: one on this source, and a global one that closes when enough different
// sources have failed within the window. A verified one-time code is exempt from the global lock
// but not from the source's own.
bool LockoutState::locked(std::string_view source, std::uint64_t now_ms, bool one_time_code) const {
  auto it = sources_.find(std::string(source));
  if (it != sources_.end() && it->second.locked_until > now_ms) return true;
  if (one_time_code) return false;
  // The set counts distinct sources, so many failures from one source add only one. The window is
  // checked again here because old entries are pruned only when a new failure is recorded.
  std::set<std::string_view> recent;
  for (const auto& f : failures_) {
    if (f.at_ms + kGlobalLockWindowMs > now_ms) recent.insert(f.source);
  }
  return recent.size() >= kGlobalLockSources;
}

// Forgets the source's failure count and lock, but its entries in failures_ remain and still count
// towards the global lock until they age out.
void LockoutState::record_success(std::string_view source) { sources_.erase(std::string(source)); }

void LockoutState::record_failure(std::string_view source, std::uint64_t now_ms) {
  while (!failures_.empty() && failures_.front().at_ms + kGlobalLockWindowMs <= now_ms) failures_.pop_front();
  failures_.push_back(Failure{now_ms, std::string(source)});
  auto it = sources_.find(std::string(source));
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSourceRecords) {
      // Makes room by dropping one record whose lock is not running. If all are still locked, none
      // is dropped and the map grows past the limit, so a new source cannot push out a live lock.
      auto expired = std::find_if(sources_.begin(), sources_.end(),
                                  [&](const auto& kv) { return kv.second.locked_until <= now_ms; });
      if (expired != sources_.end()) sources_.erase(expired);
    }
    it = sources_.emplace(std::string(source), SourceRecord{}).first;
  }
  SourceRecord& rec = it->second;
  ++rec.failures;
  if (rec.failures >= kSourceLockAfterFailures) {
    // The lock doubles with each failure from the threshold on: reaching it gives
    // kSourceLockBaseMs, the next failure twice that, then four times. The cap of 20 bounds the
    // shift, and kSourceLockMaxMs bounds the result.
    const std::uint32_t doublings = std::min<std::uint32_t>(rec.failures - kSourceLockAfterFailures, 20);
    rec.locked_until = now_ms + std::min<std::uint64_t>(kSourceLockBaseMs << doublings, kSourceLockMaxMs);
  }
}

std::optional<SourceRecord> LockoutState::record(std::string_view source) const {
  auto it = sources_.find(std::string(source));
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

// ---- the policy ----

AccessPolicy::AccessPolicy(Options o)
    : config_path_(std::move(o.config_path)),
      log_(std::move(o.log)),
      credentials_(std::move(o.credentials)),
      clock_(o.clock ? std::move(o.clock) : ScheduleClock(local_schedule_clock)),
      config_(std::move(o.config)) {}

// Returns a copy, so the caller can read it without the mutex while decide replaces config_.
UnattendedConfig AccessPolicy::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

std::optional<SourceRecord> AccessPolicy::source_record(std::string_view source) const {
  std::lock_guard lock(lockout_mutex_);
  return lockout_.record(source);
}

AccessPolicy::Decision AccessPolicy::decide(const IncomingRequest& request) {
  // 1. The configuration, fresh for every decision.
  if (config_path_) {
    auto read = parse_unattended_config(*config_path_);
    if (!read) {
      base::diag("unattended config unreadable (" + base::escape_display_text(read.error().text) + "); refusing");
      // An unreadable configuration refuses the request instead of falling back on the previous
      // config_. No log entry is posted, hence the empty ticket.
      return Decision{Refuse{std::string(kRefusePolicyError)}, std::nullopt};
    }
    std::lock_guard lock(config_mutex_);
    config_ = std::move(*read);
  }
  // 2. One clock reading for everything below.
  const ClockReading now = clock_();
  // 3. The lock test.
  bool locked = false;
  {
    std::lock_guard lock(lockout_mutex_);
    locked = lockout_.locked(request.source, now.now_ms, request.code_verified);
  }
  // 4. The credential.
  CredentialKind kind = CredentialKind::None;
  bool ok = false;
  std::string_view label;
  if (request.code_verified) {
    kind = CredentialKind::OneTimeCode;
    ok = true;
    label = locked ? "locked-out" : "one-time-code";
  } else if (!request.password) {
    label = locked ? "locked-out" : "none";
  } else if (locked) {
    kind = CredentialKind::Password;
    label = "locked-out";  // not compared, not counted
  } else {
    kind = CredentialKind::Password;
    // The comparison runs before lockout_mutex_ is taken, so other requests do not wait on it.
    // Without stored credentials every password counts as bad and is recorded as a failure.
    ok = credentials_ != nullptr && verify_unattended_password(*credentials_, *request.password);
    std::lock_guard lock(lockout_mutex_);
    if (ok) {
      lockout_.record_success(request.source);
    } else {
      lockout_.record_failure(request.source, now.now_ms);
    }
    label = ok ? "password-ok" : "password-bad";
  }
  // 5. The rules.
  Admission admission;
  {
    std::lock_guard lock(config_mutex_);
    admission =
        evaluate_admission(config_, RequestSummary{request.device_id, kind, ok, locked, now.minute, now.weekday});
  }
  // 6. The log, written by its own thread: nobody deciding waits on the file.
  std::optional<AccessLog::Ticket> entry;
  if (log_) {
    entry = log_->post(clean_log_text(request.device_id), clean_log_text(request.source), label,
                       clean_log_text(admission_text(admission)), now.now_ms);
  }
  // 7. The answer.
  struct ToAnswer {
    GateAnswer operator()(const Accept&) const { return Admit{}; }
    GateAnswer operator()(const Deny& d) const { return Refuse{std::string(refusal_code(d.reason))}; }
    GateAnswer operator()(const Prompt& p) const {
      // The configured timeout is forced into the allowed range only here; the log entry shows the
      // value as configured.
      return Ask{std::clamp(p.timeout_s, kMinPromptSeconds, kMaxPromptSeconds), 0};
    }
    GateAnswer operator()(const NeedPhoneApproval&) const {
      return Refuse{std::string(kRefusePhoneApprovalUnavailable)};
    }
  };
  return Decision{std::visit(ToAnswer{}, admission), entry};
}

// Lets a caller wait, up to the deadline, until the entry from decide is written. With no log
// there is nothing to wait for, so it succeeds at once.
base::Result<void, std::string> AccessPolicy::wait_recorded(AccessLog::Ticket entry,
                                                            std::chrono::steady_clock::time_point deadline) const {
  if (!log_) return base::ok_result;
  return log_->wait_written(entry, deadline);
}

std::string session_outcome_text(const SessionOutcome& outcome) {
  struct Printer {
    std::string operator()(const SessionLive&) const { return "Admitted { outcome: Live }"; }
    std::string operator()(const SessionNeverReached&) const { return "Admitted { outcome: NeverReached }"; }
    std::string operator()(const SessionRefused& r) const {
      return "Admitted { outcome: Refused, code: " + r.code + " }";
    }
  };
  return std::visit(Printer{}, outcome);
}

// Posts a further entry for a request already decided, telling how its session ended up.
// kSessionOutcomeCredential fills the field where decide puts its credential label, which tells
// the two kinds of entry apart.
void AccessPolicy::record_outcome(const IncomingRequest& request, const SessionOutcome& outcome) {
  if (!log_) return;
  log_->post(clean_log_text(request.device_id), clean_log_text(request.source), kSessionOutcomeCredential,
             clean_log_text(session_outcome_text(outcome)), clock_ ? clock_().now_ms : 0);
}

}  // namespace tr::host_service
