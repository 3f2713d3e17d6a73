/*
 * Builds the service file texts and the commands that install or remove them, for launchd and for
 * systemd, without writing or running anything. Plist and unit_text produce the file bodies;
 * build_launchd_plists and build_systemd_plan combine them with paths, modes and command lists
 * into a ServicePlan, and service_plan_reply turns a plan into JSON. The commands rely on the
 * files being in place and on their listed order. Each command is a list of separate arguments, so
 * paths get no shell quoting.
 */
#include "tr/host_service/service_plan.hpp"

#include <cerrno>
#include <system_error>

namespace tr::host_service {
namespace {

constexpr std::string_view kPlistHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kPlistFooter = "</dict>\n</plist>\n";

// Appends key and value lines to one string in the order of the calls. The text is a complete
// plist only after finish adds the footer.
class Plist {
 public:
  Plist() : text_(kPlistHeader) {}
  void key(std::string_view k) { line(1, "<key>" + std::string(k) + "</key>"); }
  // Writes v as it is, without plist_escape, so it must already be valid XML text. The callers
  // below pass constants or text joined from them.
  void string(std::string_view k, std::string_view v) {
    key(k);
    line(1, "<string>" + std::string(v) + "</string>");
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    line(1, v ? "<true/>" : "<false/>");
  }
  void integer(std::string_view k, int v) {
    key(k);
    line(1, "<integer>" + std::to_string(v) + "</integer>");
  }
  void array(std::string_view k, const std::vector<std::string_view>& items) {
    key(k);
    line(1, "<array>");
    // The program path comes from the caller and may hold markup characters, so list items are
    // escaped.
    for (auto item : items) line(2, "<string>" + plist_escape(item) + "</string>");
    line(1, "</array>");
  }
  // Makes launchd restart the job only after an unsuccessful exit; a job that ends with status 0
  // stays stopped.
  void keep_alive_unless_successful() {
    key("KeepAlive");
    line(1, "<dict>");
    line(2, "<key>SuccessfulExit</key>");
    line(2, "<false/>");
    line(1, "</dict>");
  }
  // Callable on an rvalue only, as in std::move(daemon).finish(), because it moves the text out
  // and the builder must not be used afterwards.
  std::string finish() && { return std::move(text_) + std::string(kPlistFooter); }

 private:
  void line(int tabs, const std::string& s) { text_ += std::string(tabs, '\t') + s + "\n"; }
  std::string text_;
};

std::string s(std::string_view v) { return std::string(v); }

// unit_extra is copied into the [Unit] section as whole lines, so it must bring its own final
// newline.
std::string unit_text(std::string_view description, std::string_view unit_extra, std::string_view mode,
                      std::string_view restart, int restart_sec, std::string_view wanted_by) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + s(description) + "\n";
  t += unit_extra;
  t += "\n[Service]\n";
  // Names the installed copy of the program, so the unit does not depend on where the source was.
  t += "ExecStart=" + s(kInstalledHostService) + " " + s(mode) + " --socket " + s(kSocketPath) + "\n";
  t += "Restart=" + s(restart) + "\n";
  t += "RestartSec=" + std::to_string(restart_sec) + "\n";
  t += "StandardOutput=journal\n";
  t += "StandardError=journal\n";
  t += "\n[Install]\n";
  t += "WantedBy=" + s(wanted_by) + "\n";
  return t;
}

}  // namespace

// Looks at each input byte once, so the ampersand of an inserted entity is not escaped again.
// "R&D" grows from 3 to 7 bytes. UTF-8 text passes through intact because the replaced characters
// are all ASCII.
std::string plist_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

