#pragma once
// The H.264 encoder's own rate control: libx264 runs at a constant QP given
// per picture, and this class chooses it. libx264's constant-quality mode
// moves the QP on every picture, and it passes over an unchanged macroblock
// only when the QP did not fall since its reference; it also needs a
// low-resolution look-ahead of every picture. Here the QP holds still while
// the screen is mostly still, so unchanged macroblocks cost nothing, and
// the target bit rate stays a ceiling:
// - a best QP (the quality cap): a still screen never spends more than it
//   needs, and motion gets up to the target;
// - a leaky bucket of the target (drained by the target's bits per frame
//   time, holding at most kBucketSeconds of it): no picture is planned to
//   overflow it, so any stretch of pictures carries at most the target's
//   bits for that time plus one bucket;
// - keyframes may take what the bucket has room for (their boost); other
//   pictures aim a little under the target (kSteadyShare), steering back
//   to half full; while the bucket is over its size (a misjudged picture, or
//   content no QP brings within the target), they are not coded at all;
// - a picture's size is foreseen from the last pictures of its kind: bits
//   per coded macroblock and unit of its change (picture_change.hpp),
//   scaled by the quantizer step.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tr::video::detail {

class QpRateControl {
 public:
  // The quality cap: no picture is coded finer.
  static constexpr int kBestQp = 22;
  // Bucket size in seconds of the target. It is the most a keyframe can
  // take above the steady rate: 0.12 s lets a 1080p keyframe carry a clean
  // picture after a rate drop while any 2 s stay within 10 % of the target.
  static constexpr double kBucketSeconds = 0.12;
  // Pictures between keyframes are planned against a second bucket that
  // drains at this share of the target, so that content which would take
  // more settles there: the headroom takes up misjudged sizes before they
  // reach the ceiling.
  static constexpr double kSteadyShare = 0.95;
  // Pictures over which a bucket away from half full is steered back.
  static constexpr double kSteerPictures = 8;
  // The share of the bucket's room a keyframe is planned to fill: its size
  // is foreseen less surely than that of the pictures between keyframes.
  static constexpr double kKeyframeShare = 0.85;
  // The same for the first keyframe, foreseen from no measurement at all
  // (noise takes several times what a desktop of the same detail does).
  static constexpr double kFirstKeyframeShare = 0.3;
  // Between keyframes the QP falls at most this much from one picture to
  // the next: a size foreseen far from the QP it was measured at is a
  // guess (a picture at a much coarser QP than its reference codes almost
  // nothing).
  static constexpr int kMaxFall = 4;
  // A mostly still picture lowers the QP only by this many steps at once,
  // since lowering it makes libx264 code every macroblock again.
  static constexpr int kRefineSteps = 3;

  // What the next picture is.
  struct Picture {
    bool keyframe = false;
    // Macroblocks that will be coded: the changed ones (all on keyframes or
    // when the source does not say).
    std::size_t coded = 0;
    std::size_t total = 0;
    // How much the coded macroblocks change: a keyframe's spatial detail,
    // otherwise the mean luma difference from the picture coded before.
    double detail = 0;
    // Frame times since the previous picture (its share of the target).
    std::uint32_t frame_times = 1;
  };

  // `lowest_qp`..`highest_qp`: what the encoder takes (the best QP is
  // kBestQp or the lowest, whichever is higher).
  QpRateControl(std::uint32_t bitrate, std::uint32_t fps, int lowest_qp, int highest_qp);

  // Takes effect on the next picture. A lower rate keeps the bucket's fill
  // in proportion to its size, a higher one keeps the fill.
  void set_bitrate(std::uint32_t bitrate);

  // The QP for the next picture; nothing when it is better not coded: it
  // is not a keyframe and the bucket is over its size (a picture came out
  // far larger than foreseen, or no QP brings the content within the
  // target). Its frame times then drain the bucket.
  std::optional<int> choose_qp(const Picture& picture);
  // The size of the picture last chosen for, once encoded.
  void record(std::size_t bytes);

  double fill_bits() const { return fill_; }
  int best_qp() const { return best_qp_; }
  int worst_qp() const { return worst_qp_; }
  double bucket_bits() const { return capacity(); }

 private:
  // Bits per unit (coded macroblock and unit of change) at quantizer step 1
  // (size ~ 1 / step).
  struct Model {
    double bits_per_unit = 0;
    bool known = false;
  };

  double capacity() const;
  double per_frame_bits(std::uint32_t frame_times) const;
  double foresee(const Model& model, double units, int qp) const;
  // The best QP from `lowest` whose foreseen size is within `bits`.
  int fitting_qp(const Model& model, double units, double bits, int lowest) const;
  // What a picture's size is foreseen by.
  static double units_of(const Picture& picture, bool refines);

  std::uint32_t bitrate_;
  std::uint32_t fps_;
  int best_qp_;
  int worst_qp_;
  double fill_ = 0;
  // The bucket drained at kSteadyShare of the target.
  double plan_fill_ = 0;
  Model intra_;
  Model inter_;
  int last_qp_ = -1;
  // The picture chosen for, until its size is recorded.
  Picture pending_;
  int pending_qp_ = -1;
  // The pending picture codes every macroblock again (a lowered QP on a
  // mostly still screen).
  bool pending_refines_ = false;
};

}  // namespace tr::video::detail
