/*
 * Runs whole wake calls against two fakes, one that supplies the interface list and one that
 * records each send and can fail chosen ones. Results are checked from both sides: what the call
 * reports, and what reached the sender. The limiter is tested on a clock that moves only when
 * told, first alone and then as part of a wake.
 */
#include "tr/wol/wake.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace tr::wol {
namespace {

class FakeInterfaces final : public InterfaceSource {
 public:
  std::vector<InterfaceAddr> interfaces;
  // When set, list() fails with it and the interfaces are ignored.
  std::optional<WolError> error;
  base::Result<std::vector<InterfaceAddr>, WolError> list() override {
    if (error) return base::Err{*error};
    return interfaces;
  }
};

class FakeSender final : public PacketSender {
 public:
  std::optional<WolError> open_error;
  // Sends past the end of a target's list succeed too, so a script need only reach its last
  // failure.
  std::map<std::string, std::vector<bool>> script;  // target -> success per send, default all succeed
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sends;
  // Counts attempts per target, failed ones included, and serves as the index into the script.
  std::map<std::string, std::size_t> sends_to;
  // Shows whether a call got as far as opening the sender, even if nothing was sent.
  bool opened = false;

  base::Result<void, WolError> open() override {
    if (open_error) return base::Err{*open_error};
    opened = true;
    return base::ok_result;
  }
  base::Result<std::size_t, WolError> send_to(const base::SocketAddr& t, std::span<const std::uint8_t> b) override {
    const std::string key = t.to_string();
    // n is the number before the increase, so the first send to a target is 0 and its error text
    // would end in "#0".
    const std::size_t n = sends_to[key]++;
    // Recorded ahead of the script check, so sends.size() counts failed attempts as well.
    sends.emplace_back(key, std::vector<std::uint8_t>(b.begin(), b.end()));
    auto it = script.find(key);
    if (it != script.end() && n < it->second.size() && !it->second[n])
      return base::Err{WolError{"Network is unreachable #" + std::to_string(n)}};
    return b.size();
  }
};

const InterfaceAddr kLan{"e0", true, false, Ipv4{192, 168, 1, 20}, Ipv4{255, 255, 255, 0}};

TEST(Wake, DefaultTargetsGetThreeSendsEach) {
  FakeInterfaces ifs;
  FakeSender sender;
  auto r = wake("aa:bb:cc:dd:ee:0f", std::nullopt, {ifs, sender});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->sent, (std::vector<std::string>{"255.255.255.255:9", "255.255.255.255:7"}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(r->bytes, 612u);
  // Two targets with three sends each; at 102 bytes a send this makes the 612 above.
  ASSERT_EQ(sender.sends.size(), 6u);
  const auto packet = magic_packet(*parse_mac("aa:bb:cc:dd:ee:0f"));
  for (const auto& s : sender.sends) EXPECT_TRUE(std::equal(s.second.begin(), s.second.end(), packet.begin()));
  EXPECT_EQ(base::dump_json(wake_result_json(*r)),
            R"({"sent":["255.255.255.255:9","255.255.255.255:7"],"failed":[],"bytes":612})");
}

// What the refusal of a text that is no address offers as a form is a form
// a wake takes: each example it names goes out on a network that holds it.
TEST(Wake, TheFormsTheNotAnAddressTextOffersAreTaken) {
  const std::string text(kNotAnAddress);
  // Matches a bracketed address or a run of digits and dots, followed by a colon and a port.
  const std::regex example(R"((\[[^\]]+\]|[0-9.]+):[0-9]+)");
  std::vector<std::string> examples;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), example); it != std::sregex_iterator(); ++it)
    examples.push_back(it->str());
  // Without this check, a text that names no example would let the loop pass without testing
  // anything.
  ASSERT_FALSE(examples.empty()) << text;
  for (const auto& e : examples) {
    FakeInterfaces ifs;
    ifs.interfaces = {kLan};
    FakeSender sender;
    auto r = wake("aabbccddee0f", std::vector<std::string>{e}, {ifs, sender});
    ASSERT_TRUE(r.ok()) << e << ": " << r.error().text;
    // Compared with the text as written, so an example must also be in the form that to_string
    // gives back.
    EXPECT_EQ(r->sent, std::vector<std::string>{e}) << e << " is offered as a form, then refused";
    EXPECT_TRUE(r->failed.empty()) << e << ": " << (r->failed.empty() ? "" : r->failed[0].second);
  }
}

