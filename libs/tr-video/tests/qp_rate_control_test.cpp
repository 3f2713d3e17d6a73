#include "qp_rate_control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tr::video::detail {
namespace {

constexpr std::uint32_t kFps = 60;
constexpr std::size_t kTotal = 920;  // 640x360 in macroblocks
constexpr int kLowest = 5;
constexpr int kHighest = 69;

// One encoded picture: what it was and its size.
struct Step {
  bool keyframe;
  std::size_t coded;
  std::size_t bytes;
  double detail = 2.0;
};

QpRateControl::Picture picture_of(bool keyframe, std::size_t coded, double detail = 2.0) {
  return QpRateControl::Picture{keyframe, coded, kTotal, detail, 1};
}

// The QP chosen for `next` after `history` at 6 Mbit/s (12,500 bytes a
// picture), and the QP chosen for the last step of the history.
std::pair<int, int> decide(const std::vector<Step>& history, const QpRateControl::Picture& next) {
  QpRateControl rate(6'000'000, kFps, kLowest, kHighest);
  int last = -1;
  for (const Step& step : history) {
    last = rate.choose_qp(picture_of(step.keyframe, step.coded, step.detail)).value_or(-1);
    rate.record(step.bytes);
  }
  return {rate.choose_qp(next).value_or(-1), last};
}

TEST(QpRateControl, Decisions) {
  enum class Expect { Higher, Lower, Same, Best, Worst, NotCoded };
  struct Case {
    const char* shows;
    std::vector<Step> history;
    QpRateControl::Picture next;
    Expect expect;
  } const cases[] = {
      {"pictures over the target raise the QP",
       {{true, kTotal, 40'000}, {false, kTotal, 30'000}, {false, kTotal, 30'000}},
       picture_of(false, kTotal),
       Expect::Higher},
      {"pictures under the target lower it again",
       {{true, kTotal, 40'000}, {false, kTotal, 60'000}, {false, kTotal, 2'000}},
       picture_of(false, kTotal),
       Expect::Lower},
      {"a cheap screen is coded at the best QP, not filled up to the target",
       {{true, kTotal, 20'000}, {false, kTotal, 500}, {false, kTotal, 500}},
       picture_of(false, kTotal),
       Expect::Best},
      {"a change no QP brings within the target gets the coarsest",
       {{true, kTotal, 40'000}, {false, kTotal, 12'000}},
       picture_of(false, kTotal, 1e6),
       Expect::Worst},
      {"after a picture far over the bucket, the next is not coded",
       {{true, kTotal, 40'000}, {false, kTotal, 400'000}},
       picture_of(false, kTotal),
       Expect::NotCoded},
      {"but a keyframe is",
       {{true, kTotal, 40'000}, {false, kTotal, 400'000}},
       picture_of(true, kTotal),
       Expect::Worst},
      {"a keyframe of three pictures' budget takes the bucket's room",
       {{true, kTotal, 37'500}, {false, kTotal, 12'000}},
       picture_of(true, kTotal),
       Expect::Best},
      {"a picture between keyframes of that size is held to the target",
       {{true, kTotal, 37'500}, {false, kTotal, 37'500}},
       picture_of(false, kTotal),
       Expect::Higher},
      {"a mostly still picture keeps the QP: a lower one would code everything again",
       {{true, kTotal, 40'000}, {false, kTotal, 60'000}, {false, 30, 1'500}},
       picture_of(false, 30),
       Expect::Same},
      {"a busy window on a still screen lowers it once the rest fits coded again",
       {{true, kTotal, 40'000},
        {false, kTotal, 60'000},
        {false, 30, 1'500, 30.0},
        {false, 30, 1'500, 30.0},
        {false, 30, 1'500, 30.0}},
       picture_of(false, 30, 30.0),
       Expect::Lower},
      {"the same changes over the whole picture lower it",
       {{true, kTotal, 40'000}, {false, kTotal, 60'000}, {false, kTotal, 1'500}},
       picture_of(false, kTotal),
       Expect::Lower},
  };
  for (const Case& c : cases) {
    const auto [qp, last] = decide(c.history, c.next);
    switch (c.expect) {
      case Expect::Higher: EXPECT_GT(qp, last) << c.shows; break;
      case Expect::Lower:
        EXPECT_LT(qp, last) << c.shows;
        EXPECT_GE(qp, last - QpRateControl::kMaxFall) << c.shows;
        break;
      case Expect::Same: EXPECT_EQ(qp, last) << c.shows; break;
      case Expect::Best: EXPECT_EQ(qp, QpRateControl::kBestQp) << c.shows; break;
      case Expect::Worst: EXPECT_EQ(qp, kHighest) << c.shows; break;
      case Expect::NotCoded: EXPECT_EQ(qp, -1) << c.shows; break;
    }
  }
}

TEST(QpRateControl, QpStaysWithinTheEncodersRange) {
  QpRateControl narrow(1'000'000, kFps, 30, 40);
  EXPECT_EQ(narrow.best_qp(), 30);
  EXPECT_EQ(narrow.worst_qp(), 40);
  QpRateControl wide(1'000'000, kFps, kLowest, kHighest);
  EXPECT_EQ(wide.best_qp(), QpRateControl::kBestQp);
}

// A lower rate keeps the bucket's share (the keyframe that usually follows
// a drop gets its room), a higher one the bits in it.
TEST(QpRateControl, RateChangeRescalesTheBucket) {
  struct Case {
    std::uint32_t to;
    double fill_scale;
  } const cases[] = {{1'000'000, 0.25}, {4'000'000, 1.0}, {16'000'000, 1.0}};
  for (const Case& c : cases) {
    QpRateControl rate(4'000'000, kFps, kLowest, kHighest);
    ASSERT_TRUE(rate.choose_qp(picture_of(true, kTotal)));
    rate.record(40'000);
    const double fill = rate.fill_bits();
    ASSERT_GT(fill, 0.1 * rate.bucket_bits());
    rate.set_bitrate(c.to);
    EXPECT_DOUBLE_EQ(rate.bucket_bits(), c.to * QpRateControl::kBucketSeconds) << c.to;
    EXPECT_DOUBLE_EQ(rate.fill_bits(), fill * c.fill_scale) << c.to;
  }
}

// Against an encoder whose pictures follow the size model loosely (sizes
// off by up to half either way, and content of each kind costing its own
// bits per unit) while the content changes abruptly: a cheap screen, then
// noise needing many times the target, then a small moving region, with
// keyframes every 2 s and a rate drop. No 2 s carry more than 10 % over
// the target, and the expensive content still gets close to the target.
TEST(QpRateControl, AnyTwoSecondsStayWithinTheTarget) {
  constexpr std::uint32_t kHigh = 15'000'000, kLow = 4'000'000;
  constexpr std::size_t kFullHd = 8160;
  QpRateControl rate(kHigh, kFps, kLowest, kHighest);
  struct Phase {
    int pictures;
    double bits_per_unit;  // at quantizer step 1
    std::size_t coded;
    double change;  // between pictures
    double detail;  // of a keyframe
    std::uint32_t bitrate;
  } const phases[] = {
      {180, 30, kFullHd, 0.5, 3, kHigh},  // a cheap screen
      {300, 90, kFullHd, 70, 75, kHigh},  // noise
      {300, 90, kFullHd, 70, 75, kLow},   // noise after a rate drop
      {300, 40, 510, 8, 4, kLow},         // a small video window
      {180, 90, kFullHd, 70, 75, kLow},   // noise again
  };
  std::uint32_t noise = 1;
  std::vector<double> bits;
  std::vector<std::uint32_t> rates;
  int n = 0;
  for (const Phase& phase : phases) {
    rate.set_bitrate(phase.bitrate);
    for (int i = 0; i < phase.pictures; ++i, ++n) {
      const bool keyframe = n % 120 == 0;
      const std::size_t coded = keyframe ? kFullHd : phase.coded;
      const double detail = keyframe ? phase.detail : phase.change;
      const std::optional<int> qp = rate.choose_qp({keyframe, coded, kFullHd, detail, 1});
      rates.push_back(phase.bitrate);
      if (!qp) {
        bits.push_back(0);
        continue;
      }
      noise = noise * 1664525u + 1013904223u;
      const double spread = 0.5 + static_cast<double>(noise >> 8) / (1u << 24);
      const double size = phase.bits_per_unit * (keyframe ? 3 : 1) * static_cast<double>(coded) * (detail + 1) /
                          (0.85 * std::exp2((*qp - 12) / 6.0)) * spread;
      rate.record(static_cast<std::size_t>(size / 8));
      bits.push_back(size);
    }
  }
  for (std::size_t first = 0; first + 120 <= bits.size(); ++first) {
    if (rates[first] != rates[first + 119]) continue;  // across the drop
    double sum = 0;
    for (std::size_t i = first; i < first + 120; ++i) sum += bits[i];
    EXPECT_LE(sum / 2, rates[first] * 1.1) << "2 s from picture " << first;
  }
  double noise_bits = 0;
  for (std::size_t i = 300; i < 480; ++i) noise_bits += bits[i];
  EXPECT_GT(noise_bits / 3, kHigh * 0.85) << "noise at 15 Mbit/s";
}

}  // namespace
}  // namespace tr::video::detail
