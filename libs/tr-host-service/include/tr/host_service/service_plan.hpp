#pragma once
// The installation plan of the host service `tr-host-service`: the files to
// write (with their text and mode) and the commands that install, activate
// and remove it. This program builds plans; it writes none of the files and
// runs none of the commands. Every command is an argv list (program path, then
// each argument separately) meant to be run without a shell.
//
// Two builders: the launchd property lists (texts only, kept for the macOS
// form of the plan) and the systemd plan that applies on Linux. The systemd
// daemon runs as root, so it never runs the binary beside the user's program
// (a folder the user may be able to write): the install copies it to a
// root-owned path first, and the units log to the journal.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::host_service {

inline constexpr std::string_view kHostServiceProgram = "tr-host-service";
inline constexpr std::string_view kDaemonLabel = "com.fernloft.tovak-remote.service";
inline constexpr std::string_view kAgentLabel = "com.fernloft.tovak-remote.agent";

// launchd form.
inline constexpr std::string_view kDaemonPlistPath = "/Library/LaunchDaemons/com.fernloft.tovak-remote.service.plist";
inline constexpr std::string_view kAgentPlistPath = "/Library/LaunchAgents/com.fernloft.tovak-remote.agent.plist";
inline constexpr std::string_view kLaunchdSocketPath = "/var/run/com.fernloft.tovak-remote.sock";
inline constexpr std::string_view kDaemonLogFolder = "/Library/Logs/TovakRemote";
inline constexpr std::string_view kAgentLogFile = "/tmp/tovak-remote-agent.log";

// systemd form. The daemon label is itself a valid unit name.
inline constexpr std::string_view kDaemonUnitName = "com.fernloft.tovak-remote.service";
inline constexpr std::string_view kAgentUnitName = "com.fernloft.tovak-remote.agent.service";
inline constexpr std::string_view kDaemonUnitPath = "/etc/systemd/system/com.fernloft.tovak-remote.service";
inline constexpr std::string_view kAgentUnitPath = "/etc/systemd/user/com.fernloft.tovak-remote.agent.service";
inline constexpr std::string_view kInstalledHostService = "/usr/libexec/tovak-remote/tr-host-service";
inline constexpr std::string_view kSocketPath = "/run/com.fernloft.tovak-remote.sock";

inline constexpr std::uint32_t kPlanFileMode = 0644;

struct PlanFile {
  std::string path;
  std::string contents;
  std::uint32_t mode = kPlanFileMode;
  bool operator==(const PlanFile&) const = default;
};

using PlanCommand = std::vector<std::string>;

struct ServicePlan {
  std::vector<PlanFile> files;  // the daemon's, then the agent's
  std::vector<PlanCommand> install;
  std::vector<PlanCommand> remove;
};

// "&" first, then "<", ">" and '"'; apostrophes stay.
std::string plist_escape(std::string_view text);

// The launchd daemon and agent property lists and their launchctl commands,
// for `host_service` (the executable launchd runs).
ServicePlan build_launchd_plists(std::string_view host_service, bool start_at_boot);

// The systemd plan: a system unit for the daemon and a global user unit for
// the agent, both running kInstalledHostService; the install copies `source`
// (the host service beside this program) there as root:root 0755.
ServicePlan build_systemd_plan(std::string_view source, bool start_at_boot);

// The running program's executable with its last component replaced by
// "tr-host-service".
base::Result<std::filesystem::path, std::string> host_service_source_path();

// {"files":[daemon path, agent path],"activate":[[argv...],...],
// "contents":[daemon text, agent text]}: the install commands stay argv
// lists, so no path can be mistaken for two arguments.
base::Json service_plan_reply(const ServicePlan& plan);

}  // namespace tr::host_service
