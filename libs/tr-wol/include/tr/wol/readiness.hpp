#pragma once
// Whether this computer can be woken over the network, as a list of findings:
// the Wake-on setting of the default route's interface (ethtool), whether
// system sleep is disabled (sleep.target masked), and whether that interface
// is Wi-Fi or Ethernet (sysfs). Tools that cannot run or fail count as giving
// no output; the check itself has no error.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"

namespace tr::wol {

inline constexpr std::string_view kIpProgram = "/usr/sbin/ip";
inline constexpr std::string_view kEthtoolProgram = "/usr/sbin/ethtool";
inline constexpr std::string_view kSystemctlProgram = "/usr/bin/systemctl";
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct WakeFinding {
  std::string id;     // "linux.wol", "linux.sleep", "linux.link"
  std::string level;  // "ok", "warn", "fail", "info"
  std::string detail;
  std::optional<std::string> fix;
  bool operator==(const WakeFinding&) const = default;
};

struct WakeReadiness {
  std::string platform = "linux";
  std::vector<WakeFinding> findings;
};

// {"platform":"linux","findings":[{"id","level","detail","fix"},...]}
base::Json wake_readiness_json(const WakeReadiness& readiness);

// Runs `program` with exactly `args` (no shell), waits at most a few seconds,
// and returns its standard output (invalid UTF-8 replaced), or nullopt when it
// cannot start, fails or does not finish in time.
std::optional<std::string> run_capture_stdout(const std::string& program, const std::vector<std::string>& args);

using CaptureFn = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;

struct SystemProbe {
  CaptureFn run = run_capture_stdout;
  std::filesystem::path sys_class_net{kSysClassNet};
};

// Parsers of the tools' output.
// The interface after "dev" on the first "default" line of `ip route show default`.
std::optional<std::string> default_route_interface(std::string_view ip_route_output);
// The value of ethtool's "Wake-on:" line ("g", "d", "pumbg", ...).
std::optional<std::string> ethtool_wake_on(std::string_view ethtool_output);
// A kernel interface name: 1 to 15 bytes, no '/', blank or control, not "." or "..".
bool valid_interface_name(std::string_view name);
// "wifi", "ethernet" or "unknown" from /sys/class/net/<name>.
std::string link_kind(const std::filesystem::path& sys_class_net, const std::string& name);

WakeReadiness check_wake_readiness(const SystemProbe& probe = {});

}  // namespace tr::wol
