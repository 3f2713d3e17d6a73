/*
 * Judges whether this Linux computer can be woken over the network, from the text that system
 * tools print and a few entries below the probe's network directory. check_wake_readiness leads:
 * the route text yields an interface name, which must pass valid_interface_name before it serves
 * as an argument or a path, and which then selects the Wake-on query and the link check. Tools run
 * through the probe's function; run_capture_stdout does such a run with a real process. A tool
 * that fails gives an empty optional, which ends as a finding or as silence, not as an error.
 */
#include "tr/base/stop.hpp"
#include "tr/wol/readiness.hpp"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "tr/base/clock.hpp"
#include "tr/base/utf8.hpp"

extern char** environ;

namespace tr::wol {
namespace {

constexpr std::size_t kMaxToolOutput = 1 << 20;
constexpr std::uint64_t kToolDeadlineUs = 5'000'000;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The returned views point into the line, so they are valid only as long as the caller's text is.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// f returns true to stop the walk. A last line without a newline is still visited, while a closing
// newline adds no empty line: "a\nb" gives a and b, "a\n" gives only a.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as absent instead of
  // throwing.
  return std::filesystem::exists(p, ec);
}

// Reaps the child, killing it first when it outlived the deadline.
int reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(pid, SIGKILL);
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave a zombie and a status that was not
  // filled in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

}  // namespace

base::Json wake_readiness_json(const WakeReadiness& r) {
  base::Json j = base::Json::object();
  j["platform"] = r.platform;
  j["findings"] = base::Json::array();
  for (const auto& f : r.findings) {
    base::Json e = base::Json::object();
    e["id"] = f.id;
    e["level"] = f.level;
    e["detail"] = f.detail;
    e["fix"] = f.fix ? base::Json(*f.fix) : base::Json(nullptr);
    j["findings"].push_back(std::move(e));
  }
  return j;
}

// Starts the program by its path, without a shell or a PATH search, so that arguments need no
// quoting. Output is returned only after exit code 0; a failed start, a timeout, a stop request or
// too much output gives nullopt.
std::optional<std::string> run_capture_stdout(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children started meanwhile; a stray copy of the
  // write end would hold back the end of file. The dup2 below clears the flag for the tool's own
  // stdout.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  // Pointers are taken only once owned is complete, as a later growth could move the strings and
  // leave argv dangling.
  for (auto& s : owned) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed along with the actions: while it stays open, the read loop
  // cannot see an end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  std::string out;
  bool timed_out = false;
  const std::uint64_t deadline = base::monotonic_us() + kToolDeadlineUs;
  const std::stop_token stop = base::process_stop_token();
  char buf[4096];
  for (;;) {
    const std::uint64_t now = base::monotonic_us();
    // The tool is also given up when the program closes.
    if (now >= deadline || stop.stop_requested()) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Waits at most 200 ms at a time, so that a stop request is noticed soon. The added 1 rounds
    // up: 500 us left gives 1 ms, not a zero wait that would spin.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::uint64_t>((deadline - now) / 1000 + 1, 200)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write end is closed everywhere, which is the normal way out of the loop.
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxToolOutput) {
      timed_out = true;  // output beyond any tool's normal size: treat as failed
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // timed_out also stands for a stop request and for oversized output; in these cases the child
  // may still be running, and waiting without the kill could block.
  const int status = reap(pid, timed_out);
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return base::utf8_lossy(out);
}

std::optional<std::string> default_route_interface(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    const auto w = words(line);
    if (w.empty() || w[0] != "default") return false;
    // The bound leaves room for the word after "dev", so a line that ends in "dev" yields no name.
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      if (w[i] == "dev") {
        found = std::string(w[i + 1]);
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::string> ethtool_wake_on(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    constexpr std::string_view kKey = "Wake-on:";
    const std::string_view t = trim(line);
    // The key must open the trimmed line, which keeps "Supports Wake-on: pumbg" from being taken
    // for the current setting. substr clamps, so shorter lines need no check.
    if (t.substr(0, kKey.size()) != kKey) return false;
    const auto value = trim(t.substr(kKey.size()));
    if (value.empty()) return false;
    found = std::string(value);
    return true;
  });
  return found;
}

bool valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  // unsigned char matters: as signed values, bytes above 0x7F would be negative and fall under the
  // 0x20 test.
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == ':') return false;
  return true;
}

std::string link_kind(const std::filesystem::path& net, const std::string& name) {
  if (!valid_interface_name(name)) return "unknown";
  const auto dir = net / name;
  // Looked at before the type, because Wi-Fi interfaces commonly report type 1 as well.
  if (path_exists(dir / "wireless") || path_exists(dir / "phy80211")) return "wifi";
  std::ifstream type_file(dir / "type");
  // A missing file leaves -1 and unreadable text gives 0; neither passes for Ethernet.
  int type = -1;
  type_file >> type;
  // ARPHRD_ETHER on a real device (bridges, veths and tunnels have no "device").
  if (type == 1 && path_exists(dir / "device")) return "ethernet";
  return "unknown";
}

WakeReadiness check_wake_readiness(const SystemProbe& probe) {
  std::optional<std::string> iface;
  if (auto route = probe.run(std::string(kIpProgram), {"route", "show", "default"}))
    iface = default_route_interface(*route);
  // Dropping a bad name here makes everything below behave as if there were no default route.
  if (iface && !valid_interface_name(*iface)) iface.reset();

  std::optional<std::string> wake_on;
  if (iface)
    if (auto out = probe.run(std::string(kEthtoolProgram), {*iface})) wake_on = ethtool_wake_on(*out);

  WakeReadiness r;
  if (!wake_on) {
    r.findings.push_back({"linux.wol", "fail",
                          "This computer does not report Wake-on for its network interface; it cannot wake from the "
                          "network",
                          std::nullopt});
  } else if (wake_on->find('g') != std::string::npos) {
    // The letter may stand among others, so "ug" counts as on just like "g", while "d" does not.
    r.findings.push_back({"linux.wol", "ok", "Wake on magic packet is on (Wake-on: " + *wake_on + ")", std::nullopt});
  } else {
    // iface can be dereferenced here, since wake_on is set only when iface is.
    r.findings.push_back(
        {"linux.wol", "fail", "Wake on magic packet is off (Wake-on: " + *wake_on + ")",
         "sudo ethtool -s " + *iface + " wol g (a systemd .link file with WakeOnLan=magic keeps it after a restart)"});
  }

  if (auto sleep = probe.run(std::string(kSystemctlProgram), {"show", "--property=LoadState", "sleep.target"})) {
    if (trim(*sleep) == "LoadState=masked")
      r.findings.push_back(
          {"linux.sleep", "info",
           "System sleep is disabled (sleep.target is masked); the computer stays reachable without WoL",
           std::nullopt});
  }

  // An "unknown" link, such as a bridge or a tunnel, adds no finding at all.
  const std::string kind = iface ? link_kind(probe.sys_class_net, *iface) : "unknown";
  if (kind == "wifi") {
    r.findings.push_back({"linux.link", "warn",
                          "Default network is Wi-Fi; magic packets often do not wake a sleeping computer over Wi-Fi",
                          "Use Ethernet for the host, or keep it awake (sudo systemctl mask sleep.target "
                          "suspend.target hibernate.target hybrid-sleep.target)"});
  } else if (kind == "ethernet") {
    r.findings.push_back({"linux.link", "ok", "Default network is Ethernet", std::nullopt});
  }
  return r;
}

}  // namespace tr::wol
