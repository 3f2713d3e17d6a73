/*
 * Tests the path from raw controller input to the events a page sees. The pure steps come first:
 * dead zones and resending, controller kinds, unit conversion, the trigger read as a button,
 * mapping checks and payload text. Then the real capture and pump threads run over a scripted
 * FakePads object that the test changes while they read it, with results observed through EventLog
 * and the shared pad list. The last tests cover reading a trigger axis out of an SDL mapping
 * string.
 */
#include "tr/gamepad/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fake_pads_util.hpp"

namespace tr::gamepad {
namespace {

// Leaves the right stick, right trigger, pad, seq and kind at their defaults; the filter fills in
// the last three itself.
PadState raw(std::int16_t lx, std::int16_t ly, std::uint16_t lt = 0, std::uint32_t buttons = 0) {
  PadState s;
  s.buttons = buttons;
  s.lx = lx;
  s.ly = ly;
  s.lt = lt;
  return s;
}

// The dead zone works on the stick's distance from the centre, and what lies beyond is stretched
// back to full scale: (distance - 2500) * 32767 / (32767 - 2500). For (-10000, 10000) the distance
// is 14142, which becomes 12604, or 8912 on each axis. Distances above 32767 are cut first, so a
// full diagonal gives 23170 per axis. A dead zone of 0 leaves the values alone, even -32768.
TEST(PadFilter, DeadZonesAndThresholds) {
  struct Case {
    const char* name;
    std::int16_t deadzone;
    PadState in;
    std::int16_t lx, ly;
    std::uint16_t lt;
  };
  const Case cases[] = {
      {"inside the radial dead zone", 2500, raw(2000, 1000), 0, 0},
      {"on the dead zone's edge", 2500, raw(0, 2500), 0, 0},
      {"just past the edge", 2500, raw(0, 2501), 0, 1},
      {"full deflection stays full", 2500, raw(32767, 0), 32767, 0},
      {"negative full deflection", 2500, raw(-32768, 0), -32767, 0},
      {"diagonal beyond full scale is cut to the circle", 2500, raw(32767, 32767), 23170, 23170},
      {"direction kept", 2500, raw(-10000, 10000), -8912, 8912},
      {"no dead zone keeps values", 0, raw(100, -32768), 100, -32768},
      {"trigger at the threshold is released", 2500, raw(0, 0, 512), 0, 0},
      {"trigger above the threshold is not rescaled", 2500, raw(0, 0, 513), 0, 0},
  };
  for (const auto& c : cases) {
    PadFilter f;
    f.stick_deadzone = c.deadzone;
    auto out = filter_pad_state(f, c.in, 1000);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->lx, c.lx) << c.name;
    EXPECT_EQ(out->ly, c.ly) << c.name;
    // Triggers have a plain cut-off: 512 and below read as 0, while 513 stays 513 and is not
    // stretched like a stick.
    std::uint16_t lt = c.in.lt > 512 ? c.in.lt : 0;
    EXPECT_EQ(out->lt, lt) << c.name;
  }
}

// A state goes out when its filtered form changes or when 50 ms have passed since the last one
// sent. Calls that return nothing neither use up a sequence number nor restart the 50 ms, which is
// why the resend at 1'050'000 carries seq 2.
TEST(PadFilter, ChangesPassAndARestingPadIsResentEvery50ms) {
  PadFilter f;
  f.pad = 7;
  f.kind = 2;
  auto first = filter_pad_state(f, raw(0, 0), 1'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->pad, 7);
  EXPECT_EQ(first->kind, 2);
  EXPECT_FALSE(filter_pad_state(f, raw(0, 0), 1'049'999));
  EXPECT_FALSE(filter_pad_state(f, raw(100, 0), 1'000'100)) << "a change inside the dead zone is no change";
  auto keepalive = filter_pad_state(f, raw(0, 0), 1'050'000);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->seq, 2);
  // Only 4 us after the resend: a change goes out at once and does not wait for the interval.
  auto pressed = filter_pad_state(f, raw(0, 0, 0, kButtonA), 1'050'004);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->buttons, kButtonA);
  // An unsigned difference would wrap to a huge elapsed time here and trigger a resend.
  EXPECT_FALSE(filter_pad_state(f, raw(0, 0, 0, kButtonA), 900'000)) << "a clock that went back counts as no time";

  // The sequence number is 16 bits wide and goes from 65535 to 0, so receivers must expect the
  // wrap.
  f.seq = 65535;
  auto wrapped = filter_pad_state(f, raw(0, 0), 2'000'000);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->seq, 0);
}

// The vendor decides before the product is looked at: 0x054C gives DualShock4 even with product
// 0x0CE6, and 0x045E gives Xbox360 with that same product. Only when neither vendor matches does
// 0x0CE6 mean DualSense, with or without a vendor id. Whatever matches no rule is Generic.
TEST(PadKindRule, FirstMatchWins) {
  struct Case {
    std::optional<std::uint16_t> vendor, product;
    PadKind kind;
  };
  const Case cases[] = {
      {0x045E, 0x028E, PadKind::Xbox360},
      {0x054C, 0x0CE6, PadKind::DualShock4},
      {0x054C, 0x05C4, PadKind::DualShock4},
      {0x1234, 0x0CE6, PadKind::DualSense},
      {std::nullopt, 0x0CE6, PadKind::DualSense},
      {0x045E, 0x0CE6, PadKind::Xbox360},
      {std::nullopt, std::nullopt, PadKind::Generic},
      {0x28DE, 0x1142, PadKind::Generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_pad(c.vendor, c.product), c.kind)
        << (c.vendor ? int(*c.vendor) : -1) << ":" << (c.product ? int(*c.product) : -1);
  }
  EXPECT_EQ(pad_kind_text(2), "dual_shock4");
}

// Sticks scale by 32767 on both sides, so -1.0 gives -32767 and never -32768. Triggers scale by
// 65535: 0.5 gives 32767.5, which rounds up to 32768. Out-of-range travel is clamped first, as
// converting it straight to 16 bits would not keep the end value.
TEST(FacilityUnits, AxesRoundHalvesAwayFromZeroAndClamp) {
  EXPECT_EQ(stick_units(1.5f), 32767);
  EXPECT_EQ(stick_units(-1.0f), -32767);
  EXPECT_EQ(stick_units(0.5f / 32767.0f), 1);
  EXPECT_EQ(stick_units(-0.5f / 32767.0f), -1);
  EXPECT_EQ(trigger_units(-0.2f), 0);
  EXPECT_EQ(trigger_units(2.0f), 65535);
  EXPECT_EQ(trigger_units(0.5f), 32768);
}

// Between the two limits the answer depends on the previous one, which keeps a trigger held near a
// limit from flickering. The same 0.70 reads as pressed on the way down from 0.75 and as released
// after the drop to 0.649. The steps therefore have to run in this order, each fed the last
// result.
TEST(TriggerButton, PressesAtThreeQuartersAndReleasesBelowTwoThirds) {
  struct Step {
    float travel;
    bool pressed;
  };
  const Step steps[] = {{0.74f, false}, {0.75f, true}, {0.70f, true}, {0.65f, true}, {0.649f, false}, {0.7f, false}};
  bool pressed = false;
  for (const auto& s : steps) {
    pressed = trigger_button(pressed, s.travel);
    EXPECT_EQ(pressed, s.pressed) << s.travel;
  }
}

// Only the first failure is reported, in the order remap length, remap targets, stick dead zone,
// trigger threshold. Targets run from 0 to 20, so 21 is the first one refused, and null is
// accepted as an entry. Cases with two mistakes pin the order; changing it changes the message a
// user sees.
TEST(Mapping, ChecksRunInOrder) {
  auto remap = [](std::vector<base::Json> entries) { return base::Json(entries); };
  auto identity = [] {
    std::vector<base::Json> e;
    for (int i = 0; i < 21; ++i) e.emplace_back(i);
    return e;
  };
  auto with_entry = [&](std::size_t at, base::Json v) {
    auto e = identity();
    e[at] = std::move(v);
    return e;
  };
  struct Case {
    const char* name;
    base::Json mapping;
    std::string error;  // empty: passes
  };
  std::vector<Case> cases = {
      {"defaults", base::Json::object(), ""},
      {"unknown keys are ignored", {{"future", 1}}, ""},
      {"20 remap entries", {{"remap", remap(std::vector<base::Json>(20, 0))}}, "remap must have 21 entries, got 20"},
      {"entry 21", {{"remap", remap(with_entry(3, 21))}}, "remap target 21 is not a button"},
      {"a null entry passes", {{"remap", remap(with_entry(3, nullptr))}}, ""},
      {"dead zone 0.5 passes", {{"stick_deadzone", 0.5}}, ""},
      {"dead zone 0.51", {{"stick_deadzone", 0.51}}, "stick_deadzone must be within 0..=0.5"},
      {"negative threshold", {{"trigger_threshold", -0.01}}, "trigger_threshold must be within 0..=0.5"},
      {"bad remap reported before a bad dead zone",
       {{"stick_deadzone", 0.9}, {"remap", remap(with_entry(0, 200))}},
       "remap target 200 is not a button"},
      {"dead zone reported before threshold",
       {{"trigger_threshold", 0.9}, {"stick_deadzone", 0.9}},
       "stick_deadzone must be within 0..=0.5"},
  };
  for (const auto& c : cases) {
    auto m = read_mapping(c.mapping);
    // Reading must succeed even for the bad mappings: these values have the right types and are
    // refused only by check_mapping.
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    auto checked = check_mapping(*m);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

// These fail before check_mapping is reached. A remap target of 300 is refused here, while 200 in
// the test above is read without error and refused later.
TEST(Mapping, WrongTypesAreRefusedByTheReader) {
  for (const auto& bad :
       {base::Json{{"swap_sticks", 1}}, base::Json{{"stick_deadzone", "0.1"}},
        base::Json{{"remap", base::Json::array({300})}}, base::Json{{"remap", "x"}}, base::Json::array()}) {
    EXPECT_FALSE(read_mapping(bad)) << bad.dump();
  }
}

// Events are compared as whole strings, so key order is part of what is pinned. The state's seq
// (9) and kind (1) do not appear in the payload, and a detach carries a null state.
TEST(PadEvents, PayloadKeysInOrder) {
  PadState s{4, 9, 1, 0x11, -1, 2, -3, 4, 5, 6};
  EXPECT_EQ(pad_state_event(s),
            R"({"pad":4,"state":{"buttons":17,"lx":-1,"ly":2,"rx":-3,"ry":4,"lt":5,"rt":6},"detached":false})");
  EXPECT_EQ(pad_detached_event(4), R"({"pad":4,"state":null,"detached":true})");
  PadInfo info{3, "Pad", "Pad OS", 0x045E, std::nullopt, PadKind::Xbox360, false};
  EXPECT_EQ(
      base::dump_json(pad_info_json(info)),
      R"({"pad":3,"name":"Pad","os_name":"Pad OS","vendor_id":1118,"product_id":null,"kind":"xbox360","ff_supported":false})");
}

// The capture threads over a scripted facility.
class CaptureThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source shares pads_ with the fixture, so a test can plug in and move pads while the
    // capture thread reads them.
    auto started = start_capture_threads(std::make_unique<FakePadSource>(pads_), events_.emitter());
    ASSERT_TRUE(started) << started.error();
    capture_ = std::move(*started);
  }
  // Stops the pump and drops the command sender, then requires the threads to end within five
  // seconds, so none outlives the fixture.
  void TearDown() override {
    capture_.pump_stop.send(true);
    capture_.commands.reset();
    EXPECT_TRUE(capture_.threads->wait_all_ended(std::chrono::seconds(5)));
  }
  // Copies the list under its lock, since the capture may change it while the test looks at the
  // result.
  std::vector<PadInfo> pad_list() {
    std::lock_guard lock(capture_.pads->mutex);
    return capture_.pads->pads;
  }

  std::shared_ptr<FakePads> pads_ = std::make_shared<FakePads>();
  EventLog events_;
  ControllerCapture capture_;
};

TEST_F(CaptureThreads, NewPadsAppearThroughTheirFirstStateAndLeaveWithADetach) {
  pads_->connect(100, "Pad A", 0x054C, 0x0CE6);
  ASSERT_TRUE(events_.wait_for(
      R"({"pad":0,"state":{"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0},"detached":false})"));
  pads_->set(100, raw(0, 30000, 0, kButtonB));
  ASSERT_TRUE(events_.wait_for(
      R"({"pad":0,"state":{"buttons":2,"lx":0,"ly":29771,"rx":0,"ry":0,"lt":0,"rt":0},"detached":false})"));
  auto list = pad_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, PadKind::DualShock4);
  EXPECT_EQ(list[0].vendor_id, 0x054C);

  pads_->disconnect(100);
  ASSERT_TRUE(events_.wait_for(R"({"pad":0,"state":null,"detached":true})"));
  EXPECT_TRUE(pad_list().empty());
  pads_->connect(100, "Pad A", 0x054C, 0x0CE6);
  ASSERT_TRUE(
      events_.wait_for(R"({"pad":1,"state":{"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0},"detached":false})"))
      << "a pad plugged in again gets a new id";
}

