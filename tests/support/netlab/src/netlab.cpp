/*
 * Builds test networks by running ip, nft and tc through the shell, so links, addresses and rules
 * live in the kernel and the objects hold little more than namespace names. Creation runs its
 * commands in order and stops at the first that fails; the half-built object is then destroyed,
 * which deletes what was made under its names. The loss, rate and block setters first delete the
 * rule an earlier call left, ignoring the error when there was none, and then add the new one, so
 * a call replaces the last setting instead of stacking on it. Code that needs a socket inside a
 * namespace moves its own thread there and back.
 */
#include "tr/testsupport/netlab.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tr/base/log.hpp"

namespace tr::testsupport {

// The command's output is thrown away, so callers learn only the status. A command ended by a
// signal counts as -1, while a program the shell cannot find gives the shell's usual 127.
int run_command(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

std::string NetLab::unavailable_reason() {
  if (geteuid() != 0) return "network namespaces need root";
  // Listing namespaces changes nothing, so it serves as a probe for the tool.
  if (run_command("ip netns list") != 0) return "the ip tool (iproute2) is missing";
  return {};
}

base::Result<void, std::string> NetLab::sh(const std::string& cmd) const {
  if (run_command(cmd) != 0) return base::Err{"failed: " + cmd};
  return base::ok_result;
}

base::Result<std::unique_ptr<NetLab>, std::string> NetLab::create(int links) {
  if (auto why = unavailable_reason(); !why.empty()) return base::Err{why};
  static std::atomic<int> counter{0};
  std::unique_ptr<NetLab> lab(new NetLab());
  // The process id keeps parallel test processes apart and the counter keeps labs within one
  // process apart: process 4242 names its first pair tra-4242-0 and trb-4242-0.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
  lab->ns_a_ = "tra-" + tag;
  lab->ns_b_ = "trb-" + tag;
  auto step = [&](const std::string& cmd) { return lab->sh(cmd); };
  // Both names are already stored, so an early return from here on lets the destructor delete
  // whichever namespaces exist; deleting one that was never added fails unnoticed.
  for (const auto& ns : {lab->ns_a_, lab->ns_b_}) {
    if (auto r = step("ip netns add " + ns); !r) return base::Err{r.error()};
    if (auto r = step("ip -n " + ns + " link set lo up"); !r) return base::Err{r.error()};
  }
  for (int i = 1; i <= links; ++i) {
    const std::string va = "va" + std::to_string(i), vb = "vb" + std::to_string(i);
    // Both ends start out in the caller's namespace, where a plain va1 could clash with another
    // lab's, so they carry a unique name until they have moved. Linux allows 15 characters in an
    // interface name: "trv", at most five digits of the process id, "x" and the end's letter take
    // 10, leaving five for the counter.
    const std::string tmp = "trv" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    // The order matters: an interface goes down and loses its addresses when it changes namespace,
    // so it is moved first, then renamed, given its address and brought up.
    const std::string cmds[] = {
        "ip link add " + tmp + "a type veth peer name " + tmp + "b",
        "ip link set " + tmp + "a netns " + lab->ns_a_,
        "ip link set " + tmp + "b netns " + lab->ns_b_,
        "ip -n " + lab->ns_a_ + " link set " + tmp + "a name " + va,
        "ip -n " + lab->ns_b_ + " link set " + tmp + "b name " + vb,
        "ip -n " + lab->ns_a_ + " addr add " + addr_a(i) + "/24 dev " + va,
        "ip -n " + lab->ns_b_ + " addr add " + addr_b(i) + "/24 dev " + vb,
        "ip -n " + lab->ns_a_ + " link set " + va + " up",
        "ip -n " + lab->ns_b_ + " link set " + vb + " up",
    };
    for (const auto& c : cmds)
      if (auto r = step(c); !r) return base::Err{r.error()};
    lab->links_ = i;
  }
  return lab;
}

NetLab::~NetLab() {
  // Deleting a namespace removes its veth ends and rules with it.
  for (const auto& ns : {ns_a_, ns_b_})
    if (!ns.empty()) run_command("ip netns delete " + ns);
}

namespace {

// setns moves the calling thread alone; other threads keep their network. The way back is read
// from where the thread is now, so a nested call returns to the outer namespace.
void run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  const std::string path = "/run/netns/" + ns;
  int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // thread-self and not self, which would name the main thread's namespace even when another
  // thread calls.
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // Aborts instead of returning an error, as running fn anyway would open its sockets in the wrong
  // network.
  if (target < 0 || home < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    base::diag("netlab: cannot enter namespace " + ns + ": " + std::strerror(errno));
    std::abort();
  }
  ::close(target);
  fn();
  // A thread that cannot get home would run the rest of the tests in the wrong network, so this
  // ends the process too.
  if (::setns(home, CLONE_NEWNET) != 0) std::abort();
  ::close(home);
}

std::atomic<int> g_netns_counter{0};

}  // namespace

void NetLab::run_in(const std::string& ns, const std::function<void()>& fn) const { run_in_namespace(ns, fn); }

base::Result<std::unique_ptr<Netns>, std::string> Netns::create() {
  if (auto why = NetLab::unavailable_reason(); !why.empty()) return base::Err{why};
  std::unique_ptr<Netns> ns(new Netns());
  const std::string name = "trn-" + std::to_string(getpid()) + "-" + std::to_string(g_netns_counter++);
  if (run_command("ip netns add " + name) != 0) return base::Err{"failed: ip netns add " + name};
  // Stored only once the namespace exists, so a failed add leaves the destructor nothing to
  // delete; a failure to bring lo up does get the namespace deleted.
  ns->name_ = name;
  if (auto r = ns->ip("link set lo up"); !r) return base::Err{r.error()};
  return ns;
}

Netns::~Netns() {
  if (!name_.empty()) run_command("ip netns delete " + name_);
}

base::Result<void, std::string> Netns::ip(const std::string& args) const {
  const std::string cmd = "ip -n " + name_ + " " + args;
  if (run_command(cmd) != 0) return base::Err{"failed: " + cmd};
  return base::ok_result;
}

void Netns::run_in(const std::function<void()>& fn) const { run_in_namespace(name_, fn); }

// The command becomes "ip netns exec <ns> env K=V ... program args". env takes the leading words
// with an = as variables and the first word without one as the program, so each entry of extra_env
// must look like NAME=value. ip and env each replace themselves with the next program, so the pid
// ends up being the program's own. It is -1 when the fork fails.
pid_t NetLab::spawn_in(const std::string& ns, const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env) const {
  std::vector<std::string> full = {"ip", "netns", "exec", ns, "env"};
  full.insert(full.end(), extra_env.begin(), extra_env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  // Made before the fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  // These pointers reach into the strings of full, which must not change or go away before the
  // exec.
  for (auto& s : full) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("ip", args.data());
    // _exit skips the exit handlers and buffered output copied from the parent; 127 is what a
    // shell reports for a program it cannot run.
    _exit(127);
  }
  return pid;
}

base::Result<void, std::string> NetLab::set_loss(const std::string& ns, int percent) const {
  (void)run_command("ip netns exec " + ns + " nft delete table inet trloss");
  // The old table is gone by now, so 0 or less simply leaves the namespace without this loss.
  if (percent <= 0) return base::ok_result;
  // The rule matches UDP alone, on whichever interface it arrives, lo included. The random number
  // runs from 0 to 99, so a percent of 30 drops on 0 to 29 and 100 drops every datagram.
  return sh("ip netns exec " + ns + " nft 'add table inet trloss; " +
            "add chain inet trloss in { type filter hook input priority 0; }; " +
            "add rule inet trloss in meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " drop'");
}

base::Result<void, std::string> NetLab::set_loss_per_mille(const std::string& ns, int link, int per_mille) const {
  // A table for each link lets links lose at different rates and leaves the table of set_loss
  // alone; when both are set, a datagram has to get past both.
  const std::string table = "trlosspm" + std::to_string(link);
  // A namespace other than ns_a is taken to be host B.
  const std::string dev = (ns == ns_a_ ? "va" : "vb") + std::to_string(link);
  (void)run_command("ip netns exec " + ns + " nft delete table inet " + table);
  if (per_mille <= 0) return base::ok_result;
  // With per_mille 5, the numbers 0 to 4 out of 0 to 999 drop the datagram.
  return sh("ip netns exec " + ns + " nft 'add table inet " + table + "; add chain inet " + table +
            " in { type filter hook input priority 0; }; add rule inet " + table + " in iifname " + dev +
            " meta l4proto udp numgen random mod 1000 < " + std::to_string(per_mille) + " drop'");
}

// The queue sits on the sending end, so the other direction keeps its speed until it is capped by
// a call with the other namespace.
base::Result<void, std::string> NetLab::set_rate(const std::string& ns, int link, int kbit, int queue_ms) const {
  const std::string dev = (ns == ns_a_ ? "va" : "vb") + std::to_string(link);
  (void)run_command("ip netns exec " + ns + " tc qdisc del dev " + dev + " root");
  if (kbit <= 0) return base::ok_result;
  // The bucket holds a millisecond of the rate (at least 32 kbit): a
  // smaller one cannot pass a fast rate in whole packets between timer
  // ticks.
  const int burst_kbit = std::max(32, kbit / 1000);
  return sh("ip netns exec " + ns + " tc qdisc add dev " + dev + " root tbf rate " + std::to_string(kbit) +
            "kbit burst " + std::to_string(burst_kbit) + "kbit latency " + std::to_string(queue_ms) + "ms");
}

// The IPv4 addresses stay on an interface that is down, so bringing both ends up is enough for the
// hosts to talk again.
base::Result<void, std::string> NetLab::set_link_up(int link, bool up) const {
  const std::string state = up ? " up" : " down";
  if (auto r = sh("ip -n " + ns_a_ + " link set va" + std::to_string(link) + state); !r) return r;
  return sh("ip -n " + ns_b_ + " link set vb" + std::to_string(link) + state);
}

// Unlike set_link_up, this leaves the interfaces up and their addresses and routes in place:
// senders see no error and packets vanish on arrival. An inet table sees IPv4 and IPv6 but not
// ARP, so neighbours can still be resolved.
base::Result<void, std::string> NetLab::block_link(int link, bool blocked) const {
  const std::string table = "trblock" + std::to_string(link);
  // Each end filters what comes in, so a rule at both ends is what stops both directions.
  for (const auto& [ns, dev] : {std::pair{ns_a_, "va"}, std::pair{ns_b_, "vb"}}) {
    (void)run_command("ip netns exec " + ns + " nft delete table inet " + table);
    if (!blocked) continue;
    auto r = sh("ip netns exec " + ns + " nft 'add table inet " + table + "; add chain inet " + table +
                " in { type filter hook input priority 0; }; add rule inet " + table + " in iifname " + dev +
                std::to_string(link) + " drop'");
    if (!r) return r;
  }
  return base::ok_result;
}

}  // namespace tr::testsupport
