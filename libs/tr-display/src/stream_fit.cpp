/*
 * Chooses the picture size and rate at which a display is streamed. parse_stream_request turns
 * JSON into a request or an error text, fit_stream fits the request to the display and the
 * encoder, and stream_fit_json writes the answer. The size keeps the display's aspect until the
 * final rounding to even numbers. Each stage works on what the one before left, and limited_by
 * names the last of the display, encoder and pixel-rate limits that applied.
 */
#include "tr/display/stream_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "tr/base/json_record.hpp"
#include "tr/ipc/args.hpp"

namespace tr::display {
namespace {

using base::Err;
using base::Json;

// Listed in this order in the error for an unknown kind; a kind added to parse_resolution belongs
// here too.
constexpr std::array<std::string_view, 4> kKinds = {"native", "points", "matchWindow", "fixed"};

// Rounds down to an even number, at least 2: 1081.7 gives 1080.
std::uint32_t even_size(double v) {
  std::uint32_t n = truncate_u32(std::floor(v)) & ~1u;
  return n <= 2 ? 2 : n;
}

// The result points into object, so it is good as long as that value lives unchanged.
base::Result<const Json*, std::string> member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return Err{ipc::missing_field_message(key)};
  return &*it;
}

base::Result<std::uint32_t, std::string> read_u32(const Json& object, std::string_view key) {
  auto v = member(object, key);
  if (!v) return Err{std::move(v.error())};
  const Json& j = **v;
  auto checked = ipc::check_arg_value(ipc::ArgSpec{key, ipc::ArgType::U32}, j);
  if (!checked) return Err{std::move(checked.error())};
  // Reached after the check has passed, so -1 or a string ends as an error text, not as a
  // converted number.
  return j.get<std::uint32_t>();
}

base::Result<double, std::string> read_f64(const Json& j) {
  if (j.is_number()) return j.get<double>();
  return Err{ipc::invalid_type_message(j, "f64")};
}

base::Result<ResolutionRequest, std::string> parse_resolution(const Json& j) {
  if (!j.is_object()) return Err{ipc::invalid_type_message(j, "internally tagged enum ResolutionRequest")};
  auto kind = member(j, "kind");
  if (!kind) return Err{ipc::missing_field_message("kind")};
  if (!(*kind)->is_string()) return Err{ipc::invalid_type_message(**kind, "a string")};
  const std::string k = (*kind)->get<std::string>();
  if (k == "native") return ResolutionRequest{NativeResolution{}};
  if (k == "points") return ResolutionRequest{PointsResolution{}};
  if (k == "fixed" || k == "matchWindow") {
    auto w = read_u32(j, "width");
    if (!w) return Err{std::move(w.error())};
    auto h = read_u32(j, "height");
    if (!h) return Err{std::move(h.error())};
    if (k == "fixed") return ResolutionRequest{FixedResolution{*w, *h}};
    auto ratio = member(j, "devicePixelRatio");
    if (!ratio) return Err{std::move(ratio.error())};
    auto r = read_f64(**ratio);
    if (!r) return Err{std::move(r.error())};
    return ResolutionRequest{MatchWindowResolution{*w, *h, *r}};
  }
  return Err{ipc::unknown_variant_message(k, kKinds)};
}

}  // namespace