// Pad ids fit in one byte and are handed out in turn, not reused on unplugging: controllers 0 to
// 255 take them all, and controller 256 gets 0 again. Waiting after each connect and disconnect
// makes the capture see every one; a pad that came and went between two looks would use up no id.
TEST_F(CaptureThreads, PadIdsWrapAfter256Controllers) {
  for (std::int64_t id = 0; id < 257; ++id) {
    pads_->connect(id, "Pad", std::nullopt, std::nullopt);
    ASSERT_TRUE(pads_->wait_reconciled());
    if (id < 256) pads_->disconnect(id);
    ASSERT_TRUE(pads_->wait_reconciled());
  }
  // A reconciled fake has only handed out its list, and the capture still has to act on it, so the
  // result is polled for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = pad_list();
    if (list.size() == 1 && list[0].pad == 0 && list[0].kind == PadKind::Generic) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the 257th controller did not get pad id 0";
}

// Pad 0 is controller 5 and pad 1 is controller 6. The first command has no strength on either
// motor and the second goes to a pad without force feedback, so only the third may reach the
// source. The exact comparison fails if either of the others does, and the short sleep gives a
// late extra call time to show up.
TEST_F(CaptureThreads, RumbleReachesOnlyPadsWithForceFeedbackAndNeverAllZero) {
  pads_->connect(5, "Rumbler", 0x045E, 0x028E, /*ff=*/true);
  pads_->connect(6, "Quiet", 0x045E, 0x028E, /*ff=*/false);
  ASSERT_TRUE(pads_->wait_reconciled());
  capture_.commands.send(CaptureCommand{CaptureCommand::Tag::Rumble, 0, 0, 0, 100});
  capture_.commands.send(CaptureCommand{CaptureCommand::Tag::Rumble, 1, 10, 0, 100});
  capture_.commands.send(CaptureCommand{CaptureCommand::Tag::Rumble, 0, 1000, 2000, 300});
  ASSERT_TRUE(pads_->wait_rumbles(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pads_->rumbles(), (std::vector<FakePads::RumbleCall>{{5, 1000, 2000, 300}}));
}

TEST(CaptureEnd, ThreadsEndWhenTheirPartnerIsGone) {
  auto pads = std::make_shared<FakePads>();
  EventLog events;
  auto started = start_capture_threads(std::make_unique<FakePadSource>(pads), events.emitter());
  ASSERT_TRUE(started);
  ControllerCapture capture = std::move(*started);
  // A stop request straight to the capture thread: the pump follows once the update channel closes.
  capture.commands.send(CaptureCommand{CaptureCommand::Tag::Stop});
  EXPECT_TRUE(capture.threads->wait_all_ended(std::chrono::seconds(5)));
  EXPECT_TRUE(pads->destroyed()) << "the facility goes with the capture thread";
}

}  // namespace
}  // namespace tr::gamepad

