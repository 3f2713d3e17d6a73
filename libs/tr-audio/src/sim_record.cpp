#include <array>
#include <limits>
#include <string_view>

#include "tr/audio/sim.hpp"
#include "tr/base/json_record.hpp"

namespace tr::audio {

using base::Err;
using base::Json;

namespace {

constexpr std::array<std::string_view, 12> kSpecFields = {"lossPct", "burst",   "rttMs",       "jitterMs",
                                                          "seconds", "frameMs", "red",         "fec",
                                                          "redDist", "seed",    "parityEvery", "feedLoss"};
constexpr std::size_t kRequiredSpecFields = 10;

std::string field_text(std::string_view key, std::string_view what) {
  return "field `" + std::string(key) + "` must be " + std::string(what);
}

class SpecReader {
 public:
  explicit SpecReader(const base::JsonRecord& record) : record_(record) {}

  // nullptr for an optional field left out (or given as null).
  base::Result<const Json*, std::string> get(std::size_t i) const {
    if (i >= kRequiredSpecFields) {
      const Json* v = record_.get(i);
      return v != nullptr && v->is_null() ? nullptr : v;
    }
    auto v = record_.required(i);
    if (!v) return Err{v.error().text};
    return *v;
  }

  base::Result<double, std::string> number(std::size_t i) const {
    auto v = get(i);
    if (!v) return Err{v.error()};
    if (!(*v)->is_number()) return Err{field_text(record_.key(i), "a number")};
    return (*v)->get<double>();
  }

  base::Result<std::uint64_t, std::string> unsigned_int(std::size_t i, std::uint64_t max,
                                                        std::uint64_t fallback) const {
    auto v = get(i);
    if (!v) return Err{v.error()};
    if (*v == nullptr) return fallback;
    auto u = base::as_u64(**v, record_.key(i));
    if (!u) return Err{u.error().text};
    if (*u > max) return Err{field_text(record_.key(i), "at most " + std::to_string(max))};
    return *u;
  }

  base::Result<bool, std::string> flag(std::size_t i, bool fallback) const {
    auto v = get(i);
    if (!v) return Err{v.error()};
    if (*v == nullptr) return fallback;
    if (!(*v)->is_boolean()) return Err{field_text(record_.key(i), "a boolean")};
    return (*v)->get<bool>();
  }

 private:
  const base::JsonRecord& record_;
};

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

base::Result<SimSpec, std::string> read_sim_spec(const Json& value) {
  auto opened = base::JsonRecord::open(value, kSpecFields, kRequiredSpecFields);
  if (!opened) {
    return Err{opened.error().message("struct SimSpec", kSpecFields.size(),
                                      "invalid type: expected struct SimSpec as an object or an array")};
  }
  const SpecReader r(*opened);
  SimSpec s;
  auto loss = r.number(0);
  if (!loss) return Err{loss.error()};
  auto burst = r.number(1);
  if (!burst) return Err{burst.error()};
  auto rtt = r.unsigned_int(2, kU64Max, 0);
  if (!rtt) return Err{rtt.error()};
  auto jitter = r.unsigned_int(3, kU64Max, 0);
  if (!jitter) return Err{jitter.error()};
  auto seconds = r.unsigned_int(4, kU64Max, 0);
  if (!seconds) return Err{seconds.error()};
  auto frame = r.unsigned_int(5, kU32Max, 0);
  if (!frame) return Err{frame.error()};
  auto red = r.flag(6, false);
  if (!red) return Err{red.error()};
  auto fec = r.flag(7, false);
  if (!fec) return Err{fec.error()};
  auto red_dist = r.unsigned_int(8, kU32Max, 0);
  if (!red_dist) return Err{red_dist.error()};
  auto seed = r.unsigned_int(9, kU64Max, 0);
  if (!seed) return Err{seed.error()};
  auto parity = r.unsigned_int(10, kU32Max, 0);
  if (!parity) return Err{parity.error()};
  auto feed = r.flag(11, false);
  if (!feed) return Err{feed.error()};
  s.loss_pct = *loss;
  s.burst = *burst;
  s.rtt_ms = *rtt;
  s.jitter_ms = *jitter;
  s.seconds = *seconds;
  s.frame_ms = static_cast<std::uint32_t>(*frame);
  s.red = *red;
  s.fec = *fec;
  s.red_dist = static_cast<std::uint32_t>(*red_dist);
  s.seed = *seed;
  s.parity_every = static_cast<std::uint32_t>(*parity);
  s.feed_loss = *feed;
  return s;
}

Json sim_result_json(const SimResult& result) {
  const auto maybe = [](const std::optional<double>& v) { return v ? base::json_f64(*v) : Json(nullptr); };
  Json j = Json::object();
  j["p50Ms"] = maybe(result.p50_ms);
  j["p95Ms"] = maybe(result.p95_ms);
  j["gapPct"] = base::json_f64(result.gap_pct);
  j["repairedPct"] = base::json_f64(result.repaired_pct);
  j["mos"] = maybe(result.mos);
  j["wireLossPct"] = base::json_f64(result.wire_loss_pct);
  j["kbps"] = base::json_f64(result.kbps);
  j["markersSeen"] = result.markers_seen;
  j["markersMissing"] = result.markers_missing;
  j["maxPlcRun"] = result.max_plc_run;
  return j;
}

}  // namespace tr::audio
