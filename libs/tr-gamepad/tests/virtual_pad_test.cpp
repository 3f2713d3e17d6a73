/*
 * Checks how a set of virtual pads keeps its list of attached pads, its log and its optional
 * devices in step. Tests attach, update and remove pads through VirtualPadSet, then compare the
 * log's snapshot or the counters of a fake device factory.
 */
#include "tr/gamepad/virtual_pad.hpp"

#include <gtest/gtest.h>

namespace tr::gamepad {
namespace {

VirtualPadRecord attach(std::uint8_t pad, std::uint8_t kind) { return {PadOp::Attach, pad, kind}; }
VirtualPadRecord detach(std::uint8_t pad) { return {PadOp::Detach, pad}; }

TEST(VirtualPadSet, LogsEachChangeOnce) {
  VirtualPadSet set;
  ASSERT_TRUE(set.ensure_pad(0, 1));
  ASSERT_TRUE(set.ensure_pad(0, 2)) << "already attached: success, no record";
  set.remove_pad(7);  // never attached: nothing
  // The state names pad 0 itself, but the record below must carry 9, the number passed to
  // apply_pad_state. The record's kind stays 0 although the state says 1.
  PadState s{0, 0, 1, 0x21, -5, 6, -7, 8, 9, 10};
  set.apply_pad_state(9, s);  // never added, still logged
  set.remove_pad(0);
  VirtualPadRecord state{PadOp::State, 9, 0, 0x21, -5, 6, -7, 8, 9, 10};
  std::vector<VirtualPadRecord> expected = {attach(0, 1), state, detach(0)};
  EXPECT_EQ(set.log()->snapshot(), expected);
  EXPECT_TRUE(set.attached().empty());
}

TEST(VirtualPadSet, HoldsAtMostFourPads) {
  VirtualPadSet set;
  for (std::uint8_t pad : {0, 1, 2, 3}) ASSERT_TRUE(set.ensure_pad(pad, 4));
  auto before = set.log()->snapshot().size();
  auto full = set.ensure_pad(4, 4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TooManyPads{4});
  EXPECT_EQ(set.log()->snapshot().size(), before) << "a refused pad logs nothing";
  // Removing one pad frees a place at once, so pad 4, refused a moment ago, now fits. The limit is
  // on pads attached together, not on their numbers.
  set.remove_pad(1);
  EXPECT_TRUE(set.ensure_pad(4, 4));
  EXPECT_EQ(set.attached(), (std::vector<std::uint8_t>{0, 2, 3, 4}));
}

// Devices add to the factory's own counter through a reference, so the factory must outlive them;
// the test declares it before the set for that reason's sake.
class CountingDevices final : public PadDeviceFactory {
 public:
  struct Device final : PadDevice {
    explicit Device(int& applied) : applied(applied) {}
    void apply(const PadState&) override { ++applied; }
    int& applied;
  };
  std::unique_ptr<PadDevice> create(std::uint8_t pad, std::uint8_t) override {
    if (pad == 3) return nullptr;  // a device that could not be made
    ++created;
    return std::make_unique<Device>(applied);
  }
  int created = 0;
  int applied = 0;
};

TEST(VirtualPadSet, DevicesFollowThePadsAndTheLogIsKeptEitherWay) {
  auto devices = std::make_shared<CountingDevices>();
  VirtualPadSet set(std::make_shared<PadLog>(), devices);
  ASSERT_TRUE(set.ensure_pad(0, 1));
  ASSERT_TRUE(set.ensure_pad(3, 1));
  set.apply_pad_state(0, PadState{});
  set.apply_pad_state(3, PadState{});
  set.remove_pad(0);
  set.apply_pad_state(0, PadState{});
  EXPECT_EQ(devices->created, 1);
  EXPECT_EQ(devices->applied, 1);
  // Two attaches, three states and one detach. Only the first state reached a device: pad 3 never
  // got one, and pad 0 had lost its own before the last.
  EXPECT_EQ(set.log()->snapshot().size(), 6u);
}

}  // namespace
}  // namespace tr::gamepad
