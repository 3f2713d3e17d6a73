/*
 * Plays a fleet device against the service over HTTP. One function trades an enrolment token for a
 * device id and device token; the other polls with that token, runs each script it is handed in a
 * child shell and posts back the exit code and output. Jobs run one at a time, since the loop
 * polls again only after the result has been posted. The stop flag is read between polls and also
 * while a script runs, so raising it kills a running script too.
 */
#include "tr/test/fleet_device.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tr/base/json.hpp"
#include "tr/base/utf8.hpp"

namespace tr::test {
namespace {

using base::Json;

constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr auto kScriptLimit = std::chrono::seconds(30);

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> split_base(const std::string& base) {
  const std::string prefix = "http://";
  if (!base.starts_with(prefix)) return std::nullopt;
  const std::string rest = base.substr(prefix.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return HostPort{rest.substr(0, colon), std::atoi(rest.c_str() + colon + 1)};
}

// Runs `script` with /bin/sh; its exit code (128 + signal when killed) and output.
std::pair<int, std::string> run_script(const std::string& script, const std::atomic<bool>& stop) {
  int out[2];
  // Both pipe ends close on exec; the copies dup2 makes on 1 and 2 do not carry the flag, so the
  // script keeps just those two.
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  static char arg0[] = "sh";
  static char arg1[] = "-c";
  static char path[] = "PATH=/usr/bin:/bin";
  std::string text = script;
  char* argv[] = {arg0, arg1, text.data(), nullptr};
  char* envp[] = {path, nullptr};
  const pid_t child = ::fork();
  if (child < 0) return {-1, "fork failed"};
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve("/bin/sh", argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kScriptLimit;
  bool killed = false;
  for (;;) {
    // The kill is sent once; the loop then reads on to the end of the pipe.
    if (!killed && (stop || std::chrono::steady_clock::now() > deadline)) {
      ::kill(child, SIGKILL);
      killed = true;
    }
    pollfd p{out[0], POLLIN, 0};
    // The 200 ms limit brings the loop back to the stop and deadline test even while the script
    // prints nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the cap is still read and dropped, or the script would block on a full pipe.
    // With 65,000 bytes held, a read of 4,096 adds 536.
    if (output.size() < kMaxOutput) output.append(buf, std::min<std::size_t>(n, kMaxOutput - output.size()));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), std::move(output)};
}

}  // namespace

Enrolment enrol_fleet_device(const std::string& base, const std::string& enrol_token, const std::string& name) {
  Enrolment e;
  auto at = split_base(base);
  if (!at) {
    e.error = "the base must be http://host:port";
    return e;
  }
  httplib::Client client(at->host, at->port);
  Json body = Json::object({{"token", enrol_token}, {"name", name}, {"os", "linux"}});
  auto res = client.Post("/v1/fleet/enroll", base::dump_json(body), "application/json");
  if (!res) {
    e.error = "no answer from the service";
    return e;
  }
  auto reply = base::parse_json(res->body);
  if (res->status != 200 || !reply || !reply->is_object() || !reply->contains("device_token")) {
    e.error = reply && reply->is_object() && reply->contains("error") ? (*reply)["error"].get<std::string>()
                                                                      : "enrolment failed";
    return e;
  }
  e.device_id = (*reply)["device_id"].get<std::uint64_t>();
  e.device_token = (*reply)["device_token"].get<std::string>();
  return e;
}

void run_fleet_device(const std::string& base, const std::string& device_token, const std::atomic<bool>& stop) {
  auto at = split_base(base);
  if (!at) return;
  httplib::Client client(at->host, at->port);
  // Longer than the service's one-second poll hold, so an idle poll ends with a reply and not a
  // timeout.
  client.set_read_timeout(std::chrono::seconds(5));
  client.set_bearer_token_auth(device_token);
  while (!stop) {
    auto res = client.Post("/v1/fleet/agent/poll", "{}", "application/json");
    std::optional<Json> reply;
    if (res && res->status == 200)
      if (auto parsed = base::parse_json(res->body)) reply = std::move(*parsed);
    if (!reply || !reply->is_object()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    auto job = reply->find("job");
    // An idle poll is answered with an empty object; no sleep is needed, because the service's
    // hold paces the loop.
    if (job == reply->end() || !job->is_object()) continue;
    const std::string id = (*job)["id"].get<std::string>();
    auto [code, output] = run_script((*job)["script"].get<std::string>(), stop);
    // A script may print any bytes, and the cap can cut a character in half, but JSON text must be
    // valid UTF-8.
    Json result = Json::object({{"exitCode", code}, {"output", base::utf8_lossy(output)}});
    client.Post("/v1/fleet/agent/jobs/" + id + "/result", base::dump_json(result), "application/json");
  }
}

}  // namespace tr::test
