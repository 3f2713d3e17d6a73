#include "qp_rate_control.hpp"

#include <algorithm>
#include <cmath>

namespace tr::video::detail {
namespace {

// Before any keyframe was measured: keyframe bits per unit at quantizer
// step 1.
constexpr double kIntraPrior = 100;
// Even a coded macroblock without change (or detail) costs something.
constexpr double kDetailFloor = 1;
// Weight of the newest picture in a model.
constexpr double kNewWeight = 0.5;
// A lowered QP codes unchanged macroblocks again: about as much as a
// changed one whose pixels moved by 1 (what is left is the coarser QP's
// error).
constexpr double kRecodedUnits = 2;
// Mostly still: at most this share of the macroblocks changed.
constexpr double kStillShare = 0.25;

// H.264's quantizer step doubles every 6 QP.
double qstep(int qp) { return 0.85 * std::exp2((qp - 12) / 6.0); }

}  // namespace

QpRateControl::QpRateControl(std::uint32_t bitrate, std::uint32_t fps, int lowest_qp, int highest_qp)
    : bitrate_(std::max<std::uint32_t>(bitrate, 1)),
      fps_(std::clamp<std::uint32_t>(fps, 1, 1000)),
      best_qp_(std::max(kBestQp, lowest_qp)),
      worst_qp_(std::max(best_qp_, highest_qp)) {}

void QpRateControl::set_bitrate(std::uint32_t bitrate) {
  const double before = capacity();
  bitrate_ = std::max<std::uint32_t>(bitrate, 1);
  // A fall keeps the bucket's share (room for the keyframe that usually
  // follows); a rise keeps the bits, which are no more than they were.
  const double scale = std::min(1.0, capacity() / before);
  fill_ *= scale;
  plan_fill_ *= scale;
}

double QpRateControl::capacity() const { return static_cast<double>(bitrate_) * kBucketSeconds; }

double QpRateControl::per_frame_bits(std::uint32_t frame_times) const {
  return static_cast<double>(bitrate_) * frame_times / fps_;
}

double QpRateControl::units_of(const Picture& picture, bool refines) {
  const std::size_t coded = picture.keyframe ? picture.total : std::max<std::size_t>(picture.coded, 1);
  const double changed = static_cast<double>(coded) * (picture.detail + kDetailFloor);
  if (!refines || picture.keyframe) return changed;
  return changed + static_cast<double>(picture.total - std::min(coded, picture.total)) * kRecodedUnits;
}

double QpRateControl::foresee(const Model& model, double units, int qp) const {
  return model.bits_per_unit * units / qstep(qp);
}

int QpRateControl::fitting_qp(const Model& model, double units, double bits, int lowest) const {
  int qp = std::clamp(lowest, best_qp_, worst_qp_);
  while (qp < worst_qp_ && foresee(model, units, qp) > bits) ++qp;
  return qp;
}

std::optional<int> QpRateControl::choose_qp(const Picture& picture) {
  const double drain = per_frame_bits(picture.frame_times);
  if (!picture.keyframe && fill_ > capacity()) {
    fill_ = std::max(0.0, fill_ - drain);
    plan_fill_ = std::max(0.0, plan_fill_ - drain * kSteadyShare);
    pending_qp_ = -1;
    return std::nullopt;
  }
  // What fits without overflowing the bucket.
  const double room = capacity() - fill_ + drain;
  Model model;
  double want = 0;
  if (picture.keyframe) {
    model = intra_.known ? intra_ : Model{kIntraPrior, false};
    want = room * (intra_.known ? kKeyframeShare : kFirstKeyframeShare);
  } else {
    // Until measured, as many bits per unit as a keyframe: what noise takes,
    // more than anything else.
    model = inter_.known ? inter_ : intra_.known ? intra_ : Model{kIntraPrior, false};
    want = std::min(drain * kSteadyShare + (capacity() / 2 - plan_fill_) / kSteerPictures, room);
  }
  want = std::max(want, 1.0);

  const int lowest = picture.keyframe || last_qp_ < 0 ? best_qp_ : last_qp_ - kMaxFall;
  int qp = fitting_qp(model, units_of(picture, false), want, lowest);
  const bool still = !picture.keyframe && last_qp_ >= 0 &&
                     static_cast<double>(picture.coded) <= kStillShare * static_cast<double>(picture.total);
  bool refines = false;
  if (still && qp < last_qp_) {
    // Below the QP the unchanged part was coded at, every macroblock is
    // coded again: worth it only for a real step, and only when the whole
    // picture fits.
    const int refined = fitting_qp(model, units_of(picture, true), want, lowest);
    refines = refined <= last_qp_ - kRefineSteps;
    qp = refines ? refined : last_qp_;
  }
  pending_ = picture;
  pending_qp_ = qp;
  pending_refines_ = refines;
  return qp;
}

void QpRateControl::record(std::size_t bytes) {
  if (pending_qp_ < 0) return;
  const double bits = static_cast<double>(bytes) * 8;
  fill_ = std::max(0.0, fill_ + bits - per_frame_bits(pending_.frame_times));
  plan_fill_ = std::max(0.0, plan_fill_ + bits - per_frame_bits(pending_.frame_times) * kSteadyShare);
  Model& model = pending_.keyframe ? intra_ : inter_;
  const double sample = bits * qstep(pending_qp_) / units_of(pending_, pending_refines_);
  model.bits_per_unit = model.known ? model.bits_per_unit * (1 - kNewWeight) + sample * kNewWeight : sample;
  model.known = true;
  last_qp_ = pending_qp_;
  pending_qp_ = -1;
}

}  // namespace tr::video::detail
