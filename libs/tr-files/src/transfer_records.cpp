/*
 * Builds the JSON form of transfer jobs and maps their enums to text, with a parser back for the
 * direction. The list writer runs the single-job writer on each element, which in turn takes its
 * status and direction words from the two name tables. Nothing here keeps state.
 */
#include "tr/files/transfer_records.hpp"

#include <array>

#include "tr/base/enum_names.hpp"

namespace tr::files {
namespace {

// The length is spelled out, so a name dropped from the list would leave an empty entry at the
// end, not a compile error.
constexpr std::array<std::string_view, 7> kStatusNames = {"queued", "running",   "paused", "done",
                                                          "failed", "cancelled", "skipped"};
// One table serves both ways, so parse_direction looks for the same words that direction_name
// gives out.
constexpr std::array<std::string_view, 2> kDirectionNames = {"upload", "download"};

// Absent text becomes null and an empty string stays a string, so a reader can tell the two apart.
tr::base::Json optional_text(const std::optional<std::string>& s) {
  return s ? tr::base::Json(*s) : tr::base::Json(nullptr);
}

}  // namespace

std::string_view job_status_name(JobStatus s) { return tr::base::name_of(kStatusNames, s); }
std::string_view direction_name(TransferDirection d) { return tr::base::name_of(kDirectionNames, d); }
std::optional<TransferDirection> parse_direction(std::string_view s) {
  return tr::base::parse_name<TransferDirection>(kDirectionNames, s);
}

tr::base::Json write_transfer_job(const TransferJob& j) {
  using tr::base::Json;
  Json o = Json::object();
  o["id"] = j.id;
  o["direction"] = direction_name(j.direction);
  o["name"] = j.name;
  o["local"] = j.local;
  o["root"] = j.root;
  o["path"] = j.path;
  o["totalBytes"] = j.total_bytes;
  o["doneBytes"] = j.done_bytes;
  o["totalChunks"] = j.total_chunks;
  o["doneChunks"] = j.done_chunks;
  o["lanes"] = j.lanes;
  o["bps"] = tr::base::json_f64(j.bps);
  o["avgBps"] = tr::base::json_f64(j.avg_bps);
  // The key is written even without an estimate; null then stands for "not known".
  o["etaSecs"] = j.eta_secs ? tr::base::json_f64(*j.eta_secs) : Json(nullptr);
  o["status"] = job_status_name(j.status);
  o["error"] = optional_text(j.error);
  o["retries"] = j.retries;
  o["reconnects"] = j.reconnects;
  o["skippedBytes"] = j.skipped_bytes;
  o["wireBytes"] = j.wire_bytes;
  o["cdcReusedBytes"] = j.cdc_reused_bytes;
  o["rootHash"] = optional_text(j.root_hash);
  o["elapsedSecs"] = tr::base::json_f64(j.elapsed_secs);
  return o;
}

tr::base::Json write_job_list(const std::vector<TransferJob>& jobs) {
  tr::base::Json a = tr::base::Json::array();
  for (const auto& j : jobs) a.push_back(write_transfer_job(j));
  return a;
}

}  // namespace tr::files
