#pragma once
// Crash reports to the rendezvous service: one upload per report on the
// "tr-crash" thread, at most 50 successful uploads per run.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/json.hpp"

namespace tr::rdv_client {

inline constexpr std::uint64_t kMaxCrashUploadsPerRun = 50;
inline constexpr long kCrashUploadTimeoutMs = 10'000;
inline constexpr std::string_view kCrashPath = "/v1/crash";
inline constexpr std::string_view kCrashThreadName = "tr-crash";

// The count of successful uploads and the last upload error. The program has
// one (crash_state()); crash reporting shows both.
class CrashUploadState {
 public:
  std::uint64_t sent_count() const { return sent_.load(std::memory_order_acquire); }
  std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> text);

 private:
  friend void upload_crash_report_to(std::string_view base, const base::Json& report, CrashUploadState& state);
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;
};

CrashUploadState& crash_state();
std::uint64_t crash_sent_count();
std::optional<std::string> crash_last_error();
void crash_set_last_error(std::optional<std::string> text);

// Sends one report unchanged to rdv_base_url() + "/v1/crash"; the outcome shows
// only in the count and the last error.
void upload_crash_report(const base::Json& report);
void upload_crash_report_to(std::string_view base, const base::Json& report, CrashUploadState& state);

// Body of the "tr-crash" thread: uploads the report and ends.
void crash_upload_thread(base::Json report);

}  // namespace tr::rdv_client
