/*
 * Checks who gets into an unattended host, from the pure admission rules up to a policy working on
 * real files. The first tests feed evaluate_admission, the printed forms, clean_log_text and
 * LockoutState with literal values and explicit times, so they need no clock or disk. The Policy
 * fixture adds a settable clock and stored files: a test writes a configuration, asks with a code,
 * a password or nothing, and compares the answer and often the last log entry. Entries may reach
 * the file after the decision, so the log has to be flushed before it is read.
 */
#include "tr/host_service/access_policy.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tr/base/file.hpp"
#include "tr/base/file_lock.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/host_service/password.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr std::string_view kPassword = "abcde fghij";
constexpr std::uint64_t kMonday = 1'700'000'000'000;  // any instant: the reading is what counts

// One hash for the whole program: Argon2id is slow on purpose.
const std::string& stored_hash() {
  static const std::string h = *hash_unattended_password(kPassword);
  return h;
}

UnattendedConfig enabled_config() {
  UnattendedConfig c;
  c.enabled = true;
  return c;
}

// The rules apply in a fixed order, and the table pins it with requests that match more than one.
// A blocked device is refused even with a valid code or while locked out, a lock-out beats a valid
// code, and a valid one-time code is accepted before the enabled flag or the approval mode matter.
// After that the credential decides the path: without one the result is auto-accept, a prompt or
// NotTrusted, while a password has to be right and then pass the remaining limits.
TEST(AdmissionRules, Table) {
  UnattendedConfig trusted_auto = enabled_config();
  trusted_auto.trusted = {{"T", "Desk", 0, true}};
  UnattendedConfig trusted_off = trusted_auto;
  trusted_off.enabled = false;
  UnattendedConfig trusted_scheduled = trusted_auto;
  // The window is half open: minute 1019 (16:59) is inside and minute 1020 (17:00) is outside. A
  // request carries Monday as weekday 0, while the window's first field is 1 for the same day.
  trusted_scheduled.schedules = {{1, 540, 1020}};  // Monday 09:00-17:00
  UnattendedConfig trusted_no_auto = trusted_auto;
  trusted_no_auto.prompt.auto_accept_trusted = false;
  UnattendedConfig deny_unknown = enabled_config();
  deny_unknown.prompt.deny_unknown = true;
  UnattendedConfig blocked_and_trusted = trusted_auto;
  blocked_and_trusted.blocked = {"T"};
  UnattendedConfig trusted_only = enabled_config();
  trusted_only.trusted_only = true;
  UnattendedConfig phone = enabled_config();
  phone.approval = ApprovalMode::PasswordAndPhone;
  UnattendedConfig phone_approvers = phone;
  phone_approvers.approvers = {{"A1", "Phone", "00"}, {"A\"2", "Phone 2", "01"}};
  UnattendedConfig scheduled = enabled_config();
  scheduled.schedules = {{1, 540, 1020}};
  UnattendedConfig prompt_custom;
  prompt_custom.prompt = {true, false, 7, OnTimeout::Accept};

  using K = CredentialKind;
  struct Case {
    const char* what;
    // Held by reference, so the named configurations above have to outlive the table. The case
    // that passes a fresh enabled_config() works because brace-initialising an aggregate extends
    // the temporary's life to that of the array.
    const UnattendedConfig& config;
    // The values are, in order, the device id, the credential kind, whether that credential was
    // right, whether the source is locked out, the minute of the day and the weekday. So {"T",
    // None, false, false, 1020, 0} is device T without a credential on Monday at 17:00.
    RequestSummary request;
    Admission expected;
  };
  const UnattendedConfig defaults;
  const Case cases[] = {
      {"one-time code whatever enabled says",
       defaults,
       {"X", K::OneTimeCode, true, false, 0, 0},
       Accept{AcceptReason::OneTimeCode}},
      {"one-time code ignores schedules and approval",
       phone,
       {"X", K::OneTimeCode, true, false, 0, 3},
       Accept{AcceptReason::OneTimeCode}},
      {"blocked beats a valid code",
       blocked_and_trusted,
       {"T", K::OneTimeCode, true, false, 0, 0},
       Deny{DenyReason::Blocked}},
      {"blocked beats the lock-out", blocked_and_trusted, {"T", K::None, false, true, 0, 0}, Deny{DenyReason::Blocked}},
      {"locked", defaults, {"X", K::OneTimeCode, true, true, 0, 0}, Deny{DenyReason::LockedOut}},
      {"trusted auto-accept",
       trusted_auto,
       {"T", K::None, false, false, 0, 0},
       Accept{AcceptReason::TrustedAutoAccept}},
      {"trusted while disabled is prompted",
       trusted_off,
       {"T", K::None, false, false, 0, 0},
       Prompt{30, OnTimeout::Deny, true}},
      {"trusted outside every window is prompted",
       trusted_scheduled,
       {"T", K::None, false, false, 1020, 0},
       Prompt{30, OnTimeout::Deny, true}},
      {"trusted inside a window",
       trusted_scheduled,
       {"T", K::None, false, false, 1019, 0},
       Accept{AcceptReason::TrustedAutoAccept}},
      {"trusted but auto-accept off",
       trusted_no_auto,
       {"T", K::None, false, false, 0, 0},
       Prompt{30, OnTimeout::Deny, true}},
      {"unknown device prompted with the configured rules",
       prompt_custom,
       {"X", K::None, false, false, 0, 0},
       Prompt{7, OnTimeout::Accept, false}},
      {"unknown device with denyUnknown",
       deny_unknown,
       {"X", K::None, false, false, 0, 0},
       Deny{DenyReason::NotTrusted}},
      {"wrong password", enabled_config(), {"X", K::Password, false, false, 0, 0}, Deny{DenyReason::BadCredential}},
      {"right password, disabled", defaults, {"X", K::Password, true, false, 0, 0}, Deny{DenyReason::UnattendedOff}},
      {"right password Monday 17:00",
       scheduled,
       {"X", K::Password, true, false, 1020, 0},
       Deny{DenyReason::OutsideSchedule}},
      {"right password Monday 16:59",
       scheduled,
       {"X", K::Password, true, false, 1019, 0},
       Accept{AcceptReason::Password}},
      {"right password, trusted only, unknown",
       trusted_only,
       {"X", K::Password, true, false, 0, 0},
       Deny{DenyReason::NotTrusted}},
      {"phone approval, no approvers", phone, {"X", K::Password, true, false, 0, 0}, Deny{DenyReason::NoApprover}},
      {"phone approval with approvers",
       phone_approvers,
       {"X", K::Password, true, false, 0, 0},
       NeedPhoneApproval{{"A1", "A\"2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_admission(c.config, c.request), c.expected) << c.what;
}

TEST(AdmissionRules, PrintedFormsAndCodes) {
  struct Case {
    Admission a;
    const char* text;
  };
  const Case cases[] = {
      {Accept{AcceptReason::OneTimeCode}, "Accept { reason: OneTimeCode }"},
      {Accept{AcceptReason::TrustedAutoAccept}, "Accept { reason: TrustedAutoAccept }"},
      {Deny{DenyReason::OutsideSchedule}, "Deny { reason: OutsideSchedule }"},
      {Prompt{0, OnTimeout::Deny, false}, "Prompt { timeout_s: 0, on_timeout: Deny, trusted: false }"},
      {Prompt{45, OnTimeout::Accept, true}, "Prompt { timeout_s: 45, on_timeout: Accept, trusted: true }"},
      {NeedPhoneApproval{}, "NeedPhoneApproval { approvers: [] }"},
      {NeedPhoneApproval{{"1", "a\"b\\c"}}, "NeedPhoneApproval { approvers: [\"1\", \"a\\\"b\\\\c\"] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(admission_text(c.a), c.text);
  const std::pair<DenyReason, const char*> codes[] = {
      {DenyReason::Blocked, "blocked"},
      {DenyReason::LockedOut, "locked_out"},
      {DenyReason::BadCredential, "bad_credential"},
      {DenyReason::UnattendedOff, "unattended_off"},
      {DenyReason::OutsideSchedule, "outside_schedule"},
      {DenyReason::NotTrusted, "not_trusted"},
      {DenyReason::NoApprover, "no_approver"},
  };
  for (const auto& [r, code] : codes) EXPECT_EQ(refusal_code(r), code);
}

// Gives 200 characters in 400 bytes, so a limit of 128 characters keeps 256 bytes, while a limit
// of 128 bytes would keep just 64 characters.
std::string repeat_utf8() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // e with acute, two bytes
  return s;
}

TEST(CleanLogText, DropsControlsAndKeeps128Characters) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"line feed removed", "12\n34", "1234"},
      {"C0, DEL and C1 removed",
       "a\x01\x1f\x7f\xc2\x80\xc2\x9f"
       "b",
       "ab"},
      {"non-ASCII kept", "B\xc3\xbcro \xe2\x80\xae", "B\xc3\xbcro \xe2\x80\xae"},
      {"200 characters cut to 128", std::string(200, 's'), std::string(128, 's')},
      {"characters counted, not bytes", repeat_utf8(), repeat_utf8().substr(0, 256)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log_text(c.in), c.out) << c.what;
}

TEST(Lockout, BackOffDoublesToAnHour) {
  LockoutState s;
  const std::uint64_t t = 1'000'000;
  // Lock lengths in milliseconds after failures 1 to 13 from one source. The first four cost
  // nothing, the fifth locks for 30 s, and each further one doubles that, up to 1920 s for the
  // eleventh. The twelfth would give 3840 s and is cut to 3600 s, as is the thirteenth.
  const std::uint64_t expected[] = {0,      0,      0,      0,       30000,   60000,  120000,
                                    240000, 480000, 960000, 1920000, 3600000, 3600000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    s.record_failure("src", t);
    const auto rec = *s.record("src");
    EXPECT_EQ(rec.failures, i + 1);
    EXPECT_EQ(rec.locked_until == 0 ? 0 : rec.locked_until - t, expected[i]) << "failure " << i + 1;
  }
  EXPECT_TRUE(s.locked("src", t + 3'599'999, false));
  EXPECT_FALSE(s.locked("src", t + 3'600'000, false));
  s.record_success("src");
  EXPECT_FALSE(s.record("src").has_value());
}

// The global rule locks everybody once 20 different sources have failed within the window. The
// third argument of locked() marks a request with a one-time code, which skips this rule but not
// the lock of its own source.
TEST(Lockout, GlobalRuleCountsDistinctSourcesAndSparesOneTimeCodes) {
  LockoutState s;
  const std::uint64_t t = 5'000'000;
  // Forty failures lock this source on its own account, yet add just one to the count of distinct
  // sources. With the 18 below that makes 19, and src18 is the twentieth.
  for (int i = 0; i < 40; ++i) s.record_failure("one-noisy-source", t);
  EXPECT_FALSE(s.locked("elsewhere", t, false)) << "one source alone never locks everybody";
  for (int i = 0; i < 18; ++i) s.record_failure("src" + std::to_string(i), t + 1);
  EXPECT_FALSE(s.locked("elsewhere", t + 1, false)) << "19 distinct sources";
  s.record_failure("src18", t + 2);
  EXPECT_TRUE(s.locked("elsewhere", t + 2, false)) << "20 distinct sources";
  EXPECT_FALSE(s.locked("elsewhere", t + 2, true)) << "one-time codes are exempt";
  EXPECT_TRUE(s.locked("one-noisy-source", t + 2, true)) << "but not from their own source's lock";
  // The noisy source's failures lie at t. At t + kGlobalLockWindowMs they no longer count, which
  // leaves the 19 sources that failed at t + 1 and t + 2, one short of the rule.
  EXPECT_TRUE(s.locked("elsewhere", t + kGlobalLockWindowMs - 1, false));
  EXPECT_FALSE(s.locked("elsewhere", t + kGlobalLockWindowMs, false)) << "the oldest failure has aged out";
}

TEST(Lockout, SourceMapStaysNearItsLimit) {
  LockoutState s;
  const std::uint64_t t = 10'000'000;
  for (std::size_t i = 0; i < kMaxSourceRecords; ++i) s.record_failure(std::to_string(i), t);
  EXPECT_EQ(s.source_count(), kMaxSourceRecords);
  s.record_failure("new", t);  // every record is unlocked, so one goes
  EXPECT_EQ(s.source_count(), kMaxSourceRecords);
  // The limit gives way when eviction would free a locked source: after five failures each, all
  // records are locked at t, so the new one is added on top and the count goes one past the limit.
  LockoutState all_locked;
  for (std::size_t i = 0; i < kMaxSourceRecords; ++i)
    for (int k = 0; k < 5; ++k) all_locked.record_failure(std::to_string(i), t);
  all_locked.record_failure("new", t);
  EXPECT_EQ(all_locked.source_count(), kMaxSourceRecords + 1) << "locked records are never evicted";
}

// A policy over a real configuration file, access log and an in-memory keychain.
class Policy : public ::testing::Test {
 protected:
  // log_ has to be set before make() copies it into the options. The configuration file can be
  // replaced later in a test, since a change to it applies from the next request.
  void SetUp() override {
    ASSERT_TRUE(store_->set(kUnattendedPasswordAccount, stored_hash()).ok());
    auto log = prepare_access_log(dir_.path() / "access.log");
    ASSERT_TRUE(log.ok());
    log_ = *log;
    write(enabled_config());
    policy_ = make();
  }
  std::unique_ptr<AccessPolicy> make() {
    AccessPolicy::Options o;
    o.config_path = config_path_;
    o.log = log_;
    o.credentials = store_;
    // The lambda reads reading_ at each call, so a test moves the policy's time by changing that
    // member. It captures this, so the policy must not outlive the fixture.
    o.clock = [this] { return reading_; };
    return std::make_unique<AccessPolicy>(std::move(o));
  }
  // ASSERT_TRUE returns from this helper only, so a failed write marks the test as failed but does
  // not stop its body.
  void write(const UnattendedConfig& c) { ASSERT_TRUE(write_unattended_config(config_path_, c).ok()); }
  GateAnswer ask(IncomingRequest r) { return policy_->decide_access(r); }
  static IncomingRequest code(std::string device, std::string source = "198.51.100.7:4000") {
    return IncomingRequest{std::move(device), "name", std::move(source), std::nullopt, true};
  }
  static IncomingRequest password(std::string pw, std::string source = "198.51.100.7:4000", std::string device = "42") {
    return IncomingRequest{std::move(device), "name", std::move(source), std::move(pw), false};
  }
  static IncomingRequest nothing(std::string device = "42") {
    return IncomingRequest{std::move(device), "name", "", std::nullopt, false};
  }
  // The last entry of the access log.
  Entry last_entry() {
    // Entries are written behind the decision, so the file is read after a flush of up to 30 s. A
    // last line that does not parse gives an empty Entry, which then fails the caller's
    // comparisons.
    EXPECT_TRUE(log_->flush(std::chrono::seconds(30)));
    std::istringstream in(*base::read_file(log_->path()));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return parse_access_entry(last).value_or(Entry{});
  }
  void advance_ms(std::uint64_t ms) { reading_.now_ms += ms; }

  // Members are destroyed in reverse order: the policy goes first, while the clock reading, log
  // and store it uses still exist, and the temporary directory goes last. config_path_ is built
  // from dir_, so dir_ has to stay above it.
  TempDir dir_;
  fs::path config_path_ = dir_.path() / "unattended.json";
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AccessLog> log_;
  ClockReading reading_{kMonday, 600, 0};
  std::unique_ptr<AccessPolicy> policy_;
};

TEST_F(Policy, HostLoopRequestsAreAdmittedByTheirCodeAndLogged) {
  write(UnattendedConfig{});  // unattended access off, no schedules
  EXPECT_EQ(ask(code("42\nforged")), GateAnswer{Admit{}});
  const Entry e = last_entry();
  EXPECT_EQ(e.device_id, "42forged");
  EXPECT_EQ(e.source, "198.51.100.7:4000");
  EXPECT_EQ(e.credential, "one-time-code");
  EXPECT_EQ(e.decision, "Accept { reason: OneTimeCode }");
  EXPECT_EQ(e.ts_ms, kMonday);
  ASSERT_TRUE(open_access_log(log_->path()).ok());
}

// An admission is followed in the log by what became of it, so that a viewer
// that never came is not left standing as a session.
TEST_F(Policy, WhatBecameOfAnAdmissionFollowsItInTheLog) {
  struct Case {
    SessionOutcome outcome;
    std::string decision;
  };
  const Case cases[] = {
      {SessionLive{}, "Admitted { outcome: Live }"},
      {SessionNeverReached{}, "Admitted { outcome: NeverReached }"},
      {SessionRefused{"session_limit"}, "Admitted { outcome: Refused, code: session_limit }"},
  };
  write(UnattendedConfig{});
  for (const auto& c : cases) {
    ASSERT_EQ(ask(code("42")), GateAnswer{Admit{}});
    advance_ms(5);
    policy_->record_outcome(code("42"), c.outcome);
    const Entry e = last_entry();
    EXPECT_EQ(e.decision, c.decision);
    EXPECT_EQ(e.credential, "session");
    EXPECT_EQ(e.device_id, "42");
    EXPECT_EQ(e.source, "198.51.100.7:4000");
    EXPECT_EQ(e.ts_ms, reading_.now_ms);
  }
  // Each case adds two entries, one for the decision and one for its outcome, so three cases bring
  // next_seq to 6.
  EXPECT_EQ(log_->head().next_seq, 2 * std::size(cases));
  ASSERT_TRUE(open_access_log(log_->path()).ok());
}

// Another program holds the log's lock (a stopped process in the middle of an
// append): the decisions are taken, and their entries are written, in order,
// once the lock is free; whoever waits for a decision's entry learns when.
TEST_F(Policy, AHeldLogHoldsNoDecisionUp) {
  write(UnattendedConfig{});
  auto holder =
      std::make_unique<base::FileLock>(log_->path(), base::FileLock::Open::ExistingOnly, std::chrono::milliseconds(0));
  ASSERT_TRUE(holder->held());
  testing::internal::CaptureStderr();
  std::vector<AccessLog::Ticket> entries;
  // decide() gives the answer together with a ticket for the log entry, where decide_access()
  // gives the answer alone. The answers have to come back while the lock is still held; the
  // tickets are what is left waiting.
  for (const char* device : {"1", "2", "3"}) {
    const AccessPolicy::Decision d = policy_->decide(code(device));
    EXPECT_EQ(d.answer, GateAnswer{Admit{}});
    ASSERT_TRUE(d.entry);
    entries.push_back(*d.entry);
  }
  const auto within = [](std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; };
  EXPECT_FALSE(policy_->wait_recorded(entries.front(), within(std::chrono::milliseconds(200))).ok())
      << "written through the lock";
  holder.reset();
  for (const auto entry : entries) {
    const auto recorded = policy_->wait_recorded(entry, within(std::chrono::seconds(30)));
    EXPECT_TRUE(recorded.ok()) << recorded.error();
  }
  EXPECT_TRUE(log_->flush(std::chrono::seconds(30)));
  testing::internal::GetCapturedStderr();
  std::istringstream in(*base::read_file(log_->path()));
  std::vector<std::string> devices;
  for (std::string line; std::getline(in, line);)
    devices.push_back(parse_access_entry(line).value_or(Entry{}).device_id);
  EXPECT_EQ(devices, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_TRUE(open_access_log(log_->path()).ok());
}

// The password is right in each case, so the credential stays password-ok even where the answer is
// a refusal, and no failures add up between cases. The log keeps the decision of the rules, which
// can differ from the answer: NeedPhoneApproval is logged while the caller gets
// phone_approval_unavailable.
TEST_F(Policy, PasswordPathsAndTheirCodes) {
  UnattendedConfig office = enabled_config();
  office.schedules = {{1, 540, 1020}};
  UnattendedConfig off;
  UnattendedConfig phone = enabled_config();
  phone.approval = ApprovalMode::PasswordAndPhone;
  UnattendedConfig phone_approvers = phone;
  phone_approvers.approvers = {{"A1", "Phone", "00"}};
  struct Case {
    const char* what;
    UnattendedConfig config;
    std::uint16_t minute;
    GateAnswer answer;
    std::string decision;
  };
  const Case cases[] = {
      {"disabled", off, 600, Refuse{"unattended_off"}, "Deny { reason: UnattendedOff }"},
      {"Monday 17:00 is outside", office, 1020, Refuse{"outside_schedule"}, "Deny { reason: OutsideSchedule }"},
      {"Monday 16:59 is inside", office, 1019, Admit{}, "Accept { reason: Password }"},
      {"phone approval without approvers", phone, 600, Refuse{"no_approver"}, "Deny { reason: NoApprover }"},
      {"phone approval with approvers", phone_approvers, 600, Refuse{"phone_approval_unavailable"},
       "NeedPhoneApproval { approvers: [\"A1\"] }"},
  };
  for (const auto& c : cases) {
    write(c.config);
    reading_.minute = c.minute;
    EXPECT_EQ(ask(password(std::string(kPassword))), c.answer) << c.what;
    EXPECT_EQ(last_entry().decision, c.decision) << c.what;
    EXPECT_EQ(last_entry().credential, "password-ok") << c.what;
  }
}

TEST_F(Policy, PromptTimeOutsAreClampedButLoggedAsConfigured) {
  struct Case {
    std::uint32_t configured;
    std::uint64_t asked;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {30, 30}, {600, 600}, {601, 600}, {4'000'000'000u, 600}};
  for (const auto& c : cases) {
    UnattendedConfig cfg;
    cfg.prompt.timeout_s = c.configured;
    write(cfg);
    EXPECT_EQ(ask(nothing()), GateAnswer{(Ask{c.asked, 0})}) << c.configured;
    EXPECT_EQ(last_entry().decision,
              "Prompt { timeout_s: " + std::to_string(c.configured) + ", on_timeout: Deny, trusted: false }");
    EXPECT_EQ(last_entry().credential, "none");
  }
}

TEST_F(Policy, UnreadableConfigurationRefusesWithoutLogging) {
  ASSERT_TRUE(base::write_file_atomic(config_path_, "{\"enabled\": tru\x1b").ok());
  // The head is compared before and after the request: without a readable configuration even a
  // right code is refused with policy_error, and no entry is added.
  const auto before = log_->head();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ask(code("42")), GateAnswer{Refuse{"policy_error"}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("tovak-remote: unattended config unreadable (", 0), 0u) << err;
  EXPECT_NE(err.find("); refusing\n"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << "file content is escaped in the message";
  EXPECT_EQ(log_->head(), before);
}

TEST_F(Policy, BlockedDeviceIsRefusedButItsPasswordStillCounts) {
  UnattendedConfig c = enabled_config();
  c.blocked = {"666"};
  write(c);
  EXPECT_EQ(ask(code("666")), GateAnswer{Refuse{"blocked"}});
  // The block decides the answer, but the password is still compared: the entry says password-bad
  // and the source gains one failure. Wrong passwords sent under a blocked id thus move the source
  // towards its lock.
  EXPECT_EQ(ask(password("wrong-one-1", "203.0.113.9:1", "666")), GateAnswer{Refuse{"blocked"}});
  EXPECT_EQ(last_entry().credential, "password-bad");
  EXPECT_EQ(policy_->source_record("203.0.113.9:1")->failures, 1u);
}

TEST_F(Policy, FiveWrongPasswordsLockTheSourceWithBackOff) {
  const std::string src = "203.0.113.5:999";
  // The clock stands still here, so the fifth failure locks the source until 30 000 ms from now.
  // After 29 999 ms it is still locked, and the extra millisecond further down reaches the end
  // exactly.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(password("wrong-pass-1", src)), GateAnswer{Refuse{"bad_credential"}}) << i;
  EXPECT_EQ(last_entry().credential, "password-bad");
  advance_ms(29'999);
  // The right password within the 30 s is neither compared nor counted.
  EXPECT_EQ(ask(password(std::string(kPassword), src)), GateAnswer{Refuse{"locked_out"}});
  EXPECT_EQ(last_entry().credential, "locked-out");
  EXPECT_EQ(last_entry().decision, "Deny { reason: LockedOut }");
  EXPECT_EQ(policy_->source_record(src)->failures, 5u);
  EXPECT_EQ(ask(code("42", src)), GateAnswer{Refuse{"locked_out"}}) << "the source's lock applies to codes too";
  EXPECT_EQ(ask(code("42", "192.0.2.1:1")), GateAnswer{Admit{}}) << "other sources are not affected";
  advance_ms(1);
  EXPECT_EQ(ask(password("wrong-pass-1", src)), GateAnswer{Refuse{"bad_credential"}});
  // The end of a lock does not reset the count: this is failure 6, so the new lock is 60 s,
  // counted from the time of this failure.
  EXPECT_EQ(policy_->source_record(src)->locked_until, reading_.now_ms + 60'000);
}

TEST_F(Policy, ARightPasswordClearsTheSourcesFailures) {
  const std::string src = "203.0.113.6:1";
  // Three failures, a success and two more failures: with the record cleared the count is 2 and
  // nothing is locked. If the first three still counted, the last one would be the fifth and would
  // lock the source for 30 s.
  for (int i = 0; i < 3; ++i) (void)ask(password("wrong-pass-1", src));
  EXPECT_EQ(ask(password(std::string(kPassword), src)), GateAnswer{Admit{}});
  EXPECT_FALSE(policy_->source_record(src).has_value());
  for (int i = 0; i < 2; ++i) (void)ask(password("wrong-pass-1", src));
  EXPECT_EQ(policy_->source_record(src)->locked_until, 0u);
}

TEST_F(Policy, TwentySourcesLockOutPasswordsButNotInvitedCodes) {
  // No stored hash: every check fails at once, without hashing.
  ASSERT_TRUE(store_->remove(kUnattendedPasswordAccount).ok());
  // Twenty sources fail once each: none reaches its own limit of five, so the refusals that follow
  // come from the global rule.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ask(password("wrong-pass-1", "198.51.100." + std::to_string(i) + ":1")),
              GateAnswer{Refuse{"bad_credential"}});
  ASSERT_TRUE(store_->set(kUnattendedPasswordAccount, stored_hash()).ok());
  EXPECT_EQ(ask(password(std::string(kPassword), "192.0.2.200:1")), GateAnswer{Refuse{"locked_out"}});
  EXPECT_EQ(ask(nothing()), GateAnswer{Refuse{"locked_out"}});
  EXPECT_EQ(last_entry().credential, "locked-out");
  EXPECT_EQ(ask(code("42", "192.0.2.200:1")), GateAnswer{Admit{}});
  EXPECT_EQ(last_entry().credential, "one-time-code");
  advance_ms(kGlobalLockWindowMs);
  EXPECT_EQ(ask(password(std::string(kPassword), "192.0.2.200:1")), GateAnswer{Admit{}});
}

TEST_F(Policy, KeychainFailureCountsAsAWrongPassword) {
  // An unreachable store cannot confirm a password, so the check fails closed: even the right one
  // is refused and logged as password-bad.
  store_->fail_with(CredentialError::unavailable("no Secret Service"));
  EXPECT_EQ(ask(password(std::string(kPassword))), GateAnswer{Refuse{"bad_credential"}});
  EXPECT_EQ(last_entry().credential, "password-bad");
}

// The file already says enabled, but a new policy starts from a configuration with it off, as its
// options carry none. After that, config() shows what the latest request read.
TEST_F(Policy, ConfigurationChangesApplyToTheNextRequest) {
  EXPECT_FALSE(policy_->config().enabled) << "until a request, the configuration the switch passed";
  (void)ask(code("42"));
  EXPECT_TRUE(policy_->config().enabled);
  write(UnattendedConfig{});
  EXPECT_EQ(ask(password(std::string(kPassword))), GateAnswer{Refuse{"unattended_off"}});
  EXPECT_FALSE(policy_->config().enabled);
}

TEST(LocalScheduleClock, FollowsTheLocalZone) {
  testsupport::EnvVar tz("TZ", "UTC0");
  ::tzset();
  const ClockReading r = local_schedule_clock();
  EXPECT_GT(r.now_ms, 1'600'000'000'000u);
  const std::uint64_t s = r.now_ms / 1000;
  const std::uint64_t minute = (s / 60) % 1440;
  // Day 0 was a Thursday, which is 3 when Monday is 0, hence the added 3. Day 4, 1970-01-05, gives
  // (4 + 3) % 7 = 0, a Monday.
  const std::uint64_t weekday = (s / 86400 + 3) % 7;  // 1970-01-01 was a Thursday (3)
  // The local fields come from a second reading that may be a tick later.
  EXPECT_TRUE(r.minute == minute || r.minute == (minute + 1) % 1440) << r.minute << " vs " << minute;
  // The weekday may run ahead only if the second reading crossed midnight, that is when the first
  // minute was 1439.
  EXPECT_TRUE(r.weekday == weekday || (minute == 1439 && r.weekday == (weekday + 1) % 7)) << int{r.weekday};
}

}  // namespace
}  // namespace tr::host_service