StreamFit fit_stream(const DisplayInfo& d, const StreamRequest& r, const EncoderLimits& limits) {
  const double pw = std::max<double>(d.pixel_width, 2), ph = std::max<double>(d.pixel_height, 2);
  const double aspect = pw / ph;
  double tw = pw, th = ph;
  if (std::holds_alternative<PointsResolution>(r.resolution)) {
    tw = std::max(d.bounds.w, 2.0);
    th = std::max(d.bounds.h, 2.0);
  } else if (const auto* f = std::get_if<FixedResolution>(&r.resolution)) {
    tw = std::max<double>(f->width, 2);
    th = std::max<double>(f->height, 2);
  } else if (const auto* m = std::get_if<MatchWindowResolution>(&r.resolution)) {
    // A ratio that is NaN, infinite, zero or negative counts as 1.
    const double ratio =
        std::isfinite(m->device_pixel_ratio) && m->device_pixel_ratio > 0 ? m->device_pixel_ratio : 1.0;
    tw = std::max<double>(m->width, 2) * ratio;
    th = std::max<double>(m->height, 2) * ratio;
  }
  // The request is a box to fit inside: 1000x1000 on a 16:9 display becomes 1000x562.5, rounded at
  // the end.
  if (tw / th > aspect) {
    tw = aspect * th;
  } else {
    th = tw / aspect;
  }

  StreamFit fit;
  double w = tw, h = th;
  // Half a pixel of slack keeps rounding error from counting as a limit. Comparing the width is
  // enough, because the height follows from the aspect.
  if (tw > pw + 0.5) {
    w = pw;
    h = ph;
    fit.limited_by = "display";
  }
  if (w > limits.max_width || h > limits.max_height) {
    w = std::min<double>(w, limits.max_width);
    h = std::min<double>(h, limits.max_height);
    if (w / h > aspect) {
      w = aspect * h;
    } else {
      h = w / aspect;
    }
    fit.limited_by = "encoder";
  }

  const double base_rate = std::max(d.refresh_hz, 1.0);
  // Zero, a negative rate or NaN asks for the display's own rate.
  double f = r.refresh_hz > 0 ? std::min(r.refresh_hz, base_rate) : base_rate;
  f = std::min(f, limits.max_refresh_hz);

  if (w * h * f > limits.max_pixel_rate) {
    // Scaling both sides by s scales the pixels by s squared. At twice the allowed rate s is
    // 0.707, so 5120x2880 becomes 3620x2036 at the same refresh rate.
    const double s = std::sqrt(limits.max_pixel_rate / (w * h * f));
    if (s >= 0.5) {
      w *= s;
      h *= s;
    } else {
      // Below half size the refresh rate gives way instead. At 60 Hz and eight times the limit,
      // halved sides still need twice the limit, so the rate drops to 30.
      w /= 2;
      h /= 2;
      f = std::max(std::floor(limits.max_pixel_rate / (w * h)), 1.0);
    }
    fit.limited_by = "pixel-rate";
  }

  fit.width = even_size(w);
  fit.height = even_size(h);
  fit.refresh_hz = f;
  // Stream pixels per point, taken from the rounded width: 5120 over 2560 points gives 2.0.
  fit.scale = fit.width / std::max(d.bounds.w, 1.0);
  return fit;
}

base::Result<StreamRequest, std::string> parse_stream_request(const Json& value) {
  static constexpr std::string_view kFields[] = {"resolution", "refreshHz"};
  auto record = base::JsonRecord::open(value, kFields);
  if (!record) {
    return Err{
        record.error().message("struct StreamRequest", 2, ipc::invalid_type_message(value, "struct StreamRequest"))};
  }
  // The indexes follow the order of kFields. Both fields must be present before either is parsed.
  auto resolution = record->required(0);
  if (!resolution) return Err{std::move(resolution.error().text)};
  auto rate = record->required(1);
  if (!rate) return Err{std::move(rate.error().text)};
  auto parsed = parse_resolution(**resolution);
  if (!parsed) return Err{std::move(parsed.error())};
  auto hz = read_f64(**rate);
  if (!hz) return Err{std::move(hz.error())};
  return StreamRequest{std::move(parsed.value()), *hz};
}

Json stream_fit_json(const StreamFit& fit) {
  Json j = Json::object();
  j["width"] = fit.width;
  j["height"] = fit.height;
  j["refreshHz"] = base::json_f64(fit.refresh_hz);
  j["scale"] = base::json_f64(fit.scale);
  j["limitedBy"] = fit.limited_by ? Json(*fit.limited_by) : Json(nullptr);
  return j;
}

}  // namespace tr::display
