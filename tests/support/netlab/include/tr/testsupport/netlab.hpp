#pragma once
// Two test hosts in their own network namespaces, joined by veth links.
//
// Host A is 10.200.<link>.1 and host B is 10.200.<link>.2 on link <link>
// (interfaces "va<link>" and "vb<link>"). Nothing leaves the namespaces: they
// have no route to anything but each other. Needs root; tests skip without it.
//
// Sockets can be opened inside a namespace from this process: run_in() moves
// the calling thread into the namespace for the duration of a function, and a
// socket keeps the namespace it was made in. Threads started meanwhile stay
// in the namespace. Other programs run inside with spawn_in().

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::testsupport {

class NetLab {
 public:
  // Why the lab cannot be built here (not root, no `ip`), or empty when it can.
  static std::string unavailable_reason();

  static base::Result<std::unique_ptr<NetLab>, std::string> create(int links = 1);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  const std::string& ns_a() const { return ns_a_; }
  const std::string& ns_b() const { return ns_b_; }
  static std::string addr_a(int link) { return "10.200." + std::to_string(link) + ".1"; }
  static std::string addr_b(int link) { return "10.200." + std::to_string(link) + ".2"; }

  // Runs `fn` on this thread inside namespace `ns`, then moves back.
  void run_in(const std::string& ns, const std::function<void()>& fn) const;
  // Starts `argv` inside `ns`; returns its pid (the caller waits for it).
  pid_t spawn_in(const std::string& ns, const std::vector<std::string>& argv,
                 const std::vector<std::string>& extra_env = {}) const;

  // Drops `percent` % of packets arriving in `ns` (0 removes the rule).
  base::Result<void, std::string> set_loss(const std::string& ns, int percent) const;
  // Drops `per_mille` ‰ of the UDP datagrams arriving in `ns` over `link`'s
  // veth end only (0 removes the rule): what the namespace sends itself
  // over loopback is spared.
  base::Result<void, std::string> set_loss_per_mille(const std::string& ns, int link, int per_mille) const;
  // Caps what `ns` sends on `link` to `kbit` kbit/s (token bucket), queueing
  // at most `queue_ms` of it; more is dropped.
  base::Result<void, std::string> set_rate(const std::string& ns, int link, int kbit, int queue_ms = 200) const;
  // Takes `link` down (or up) on both ends.
  base::Result<void, std::string> set_link_up(int link, bool up) const;
  // Drops everything on `link` in both directions while `blocked`.
  base::Result<void, std::string> block_link(int link, bool blocked) const;

 private:
  NetLab() = default;
  base::Result<void, std::string> sh(const std::string& cmd) const;
  std::string ns_a_, ns_b_;
  int links_ = 0;
};

// One empty namespace of its own (only lo, up), for tests that need an
// interface list they fully control; deleted with everything in it on
// destruction. Needs root, like NetLab.
class Netns {
 public:
  static base::Result<std::unique_ptr<Netns>, std::string> create();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // Runs "ip -n <name> <args>".
  base::Result<void, std::string> ip(const std::string& args) const;
  // Runs `fn` on this thread inside the namespace, then moves back.
  void run_in(const std::function<void()>& fn) const;

 private:
  Netns() = default;
  std::string name_;
};

// Runs a shell command, returning its exit status (-1 when it could not run).
int run_command(const std::string& cmd);

}  // namespace tr::testsupport
