/*
 * Pins the exact plans the host service builds for launchd and systemd, so that a changed byte in
 * a file or a reordered command fails a test. Each plan test hands a builder an executable path
 * and a start-at-boot flag, then checks the files and the install and remove commands in the
 * returned ServicePlan; none of the commands are run. The expected property lists come from
 * helpers because they contain the caller's path, while the systemd units are constants because
 * they name a fixed installed copy. The remaining tests cover the JSON reply made from a plan and
 * the lookup of the source executable.
 */
#include "tr/host_service/service_plan.hpp"

#include <gtest/gtest.h>

namespace tr::host_service {
namespace {

// Both arguments are pasted in unchanged. The path must therefore be XML-escaped already, and
// run_at_load must be a complete boolean element, since it becomes the value of the RunAtLoad key.
std::string daemon_plist(const std::string& exe, const char* run_at_load) {
  // The leading literals are wrapped in std::string because two character pointers cannot be
  // joined with a plus sign. The KeepAlive dictionary, with SuccessfulExit false, asks launchd to
  // restart the daemon after an unsuccessful exit but not after a successful one.
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "\t<key>Label</key>\n"
             "\t<string>com.fernloft.tovak-remote.service</string>\n"
             "\t<key>ProgramArguments</key>\n"
             "\t<array>\n"
             "\t\t<string>") +
         exe +
         "</string>\n"
         "\t\t<string>daemon</string>\n"
         "\t\t<string>--socket</string>\n"
         "\t\t<string>/var/run/com.fernloft.tovak-remote.sock</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t" +
         run_at_load +
         "\n"
         "\t<key>KeepAlive</key>\n"
         "\t<dict>\n"
         "\t\t<key>SuccessfulExit</key>\n"
         "\t\t<false/>\n"
         "\t</dict>\n"
         "\t<key>ThrottleInterval</key>\n"
         "\t<integer>10</integer>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "\t<key>StandardOutPath</key>\n"
         "\t<string>/Library/Logs/TovakRemote/service.log</string>\n"
         "\t<key>StandardErrorPath</key>\n"
         "\t<string>/Library/Logs/TovakRemote/service.log</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// The agent takes no boot argument because its RunAtLoad is true in each expected plan. Unlike the
// daemon, its KeepAlive is a plain true, so launchd restarts it after a successful exit as well.
// The two session types let it load both in a logged-in desktop and at the login window.
std::string agent_plist(const std::string& exe) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "\t<key>Label</key>\n"
             "\t<string>com.fernloft.tovak-remote.agent</string>\n"
             "\t<key>ProgramArguments</key>\n"
             "\t<array>\n"
             "\t\t<string>") +
         exe +
         "</string>\n"
         "\t\t<string>agent</string>\n"
         "\t\t<string>--socket</string>\n"
         "\t\t<string>/var/run/com.fernloft.tovak-remote.sock</string>\n"
         "\t</array>\n"
         "\t<key>LimitLoadToSessionType</key>\n"
         "\t<array>\n"
         "\t\t<string>Aqua</string>\n"
         "\t\t<string>LoginWindow</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<true/>\n"
         "\t<key>ThrottleInterval</key>\n"
         "\t<integer>5</integer>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "\t<key>StandardOutPath</key>\n"
         "\t<string>/tmp/tovak-remote-agent.log</string>\n"
         "\t<key>StandardErrorPath</key>\n"
         "\t<string>/tmp/tovak-remote-agent.log</string>\n"
         "</dict>\n"
         "</plist>\n";
}

