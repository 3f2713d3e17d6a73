#pragma once
// The host consent prompt: when the admission asks the person at this
// computer, the prompter shows the question in the user interface (event
// "host://consent"), brings the main window forward, marks the tray, and
// blocks the host loop until an answer arrives through host_consent_answer or
// the time-out plus 2 s has passed; unanswered means Deny. Every prompt ends
// with "host://consent-done" and one line on standard error. An answer that
// also trusts the device adds it to the trusted devices of unattended.json.
//
// An answer is accepted only while its prompt is pending and before the
// prompt's deadline, decided when the answer arrives: a late answer is told
// "This request already timed out." even if the prompter has not yet woken
// to notice the deadline.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/clock.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/host_service/access_policy.hpp"

namespace tr::host_service {

inline constexpr std::string_view kConsentEvent = "host://consent";
inline constexpr std::string_view kConsentDoneEvent = "host://consent-done";
inline constexpr std::string_view kConsentTimedOut = "This request already timed out.";
inline constexpr std::string_view kConsentNotFromMain = "host_consent_answer is accepted only from the main window";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayIdleTooltip = "Tovak Remote";
// The prompt waits this much longer than the time-out it shows.
inline constexpr std::uint64_t kConsentGraceUs = 2'000'000;

enum class ConsentAnswer : std::uint8_t { Allow = 0, AllowAndTrust = 1, Deny = 2 };

// "Allow", "AllowAndTrust", "Deny".
std::string_view consent_answer_name(ConsentAnswer answer);
// "accept" -> Allow, "acceptTrust" -> AllowAndTrust, any other text -> Deny.
ConsentAnswer consent_answer_from_text(std::string_view text);

// Where prompts wait for their answers (the pending-consent map). The command
// layer may bring its own map; PendingConsents below is this component's.
class ConsentWaitList {
 public:
  virtual ~ConsentWaitList() = default;
  // The clock of ids and deadlines (the monotonic clock outside tests).
  virtual const base::Clock& clock() const = 0;
  // Enters `id` (an entry of that id is replaced and its waiter released),
  // runs `show`, and, when it returns true, waits for the answer until
  // `deadline_us`. The entry is gone when this returns; nullopt: no answer.
  virtual std::optional<ConsentAnswer> enter_and_wait(const std::string& id, std::uint64_t deadline_us,
                                                      const std::function<bool()>& show) = 0;
};

// The prompts waiting for an answer, by consent request id.
class PendingConsents final : public ConsentWaitList {
 public:
  explicit PendingConsents(const base::Clock& clock = base::MonotonicClock::instance()) : clock_(clock) {}

  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ConsentAnswer> answer;
    bool dropped = false;  // replaced or timed out: no answer will come
  };

  // Registers `id` until `deadline_us` (on the clock given above); an entry
  // with the same id is replaced and its waiter released.
  std::shared_ptr<Slot> insert(const std::string& id, std::uint64_t deadline_us);
  // Delivers an answer; kConsentTimedOut when the id is not pending or its
  // deadline has passed.
  base::Result<void, std::string> answer(std::string_view id, ConsentAnswer answer);
  // Removes the entry of `slot` if it is still there.
  void remove(const std::string& id, const std::shared_ptr<Slot>& slot);
  std::size_t size() const;

  const base::Clock& clock() const override { return clock_; }
  std::optional<ConsentAnswer> enter_and_wait(const std::string& id, std::uint64_t deadline_us,
                                              const std::function<bool()>& show) override;

 private:
  struct Entry {
    std::shared_ptr<Slot> slot;
    std::uint64_t deadline_us = 0;
  };
  const base::Clock& clock_;
  mutable std::mutex mutex_;  // held for one insertion, lookup or removal, never while waiting
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process's pending consents (what host_consent_answer answers).
PendingConsents& process_pending_consents();

// The command host_consent_answer {id, answer}: only the main window may answer.
base::Result<void, std::string> host_consent_answer(PendingConsents& pending, std::string_view caller_window,
                                                    std::string_view id, std::string_view answer);

// What the prompter needs of the user interface. Window and tray requests are
// fire-and-forget: when there is no main window or tray icon they do nothing.
class ConsentSurface {
 public:
  virtual ~ConsentSurface() = default;
  // Emits a user-interface event with a JSON payload; the error text when it cannot.
  virtual base::Result<void, std::string> emit(std::string_view event, const base::Json& payload) = 0;
  // Show, un-minimise, focus and ask for critical attention, in that order.
  virtual void raise_main_window() = 0;
  // Tool tip and title of the tray icon "main".
  virtual void set_tray_text(std::string_view tooltip, std::string_view title) = 0;
};

class HostConsentPrompter {
 public:
  struct Options {
    ConsentSurface* surface = nullptr;
    ConsentWaitList* pending = nullptr;  // none: process_pending_consents()
    // Where unattended.json lies; an error text when the folder cannot be resolved.
    std::function<base::Result<std::filesystem::path, std::string>()> config_path;
    std::function<std::uint64_t()> wall_ms;           // addedMs of a trusted device
    std::function<void(std::string_view line)> diag;  // a line without prefix or line feed
  };
  explicit HostConsentPrompter(Options options);

  // Blocks for at most the time-out plus 2 s.
  ConsentAnswer ask_host_consent(const IncomingRequest& request, const Ask& timeout);

  // "Device <id>" when the name is empty.
  static std::string displayed_name(const IncomingRequest& request);

 private:
  void trust_device(const IncomingRequest& request);
  Options o_;
};

}  // namespace tr::host_service
