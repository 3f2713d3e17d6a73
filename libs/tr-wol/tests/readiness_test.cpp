/*
 * Drives the readiness check without touching the host's network setup: Tools answers for the
 * system programs with fixed texts, and make_iface builds a small copy of the interface directory
 * in a temporary place. The table test runs both through check_wake_readiness and compares the
 * complete list of findings, order included. Further tests cover the JSON form and the text
 * parsers alone, and the last one starts real programs.
 */
#include "tr/wol/readiness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tr/testsupport/scoped.hpp"

namespace tr::wol {
namespace {

namespace fs = std::filesystem;

const char* kRoute = "default via 192.168.1.1 dev enp3s0 proto dhcp src 192.168.1.20 metric 100\n";
// Holds the "Supports Wake-on" line ahead of the real setting, so a parser that looks for the key
// anywhere in a line would return "pumbg".
const char* kEthtoolG =
    "Settings for enp3s0:\n"
    "\tSupported ports: [ TP ]\n"
    "\tSupports Wake-on: pumbg\n"
    "\tWake-on: g\n"
    "\tLink detected: yes\n";
const char* kEthtoolD = "Settings for enp3s0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n";

// Canned tool outputs by program; absent programs "cannot run".
struct Tools {
  std::map<std::string, std::string> out;
  std::vector<std::vector<std::string>> calls;
  CaptureFn fn() {
    // The function keeps a pointer to this object, so the Tools must stay alive and in place while
    // the probe is in use.
    return [this](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      // Recorded before the lookup, so calls to programs that "cannot run" are listed too.
      calls.push_back(call);
      auto it = out.find(program);
      if (it == out.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Writes only the entries that link_kind looks at; device and wireless are empty directories,
// since just their existence counts.
void make_iface(const fs::path& net, const std::string& name, int type, bool device, bool wireless) {
  fs::create_directories(net / name);
  std::ofstream(net / name / "type") << type << "\n";
  if (device) fs::create_directories(net / name / "device");
  if (wireless) fs::create_directories(net / name / "wireless");
}

TEST(Readiness, FindingsInOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> tools;
    std::string link;  // "ether", "wifi", "virtual"
    std::vector<WakeFinding> expected;
  };
  const std::string ip(kIpProgram), ethtool(kEthtoolProgram), systemctl(kSystemctlProgram);
  // Expected for three different causes: no usable route, no output from ethtool, or output
  // without a Wake-on line.
  const WakeFinding no_wol{"linux.wol", "fail",
                           "This computer does not report Wake-on for its network interface; it cannot wake from the "
                           "network",
                           std::nullopt};
  const WakeFinding wol_on{"linux.wol", "ok", "Wake on magic packet is on (Wake-on: g)", std::nullopt};
  const WakeFinding wol_off{"linux.wol", "fail", "Wake on magic packet is off (Wake-on: d)",
                            "sudo ethtool -s enp3s0 wol g (a systemd .link file with WakeOnLan=magic keeps it after "
                            "a restart)"};
  const WakeFinding sleep_off{"linux.sleep", "info",
                              "System sleep is disabled (sleep.target is masked); the computer stays reachable "
                              "without WoL",
                              std::nullopt};
  const WakeFinding ethernet{"linux.link", "ok", "Default network is Ethernet", std::nullopt};
  const WakeFinding wifi{"linux.link", "warn",
                         "Default network is Wi-Fi; magic packets often do not wake a sleeping computer over Wi-Fi",
                         "Use Ethernet for the host, or keep it awake (sudo systemctl mask sleep.target "
                         "suspend.target hibernate.target hybrid-sleep.target)"};
  // A program left out of a case's map acts as one that failed. Without a systemctl entry, for
  // example, there is no sleep finding.
  const Case cases[] = {
      {"no tool runs", {}, "ether", {no_wol}},
      {"wired, magic packet on",
       {{ip, kRoute}, {ethtool, kEthtoolG}, {systemctl, "LoadState=loaded\n"}},
       "ether",
       {wol_on, ethernet}},
      {"wired, off, sleep masked",
       {{ip, kRoute}, {ethtool, kEthtoolD}, {systemctl, "LoadState=masked\n"}},
       "ether",
       {wol_off, sleep_off, ethernet}},
      {"wifi", {{ip, kRoute}, {ethtool, "Settings for enp3s0:\n\tLink detected: yes\n"}}, "wifi", {no_wol, wifi}},
      {"virtual interface has no link finding", {{ip, kRoute}, {ethtool, kEthtoolG}}, "virtual", {wol_on}},
      {"route without a default line", {{ip, "10.0.0.0/8 dev enp3s0\n"}, {ethtool, kEthtoolG}}, "ether", {no_wol}},
      {"an interface name that is a path is not used",
       {{ip, "default via 1.2.3.4 dev ../../etc\n"}, {ethtool, kEthtoolG}},
       "ether",
       {no_wol}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // The type is 1 for all three kinds of link, so the device and wireless entries alone make the
    // difference. The "wifi" case has both, which shows that wireless wins.
    make_iface(dir.path(), "enp3s0", 1, c.link != "virtual", c.link == "wifi");
    Tools tools{c.tools, {}};
    const auto r = check_wake_readiness(SystemProbe{tools.fn(), dir.path()});
    EXPECT_EQ(r.platform, "linux");
    EXPECT_EQ(r.findings, c.expected) << c.what;
    for (const auto& call : tools.calls) {
      if (call[0] == ethtool) {
        // Any ethtool call must carry exactly the valid name. In the case with "../../etc" this
        // would catch the path being handed on.
        EXPECT_EQ(call, (std::vector<std::string>{ethtool, "enp3s0"})) << c.what;
      }
    }
  }
}

TEST(Readiness, Json) {
  WakeReadiness r;
  r.findings = {{"linux.wol", "ok", "on", std::nullopt}, {"linux.link", "warn", "wifi", "fix it"}};
  // The text is compared whole, which fixes the key order too; a missing fix appears as null and
  // is not left out.
  EXPECT_EQ(base::dump_json(wake_readiness_json(r)),
            R"({"platform":"linux","findings":[{"id":"linux.wol","level":"ok","detail":"on","fix":null},)"
            R"({"id":"linux.link","level":"warn","detail":"wifi","fix":"fix it"}]})");
}

TEST(Readiness, Parsers) {
  EXPECT_EQ(default_route_interface(kRoute), "enp3s0");
  EXPECT_EQ(default_route_interface("default dev wg0 scope link"), "wg0");
  // A default route with a gateway but no "dev" word names no interface.
  EXPECT_EQ(default_route_interface("default via 1.2.3.4\n"), std::nullopt);
  EXPECT_EQ(default_route_interface(""), std::nullopt);
  EXPECT_EQ(ethtool_wake_on(kEthtoolG), "g");
  EXPECT_EQ(ethtool_wake_on("\tSupports Wake-on: pumbg\n"), std::nullopt);
  // The carriage return is trimmed as a blank, which leaves an empty value, and that counts as no
  // setting.
  EXPECT_EQ(ethtool_wake_on("Wake-on:\r\n"), std::nullopt);
  // The name "sixteen-chars-xx" has 16 characters, one over the limit; "br-1234567890ab" below has
  // 15 and just fits.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "sixteen-chars-xx", "a:1"})
    EXPECT_FALSE(valid_interface_name(bad)) << bad;
  for (const char* good : {"eth0", "enp3s0", "wlp2s0", "br-1234567890ab"}) EXPECT_TRUE(valid_interface_name(good));
}

TEST(RunCaptureStdout, ArgumentsArePassedAsTheyAre) {
  // A shell would expand $HOME and run ls after the semicolon; here printf gets the text
  // unchanged, and the blank in "a b" does not split the argument.
  auto out = run_capture_stdout("/usr/bin/printf", {"%s|%s", "a b", "$HOME;ls"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a b|$HOME;ls");
  // The program starts but exits with a code other than 0, unlike the next one, which cannot be
  // started at all.
  EXPECT_EQ(run_capture_stdout("/usr/bin/false", {}), std::nullopt);
  EXPECT_EQ(run_capture_stdout("/nonexistent/tool", {"x"}), std::nullopt);
  // A lone 0xFF is not valid UTF-8 and comes back as U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(run_capture_stdout("/usr/bin/printf", {"\xff"}), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tr::wol