ServicePlan build_launchd_plists(std::string_view host_service, bool start_at_boot) {
  const std::string log = s(kDaemonLogFolder) + "/service.log";
  Plist daemon;
  daemon.string("Label", kDaemonLabel);
  daemon.array("ProgramArguments", {host_service, "daemon", "--socket", kLaunchdSocketPath});
  daemon.boolean("RunAtLoad", start_at_boot);
  daemon.keep_alive_unless_successful();
  daemon.integer("ThrottleInterval", 10);
  daemon.string("ProcessType", "Interactive");
  daemon.string("StandardOutPath", log);
  daemon.string("StandardErrorPath", log);

  Plist agent;
  agent.string("Label", kAgentLabel);
  agent.array("ProgramArguments", {host_service, "agent", "--socket", kLaunchdSocketPath});
  // Aqua is the logged-in desktop and LoginWindow the login screen, so the agent can run in both
  // kinds of session.
  agent.array("LimitLoadToSessionType", {"Aqua", "LoginWindow"});
  agent.boolean("RunAtLoad", true);
  // Unlike the daemon, the agent is restarted after a successful exit too.
  agent.boolean("KeepAlive", true);
  agent.integer("ThrottleInterval", 5);
  agent.string("ProcessType", "Interactive");
  agent.string("StandardOutPath", kAgentLogFile);
  agent.string("StandardErrorPath", kAgentLogFile);

  ServicePlan plan;
  plan.files = {{s(kDaemonPlistPath), std::move(daemon).finish(), kPlanFileMode},
                {s(kAgentPlistPath), std::move(agent).finish(), kPlanFileMode}};
  // The chown and bootstrap steps name the plist files, so both files must be written before these
  // commands run.
  plan.install = {
      {"/bin/mkdir", "-p", s(kDaemonLogFolder)},
      {"/usr/sbin/chown", "root:wheel", s(kDaemonPlistPath), s(kAgentPlistPath)},
      {"/bin/launchctl", "bootstrap", "system", s(kDaemonPlistPath)},
      {"/bin/launchctl", start_at_boot ? "enable" : "disable", "system/" + s(kDaemonLabel)},
  };
  // The daemon is unloaded while its plist still exists, and the files are deleted afterwards.
  plan.remove = {
      {"/bin/launchctl", "bootout", "system/" + s(kDaemonLabel)},
      {"/bin/rm", "-f", s(kDaemonPlistPath), s(kAgentPlistPath)},
  };
  return plan;
}

ServicePlan build_systemd_plan(std::string_view source, bool start_at_boot) {
  ServicePlan plan;
  plan.files = {
      {s(kDaemonUnitPath),
       unit_text("Tovak Remote host service", "After=network-online.target\nWants=network-online.target\n", "daemon",
                 "on-failure", 10, "multi-user.target"),
       kPlanFileMode},
      {s(kAgentUnitPath),
       unit_text("Tovak Remote host agent", "PartOf=graphical-session.target\nAfter=graphical-session.target\n",
                 "agent", "always", 5, "graphical-session.target"),
       kPlanFileMode},
  };
  // With start at boot the daemon is enabled and started at once. Otherwise disable only removes
  // the boot link, and a daemon already running keeps running.
  PlanCommand activate = start_at_boot ? PlanCommand{"/usr/bin/systemctl", "enable", "--now", s(kDaemonUnitName)}
                                       : PlanCommand{"/usr/bin/systemctl", "disable", s(kDaemonUnitName)};
  // The program is copied first because both units start the installed copy, and daemon-reload
  // comes before the enable steps so that systemd knows the new units. The "--" keeps a source
  // path that begins with a dash from being read as an option.
  plan.install = {
      {"/usr/bin/install", "-D", "-o", "root", "-g", "root", "-m", "0755", "--", s(source), s(kInstalledHostService)},
      {"/usr/bin/chown", "root:root", s(kDaemonUnitPath), s(kAgentUnitPath)},
      {"/usr/bin/systemctl", "daemon-reload"},
      std::move(activate),
      {"/usr/bin/systemctl", "--global", "enable", s(kAgentUnitName)},
  };
  // Units are stopped and disabled while their files still exist; the last reload makes systemd
  // drop the deleted ones.
  plan.remove = {
      {"/usr/bin/systemctl", "disable", "--now", s(kDaemonUnitName)},
      {"/usr/bin/systemctl", "--global", "disable", s(kAgentUnitName)},
      {"/usr/bin/rm", "-f", s(kDaemonUnitPath), s(kAgentUnitPath), s(kInstalledHostService)},
      {"/usr/bin/systemctl", "daemon-reload"},
  };
  return plan;
}

// Takes the folder of the running executable, as Linux reports it, and appends the program name.
// Whether a file exists there is not checked.
base::Result<std::filesystem::path, std::string> host_service_source_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Err{"cannot find this program's executable: " + ec.message()};
  return exe.parent_path() / kHostServiceProgram;
}

// Carries the install side only: the remove commands and the file modes are left out of the reply.
base::Json service_plan_reply(const ServicePlan& plan) {
  base::Json j = base::Json::object();
  j["files"] = base::Json::array();
  for (const auto& f : plan.files) j["files"].push_back(f.path);
  j["activate"] = base::Json::array();
  for (const auto& c : plan.install) j["activate"].push_back(base::Json(c));
  // What to write into each file of "files", in the same order.
  j["contents"] = base::Json::array();
  for (const auto& f : plan.files) j["contents"].push_back(f.contents);
  return j;
}

}  // namespace tr::host_service
