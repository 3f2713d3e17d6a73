// tr-engine-node DATA_DIR RDV_URL host
// tr-engine-node DATA_DIR RDV_URL view DEVICE_ID CODE FRAMES
//
// Runs one engine against a rendezvous service and prints progress lines:
//   host: "id <device id>", "code <code>", "live <session>",
//         "inputs <session> <n>", "ended <session>"; runs until stdin closes.
//   view: "live <session>", "frames <n>" once n test frames arrived (or the
//         count after 60 s), "ended", or "error <text>" when the connect fails.
// TR_NODE_GATE=refuse:<reason> makes the host refuse every offer with that
// reason; TR_NODE_GATE=ask-decline makes it ask and decline.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tr/engine/engine.hpp"
#include "tr/engine/gate.hpp"
#include "tr/engine/host_loop.hpp"
#include "tr/engine/mesh_link.hpp"
#include "tr/engine/remote.hpp"

namespace {

using namespace tr::engine;
using namespace std::chrono_literals;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class QuietEvents final : public EngineEvents {
 public:
  void session_state(const SessionStateEvent&) override {}
  void session_stats(const SessionStatsEvent&) override {}
  void devices_changed(const std::vector<DeviceEntry>&) override {}
  void session_paths(const SessionPathsEvent&) override {}
};

class AnswerGate final : public IncomingGate {
 public:
  explicit AnswerGate(GateAnswer answer) : answer_(std::move(answer)) {}
  GateAnswer check(const IncomingRequest&) override { return answer_; }

 private:
  GateAnswer answer_;
};

class Decline final : public ConsentPrompter {
 public:
  ConsentAnswer ask_host_consent(const IncomingRequest&, const Ask&) override { return ConsentAnswer::Refuse; }
};

std::shared_ptr<IncomingGate> gate_from_env() {
  const char* v = std::getenv("TR_NODE_GATE");
  std::string text = v ? v : "";
  if (text.rfind("refuse:", 0) == 0) return std::make_shared<AnswerGate>(Refuse{text.substr(7)});
  if (text == "ask-decline") return std::make_shared<AnswerGate>(Ask{5, 0});
  return std::make_shared<AnswerGate>(Pass{});
}

bool stdin_closed(int wait_ms) {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char buf[256];
  return ::read(0, buf, sizeof buf) <= 0;
}

int run_host(Engine& engine, const std::shared_ptr<HostingState>& hosting) {
  auto identity = engine.get_identity();
  if (!identity) {
    say("error " + identity.error().text);
    return 1;
  }
  say("id " + identity->device_id);
  say("code " + identity->one_time_code);
  HostLoopContext context;
  context.hosting = hosting;
  context.gate = gate_from_env();
  context.consent = std::make_shared<Decline>();
  auto started = start_host_loop(context);
  if (!started) {
    say("error " + started.error());
    return 1;
  }
  std::map<std::string, std::uint64_t> known;  // session id -> inputs last printed
  while (!stdin_closed(200)) {
    std::map<std::string, bool> now;
    {
      std::lock_guard lock(hosting->sessions->mutex);
      for (const auto& [id, s] : hosting->sessions->map) now[id] = true;
    }
    for (const auto& [id, _] : now) {
      if (!known.count(id)) {
        say("live " + id);
        known[id] = 0;
      }
      if (auto c = test_media_counters(id)) {
        const auto inputs = c->inputs_received.load();
        if (inputs > 0 && inputs / 10 != known[id] / 10) say("inputs " + id + " " + std::to_string(inputs));
        known[id] = inputs;
      }
    }
    for (auto it = known.begin(); it != known.end();) {
      if (!now.count(it->first)) {
        say("ended " + it->first);
        it = known.erase(it);
      } else {
        ++it;
      }
    }
  }
  stop_host_loop(*hosting);
  // Sessions still running are ended the ordinary way, threads joined.
  std::vector<std::string> left;
  {
    std::lock_guard lock(hosting->sessions->mutex);
    for (const auto& [id, s] : hosting->sessions->map) left.push_back(id);
  }
  for (const auto& id : left) (void)engine.end_session(id);
  return 0;
}

int run_view(Engine& engine, const std::string& id, const std::string& code, std::uint64_t frames) {
  ConnectRequest request;
  request.device_id = id;
  request.secret = code;
  auto info = engine.connect(request);
  if (!info) {
    say("error " + info.error().text);
    return 2;
  }
  const std::string session = info->session_id;
  say("live " + session);
  auto counters = test_media_counters(session);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (counters && counters->frames_received.load() < frames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  say("frames " + std::to_string(counters ? counters->frames_received.load() : 0));
  auto ended = engine.end_session(session);
  if (!ended) say("error " + ended.error().text);
  say("ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[3], "host") != 0 && (std::strcmp(argv[3], "view") != 0 || argc < 7))) {
    std::fprintf(stderr, "usage: tr-engine-node DATA_DIR RDV_URL host | view DEVICE_ID CODE FRAMES\n");
    return 64;
  }
  const std::filesystem::path data_dir = argv[1];
  ::setenv("TR_RDV", argv[2], 1);
  install_mesh_link();

  auto store = load_store(data_dir);
  if (!store) {
    say("error " + store.error().text);
    return 1;
  }
  const std::string name = store->data.device_name;
  auto worker = start_rdv_worker(data_dir, name);
  if (!worker) {
    say("error " + worker.error());
    return 1;
  }
  auto events = std::make_shared<QuietEvents>();
  auto hosting = make_hosting_state(*worker, events);
  Engine engine(std::nullopt, events, std::move(*store), hosting, false);
  if (std::strcmp(argv[3], "host") == 0) return run_host(engine, hosting);
  return run_view(engine, argv[4], argv[5], std::strtoull(argv[6], nullptr, 10));
}