namespace tr::gamepad {
namespace {

// The element name has to match in full: the lefttrigger entry in the base string must not be
// taken for leftz. A + or - before the axis selects half of its range and a trailing ~ inverts it.
// Buttons, hats, a missing index and trailing characters all give no binding, as does a string
// without proper fields.
TEST(MappingAxis, AnalogElementsBoundToAxes) {
  const std::string base = "03000000de2800000000000000000000,Some pad,a:b0,lefttrigger:a2,";
  struct Case {
    std::string mapping;
    std::optional<AxisBinding> leftz;
  };
  using R = AxisBinding::Range;
  const Case cases[] = {
      {base + "leftz:a4,platform:Linux,", AxisBinding{4, R::Full, false}},
      {base + "leftz:+a12", AxisBinding{12, R::Positive, false}},
      {base + "leftz:-a1~", AxisBinding{1, R::Negative, true}},
      {base + "rightz:a4", std::nullopt},
      {base + "leftz:b3", std::nullopt},
      {base + "leftz:h0.1", std::nullopt},
      {base + "leftz:a", std::nullopt},
      {base + "leftz:a1x", std::nullopt},
      {"", std::nullopt},
      {",,,:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mapping_axis(c.mapping, "leftz"), c.leftz) << c.mapping;
}

// A full-range axis rests at -32768 and reaches full travel at 32767. A half-range axis starts
// from the centre, so -5000 on a positive half is no travel at all. Inversion swaps the ends:
// -32768 then means fully pulled.
TEST(MappingAxis, TriggerTravelFromRawAxis) {
  using R = AxisBinding::Range;
  EXPECT_EQ(trigger_units(trigger_travel({0, R::Full, false}, -32768)), 0);
  EXPECT_EQ(trigger_units(trigger_travel({0, R::Full, false}, 32767)), 65535);
  EXPECT_EQ(trigger_units(trigger_travel({0, R::Positive, false}, -5000)), 0);
  EXPECT_EQ(trigger_units(trigger_travel({0, R::Positive, false}, 32767)), 65535);
  EXPECT_EQ(trigger_units(trigger_travel({0, R::Negative, false}, -32768)), 65535);
  EXPECT_EQ(trigger_units(trigger_travel({0, R::Full, true}, -32768)), 65535);
}

}  // namespace
}  // namespace tr::gamepad
