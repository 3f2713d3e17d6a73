/*
 * Sends a crash report as a JSON POST to the rendezvous service. Nothing is returned or thrown on
 * purpose: the result shows only in a CrashUploadState, as a higher sent count or an error text.
 * The calls without a state argument share one process-wide state, whose error text is guarded by
 * a mutex.
 */
#include "tr/rdv_client/crash_upload.hpp"

#include "http.hpp"
#include "tr/rdv_client/address.hpp"

namespace tr::rdv_client {

std::optional<std::string> CrashUploadState::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void CrashUploadState::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(text);
}

CrashUploadState& crash_state() {
  static CrashUploadState state;
  return state;
}

std::uint64_t crash_sent_count() { return crash_state().sent_count(); }
std::optional<std::string> crash_last_error() { return crash_state().last_error(); }
void crash_set_last_error(std::optional<std::string> text) { crash_state().set_last_error(std::move(text)); }

void upload_crash_report(const base::Json& report) { upload_crash_report_to(rdv_base_url(), report, crash_state()); }

void upload_crash_report_to(std::string_view base, const base::Json& report, CrashUploadState& state) {
  // Tested before the upload: uploads running at the same time may pass 50 a little.
  if (state.sent_count() >= kMaxCrashUploadsPerRun) return;
  std::string body = base::dump_json(report);
  // Checked before the agent exists, so a refused address gets no request.
  if (auto allowed = check_rdv_address(base); !allowed) {
    state.set_last_error(allowed.error());
    return;
  }
  HttpAgent agent(kCrashUploadTimeoutMs, {});
  HttpRequest request{"POST", std::string(base) + std::string(kCrashPath), {}, std::move(body)};
  request.headers.emplace_back("content-type", "application/json");
  HttpOutcome outcome = agent.perform(request);
  if (outcome.failure) {
    state.set_last_error(*outcome.failure);
    return;
  }
  // Only a 2xx uses up the per-run limit and clears the earlier error. A 302 or 503 leaves the
  // count alone and is stored as "HTTP 302" or "HTTP 503".
  if (outcome.status >= 200 && outcome.status <= 299) {
    state.sent_.fetch_add(1, std::memory_order_acq_rel);
    state.set_last_error(std::nullopt);
    return;
  }
  state.set_last_error("HTTP " + std::to_string(outcome.status));
}

void crash_upload_thread(base::Json report) { upload_crash_report(report); }

}  // namespace tr::rdv_client