TEST(LaunchdPlan, PropertyListTexts) {
  struct Case {
    const char* what;
    std::string exe;
    bool start_at_boot;
    // The path as it must appear inside the XML. It is kept apart from exe so that the escaped
    // form is spelled out by hand and not computed by the code under test.
    std::string written_exe;
    const char* run_at_load;
    // The launchctl verb expected in the last install command; it changes together with
    // run_at_load.
    const char* enable;
  };
  // The third row fixes the order of escaping. The ampersand has to be replaced first: done after
  // the angle brackets, it would turn the new &lt; into &amp;lt;. Text that already looks escaped
  // gets no special treatment, so &amp; in the path becomes &amp;amp;.
  const Case cases[] = {
      {"start at boot", "/Applications/Tovak Remote.app/Contents/MacOS/tr-host-service", true,
       "/Applications/Tovak Remote.app/Contents/MacOS/tr-host-service", "<true/>", "enable"},
      {"not at boot", "/opt/tr/tr-host-service", false, "/opt/tr/tr-host-service", "<false/>", "disable"},
      {"escaped, & first, apostrophe kept", "/x/a&<\">'&amp;/tr-host-service", true,
       "/x/a&amp;&lt;&quot;&gt;'&amp;amp;/tr-host-service", "<true/>", "enable"},
  };
  for (const auto& c : cases) {
    const ServicePlan plan = build_launchd_plists(c.exe, c.start_at_boot);
    // This must stop the test on failure, because the checks below index both files.
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_EQ(plan.files[0].path, "/Library/LaunchDaemons/com.fernloft.tovak-remote.service.plist");
    EXPECT_EQ(plan.files[0].contents, daemon_plist(c.written_exe, c.run_at_load)) << c.what;
    EXPECT_EQ(plan.files[0].mode, 0644u);
    EXPECT_EQ(plan.files[1].path, "/Library/LaunchAgents/com.fernloft.tovak-remote.agent.plist");
    EXPECT_EQ(plan.files[1].contents, agent_plist(c.written_exe)) << c.what;
    // The order matters: the log folder named in the property list is made first, and the files
    // belong to root before launchd is asked to load the daemon. Only the daemon is bootstrapped
    // here; the agent's file is just put in place with the right owner.
    EXPECT_EQ(
        plan.install,
        (std::vector<PlanCommand>{
            {"/bin/mkdir", "-p", "/Library/Logs/TovakRemote"},
            {"/usr/sbin/chown", "root:wheel", "/Library/LaunchDaemons/com.fernloft.tovak-remote.service.plist",
             "/Library/LaunchAgents/com.fernloft.tovak-remote.agent.plist"},
            {"/bin/launchctl", "bootstrap", "system", "/Library/LaunchDaemons/com.fernloft.tovak-remote.service.plist"},
            {"/bin/launchctl", c.enable, "system/com.fernloft.tovak-remote.service"}}))
        << c.what;
    // The service is unloaded while its property list still exists, and only then are both files
    // deleted.
    EXPECT_EQ(plan.remove, (std::vector<PlanCommand>{
                               {"/bin/launchctl", "bootout", "system/com.fernloft.tovak-remote.service"},
                               {"/bin/rm", "-f", "/Library/LaunchDaemons/com.fernloft.tovak-remote.service.plist",
                                "/Library/LaunchAgents/com.fernloft.tovak-remote.agent.plist"}}));
  }
}

// ExecStart names the copy under /usr/libexec, so this text holds whatever source path the plan
// was built from. The on-failure restart with a ten second delay matches the daemon's settings in
// the launchd property list.
constexpr const char* kDaemonUnit =
    "[Unit]\n"
    "Description=Tovak Remote host service\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/libexec/tovak-remote/tr-host-service daemon --socket /run/com.fernloft.tovak-remote.sock\n"
    "Restart=on-failure\n"
    "RestartSec=10\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// PartOf stops the agent when the graphical session stops, and the install target starts it with
// the next one. Restart=always corresponds to the plain KeepAlive of the launchd agent.
constexpr const char* kAgentUnit =
    "[Unit]\n"
    "Description=Tovak Remote host agent\n"
    "PartOf=graphical-session.target\n"
    "After=graphical-session.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/libexec/tovak-remote/tr-host-service agent --socket /run/com.fernloft.tovak-remote.sock\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "\n"
    "[Install]\n"
    "WantedBy=graphical-session.target\n";