TEST(Wake, GivenTargets) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> targets;
    std::vector<std::string> sent;
    std::vector<std::pair<std::string, std::string>> failed;
  };
  const std::vector<std::string> defaults{"255.255.255.255:9", "255.255.255.255:7", "192.168.1.255:9",
                                          "192.168.1.255:7"};
  // Failures are listed in two passes: texts that do not parse first, then refused addresses. An
  // empty list and an absent one both mean the defaults, but a list whose entries all fail does
  // not.
  const Case cases[] = {
      {"an address and a text that is none",
       std::vector<std::string>{"192.168.1.255:9", "not an address"},
       {"192.168.1.255:9"},
       {{"not an address", std::string(kNotAnAddress)}}},
      {"texts that are none are named, and nothing falls back to a broadcast",
       std::vector<std::string>{"nope", "10.77.0.5"},
       {},
       {{"nope", std::string(kNotAnAddress)}, {"10.77.0.5", std::string(kNotAnAddress)}}},
      {"a target written again is sent to once",
       std::vector<std::string>{"192.168.1.255:9", "192.168.1.255:9", "nope", "nope"},
       {"192.168.1.255:9"},
       {{"nope", std::string(kNotAnAddress)}}},
      {"empty list falls back", std::vector<std::string>{}, defaults, {}},
      {"absent falls back", std::nullopt, defaults, {}},
      {"refused targets are answered, not sent",
       std::vector<std::string>{"8.8.8.8:9", "192.168.1.7:53", "192.168.1.7:7"},
       {"192.168.1.7:7"},
       {{"8.8.8.8:9", std::string(kTargetNotAllowed)}, {"192.168.1.7:53", std::string(kTargetNotAllowed)}}},
  };
  for (const auto& c : cases) {
    FakeInterfaces ifs;
    ifs.interfaces = {kLan};
    FakeSender sender;
    auto r = wake("aabbccddee0f", c.targets, {ifs, sender});
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
    EXPECT_EQ(r->sent, c.sent) << c.what;
    EXPECT_EQ(r->failed, c.failed) << c.what;
    // Each target reached accounts for 3 * 102 = 306 bytes, and failed ones add none because they
    // were not tried.
    EXPECT_EQ(r->bytes, 306u * c.sent.size()) << c.what;
  }
}

TEST(Wake, ManyTargets) {
  struct Case {
    const char* what;
    std::vector<std::string> targets;
    bool refused;
    std::size_t sends;
  };
  const auto distinct = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back("192.168.1." + std::to_string(1 + i % 250) + ":" + (i < 250 ? "9" : "7"));
    return out;
  };
  // The limit applies to different targets, so 200,000 copies of one pass and are sent to three
  // times. One target over the limit refuses the whole call, and so do texts that are no address,
  // since they count as well.
  const Case cases[] = {
      {"one target 200,000 times", std::vector<std::string>(200'000, "192.168.1.255:9"), false, 3},
      {"the most different targets", distinct(kMaxWakeTargets), false, 3 * kMaxWakeTargets},
      {"one more", distinct(kMaxWakeTargets + 1), true, 0},
      {"200,000 different texts",
       [] {
         std::vector<std::string> out;
         for (int i = 0; i < 200'000; ++i) out.push_back("host-" + std::to_string(i));
         return out;
       }(),
       true, 0},
  };
  for (const auto& c : cases) {
    FakeInterfaces ifs;
    ifs.interfaces = {kLan};
    FakeSender sender;
    auto r = wake("aabbccddee0f", c.targets, {ifs, sender});
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text, kTooManyTargets) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
    }
    // Checked for refused calls too: the limit must strike before anything is sent, not part of
    // the way through.
    EXPECT_EQ(sender.sends.size(), c.sends) << c.what;
  }
}

// One target parses but is refused, the other has no port and does not parse. Both ways leave no
// target, and the call still succeeds with the reason in failed.
TEST(Wake, OnlyRefusedTargetsSendNothing) {
  for (const char* target : {"8.8.8.8:9", "10.77.0.5"}) {
    FakeInterfaces ifs;
    FakeSender sender;
    auto r = wake("aabbccddee0f", std::vector<std::string>{target}, {ifs, sender});
    ASSERT_TRUE(r.ok()) << target;
    EXPECT_TRUE(r->sent.empty()) << target;
    ASSERT_EQ(r->failed.size(), 1u) << target;
    EXPECT_EQ(r->failed[0].first, target);
    // The call has to return before open(), not merely skip the sends.
    EXPECT_FALSE(sender.opened) << target;
  }
}

TEST(Wake, AFailedSendMarksTheTargetWithItsLastError) {
  FakeInterfaces ifs;
  FakeSender sender;
  // Only the second send fails; the success after it does not clear the error, and the target
  // counts as failed with "#1".
  sender.script["255.255.255.255:9"] = {true, false, true};
  // All three fail, and each error replaces the one before, so "#2" is what remains.
  sender.script["255.255.255.255:7"] = {false, false, false};
  auto r = wake("aabbccddee0f", std::nullopt, {ifs, sender});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->sent.empty());
  EXPECT_EQ(r->failed,
            (std::vector<std::pair<std::string, std::string>>{{"255.255.255.255:9", "Network is unreachable #1"},
                                                              {"255.255.255.255:7", "Network is unreachable #2"}}));
  // The two sends to port 9 that went through still count: 2 * 102 = 204.
  EXPECT_EQ(r->bytes, 204u);
}

// Each block breaks a different stage, in the order the call reaches them: the address, the
// interface list, the opening of the sender. The error text must come through unchanged.
TEST(Wake, ErrorsOfTheCall) {
  {
    FakeInterfaces ifs;
    FakeSender sender;
    auto r = wake("ff:ff:ff:ff:ff:ff", std::nullopt, {ifs, sender});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kMacGroupOrZero);
  }
  {
    FakeInterfaces ifs;
    ifs.error = WolError{"Too many open files"};
    FakeSender sender;
    auto r = wake("aabbccddee0f", std::nullopt, {ifs, sender});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Too many open files");
  }
  {
    FakeInterfaces ifs;
    FakeSender sender;
    sender.open_error = WolError{"Permission denied"};
    auto r = wake("aabbccddee0f", std::nullopt, {ifs, sender});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Permission denied");
  }
}

TEST(WakeRateLimiter, BurstThenOneEveryRefill) {
  base::ManualClock clock;
  WakeRateLimiter limiter(clock);
  // The clock stands still, so these calls use up the initial tokens with no refill between them.
  for (int i = 0; i < kWakeBurst; ++i) EXPECT_TRUE(limiter.take().ok()) << i;
  auto refused = limiter.take();
  ASSERT_FALSE(refused.ok());
  // No token is left, so the wait is a full refill of 12 s.
  EXPECT_EQ(refused.error().text, "Too many wake requests; try again in 12 s.");
  // Half a refill gives half a token, which leaves 6 s to wait. The refusal must not discard that
  // half, or the next 6 s would not complete a token.
  clock.advance_us(6'000'000);
  refused = limiter.take();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Too many wake requests; try again in 6 s.");
  clock.advance_us(6'000'000);
  EXPECT_TRUE(limiter.take().ok());
  // Twelve seconds brought exactly one token, and the call before took it.
  EXPECT_FALSE(limiter.take().ok());
  // Ten times as long as it takes to fill up from empty; the last check below fails if the surplus
  // is kept.
  clock.advance_us(kWakeRefillSeconds * kWakeBurst * 1'000'000 * 10);  // never beyond the burst
  for (int i = 0; i < kWakeBurst; ++i) EXPECT_TRUE(limiter.take().ok()) << i;
  EXPECT_FALSE(limiter.take().ok());
}

TEST(Wake, ARefusedWakeSendsNothing) {
  base::ManualClock clock;
  WakeRateLimiter limiter(clock);
  FakeInterfaces ifs;
  FakeSender sender;
  // The clock is not moved, so these calls empty the limiter and the next one must be refused.
  for (int i = 0; i < kWakeBurst; ++i) ASSERT_TRUE(wake("aabbccddee0f", std::nullopt, {ifs, sender, &limiter}).ok());
  const std::size_t before = sender.sends.size();
  auto r = wake("aabbccddee0f", std::nullopt, {ifs, sender, &limiter});
  ASSERT_FALSE(r.ok());
  // The token is taken before the sender is opened, so a refusal leaves the number of sends as it
  // was.
  EXPECT_EQ(sender.sends.size(), before);
}

}  // namespace
}  // namespace tr::wol