TEST(SystemdPlan, UnitsRunTheRootOwnedCopyAndLogToTheJournal) {
  // Both flag values are checked against the same unit texts: under systemd the flag changes one
  // install command, whereas under launchd it also changes the property list.
  for (bool at_boot : {true, false}) {
    // A source path with a blank and shell characters stays one argument.
    const std::string source = "/home/u/My Apps/tr; rm -rf ~/tr-host-service";
    const ServicePlan plan = build_systemd_plan(source, at_boot);
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_EQ(plan.files[0], (PlanFile{"/etc/systemd/system/com.fernloft.tovak-remote.service", kDaemonUnit, 0644}));
    EXPECT_EQ(plan.files[1], (PlanFile{"/etc/systemd/user/com.fernloft.tovak-remote.agent.service", kAgentUnit, 0644}));
    // With the flag off the service is only disabled. Without --now, systemctl leaves a daemon
    // that is already running alone.
    const PlanCommand activate =
        at_boot ? PlanCommand{"/usr/bin/systemctl", "enable", "--now", "com.fernloft.tovak-remote.service"}
                : PlanCommand{"/usr/bin/systemctl", "disable", "com.fernloft.tovak-remote.service"};
    // The -D option creates the target folder, and the double dash ends the options so that the
    // source is taken as a path even if it begins with a dash. The daemon-reload has to come
    // before the enable or disable step so that systemd knows the new unit files. The --global
    // form enables the agent for all users.
    EXPECT_EQ(plan.install,
              (std::vector<PlanCommand>{
                  {"/usr/bin/install", "-D", "-o", "root", "-g", "root", "-m", "0755", "--", source,
                   "/usr/libexec/tovak-remote/tr-host-service"},
                  {"/usr/bin/chown", "root:root", "/etc/systemd/system/com.fernloft.tovak-remote.service",
                   "/etc/systemd/user/com.fernloft.tovak-remote.agent.service"},
                  {"/usr/bin/systemctl", "daemon-reload"},
                  activate,
                  {"/usr/bin/systemctl", "--global", "enable", "com.fernloft.tovak-remote.agent.service"}}));
    // Both units are disabled before their files go, since systemctl reads the install section of
    // a unit to find the links to remove. The closing daemon-reload makes systemd forget the
    // deleted units.
    EXPECT_EQ(plan.remove, (std::vector<PlanCommand>{
                               {"/usr/bin/systemctl", "disable", "--now", "com.fernloft.tovak-remote.service"},
                               {"/usr/bin/systemctl", "--global", "disable", "com.fernloft.tovak-remote.agent.service"},
                               {"/usr/bin/rm", "-f", "/etc/systemd/system/com.fernloft.tovak-remote.service",
                                "/etc/systemd/user/com.fernloft.tovak-remote.agent.service",
                                "/usr/libexec/tovak-remote/tr-host-service"},
                               {"/usr/bin/systemctl", "daemon-reload"}}));
    for (const auto& f : plan.files) EXPECT_EQ(f.contents.find("/tmp"), std::string::npos);
  }
}

TEST(SystemdPlan, ReplyKeepsCommandsAsArgvLists) {
  const ServicePlan plan = build_systemd_plan("/a b/tr-host-service", true);
  // The reply is a mutable copy because its long contents list is checked separately and then
  // erased.
  base::Json full = service_plan_reply(plan);
  // The contents run parallel to the files: entry i is the text for path i.
  ASSERT_EQ(full["contents"].size(), plan.files.size());
  for (std::size_t i = 0; i < plan.files.size(); ++i) EXPECT_EQ(full["contents"][i], plan.files[i].contents);
  full.erase("contents");
  const std::string reply = base::dump_json(full);
  // An exact text comparison also fixes the key order, files before activate, and shows that the
  // remove commands are not part of the reply. The blank in the source path needs no quoting
  // because every command stays a list of arguments.
  EXPECT_EQ(reply, R"({"files":["/etc/systemd/system/com.fernloft.tovak-remote.service",)"
                   R"("/etc/systemd/user/com.fernloft.tovak-remote.agent.service"],"activate":[)"
                   R"(["/usr/bin/install","-D","-o","root","-g","root","-m","0755","--","/a b/tr-host-service",)"
                   R"("/usr/libexec/tovak-remote/tr-host-service"],)"
                   R"(["/usr/bin/chown","root:root","/etc/systemd/system/com.fernloft.tovak-remote.service",)"
                   R"("/etc/systemd/user/com.fernloft.tovak-remote.agent.service"],)"
                   R"(["/usr/bin/systemctl","daemon-reload"],)"
                   R"(["/usr/bin/systemctl","enable","--now","com.fernloft.tovak-remote.service"],)"
                   R"(["/usr/bin/systemctl","--global","enable","com.fernloft.tovak-remote.agent.service"]]})");
}

TEST(SystemdPlan, SourceIsBesideThisProgram) {
  // The result depends on where the test program runs: it must be built into a folder named
  // tr-host-service, or the parent check below fails.
  auto p = host_service_source_path();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->filename(), "tr-host-service");
  EXPECT_EQ(p->parent_path().filename(), "tr-host-service");  // the test program's own folder
}

}  // namespace
}  // namespace tr::host_service
