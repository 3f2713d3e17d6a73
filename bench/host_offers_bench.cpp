// What making a session's admission durable before it starts costs a viewer,
// and what another process holding the access log's lock costs.
//
// BM_Decide: the host's decision on one offer through the access policy, its
// entry written on the deciding thread before the answer (as the host did
// before entries had a thread of their own: the reference) or handed to the
// log's writer (as it does), with the log free and with another holder
// keeping its lock for 4.9 s from the offer on.
// BM_Connect: a whole connect of a viewer to a host loop on the rendezvous
// stand-in, over loopback, with the program's admission chain and its access
// log: the session started as soon as the viewer answered, its entry handed
// to the writer (the reference, as the host did), or only once the entry is
// on disk (as it does; "vs_reference" is the reference's time over this
// one's, 1.0: it costs nothing); and, with another holder keeping the log's
// lock for 4.9 s, how long until the viewer is told that the host cannot
// record the session now.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "tr/base/file_lock.hpp"
#include "tr/engine/connect.hpp"
#include "tr/engine/remote.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/host_service/unattended_commands.hpp"
#include "tr/ipc/hosting_switch.hpp"
#include "tr/link/refusal.hpp"
#include "tr/test/rdv_test_service.hpp"

namespace {

using namespace tr;
using namespace std::chrono_literals;

constexpr auto kHeldFor = 4900ms;

// Takes the log's lock as another program would (once the log's own writer
// has let it go) and keeps it for kHeldFor.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& log) {
    lock_.emplace(log, base::FileLock::Open::ExistingOnly, 30s);
    if (!lock_->held()) std::fprintf(stderr, "bench-host-offers: the log's lock was not taken\n");
    thread_ = std::thread([this] {
      std::this_thread::sleep_for(kHeldFor);
      lock_.reset();
    });
  }
  ~Holder() { thread_.join(); }

 private:
  std::optional<base::FileLock> lock_;
  std::thread thread_;
};

class Folder {
 public:
  Folder() {
    path_ = std::filesystem::temp_directory_path() /
            ("tr-bench-offers-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

struct Admission {
  Folder folder;
  std::shared_ptr<host_service::AccessLog> log;
  std::shared_ptr<host_service::AccessPolicy> policy;
};

std::unique_ptr<Admission> admission() {
  auto a = std::make_unique<Admission>();
  host_service::UnattendedEnv env;
  env.config_dir = [dir = a->folder.path()]() -> base::Result<std::filesystem::path, std::string> { return dir; };
  env.credentials = std::make_shared<host_service::MemoryCredentialStore>();
  auto made = host_service::prepare_host_admission(env, host_service::local_schedule_clock);
  if (!made) return nullptr;
  a->log = made->log;
  a->policy = made->policy;
  return a;
}

const host_service::IncomingRequest kOffer{"123456789", "Viewer", "198.51.100.7:40000", std::nullopt, true};

// arg 0: 0 the entry written in line, 1 handed to the writer; arg 1: 0 free, 1 held.
void BM_Decide(benchmark::State& state) {
  const bool posted = state.range(0) == 1;
  const bool held = state.range(1) == 1;
  auto a = admission();
  if (!a) return state.SkipWithError("no access log");
  for (auto _ : state) {
    std::optional<Holder> holder;
    if (held) holder.emplace(a->log->path());
    const auto start = std::chrono::steady_clock::now();
    if (posted) {
      benchmark::DoNotOptimize(a->policy->decide_access(kOffer));
    } else {
      // As the decision did: the same entry, appended before the answer.
      a->log->append(kOffer.device_id, kOffer.source, "one-time-code", "Accept { reason: OneTimeCode }",
                     host_service::local_schedule_clock().now_ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    holder.reset();
    a->log->flush(30s);
  }
}
BENCHMARK(BM_Decide)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"posted", "held"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The program's admission chain, with the wait for its entry left out of a
// request (the reference) or kept in it.
class Awaiting final : public engine::IncomingGate {
 public:
  explicit Awaiting(std::shared_ptr<engine::IncomingGate> chain) : chain_(std::move(chain)) {}
  engine::GateAnswer check(const engine::IncomingRequest& request) override {
    if (awaited.load()) return chain_->check(request);
    engine::IncomingRequest unawaited = request;
    unawaited.records = nullptr;
    return chain_->check(unawaited);
  }
  void admitted(const engine::IncomingRequest& request, const engine::Admitted& outcome) override {
    chain_->admitted(request, outcome);
  }
  std::atomic<bool> awaited{true};

 private:
  std::shared_ptr<engine::IncomingGate> chain_;
};

// The host's offers being answered: its "tr-eng-offer" threads.
std::size_t offers_answered() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "tr-eng-offer") ++n;
  }
  return n;
}

// One host with the program's admission chain and one viewer, made once.
struct Hosted {
  test::RdvTestService service;
  std::vector<std::unique_ptr<Folder>> folders;
  std::shared_ptr<engine::RdvWorker> host;
  std::shared_ptr<engine::RdvWorker> viewer;
  std::shared_ptr<engine::HostingState> hosting;
  std::shared_ptr<engine::HostSessions> viewed = std::make_shared<engine::HostSessions>();
  std::filesystem::path log;
  std::string code;
  std::uint64_t host_id = 0;
  link::LinkEnv env;
  std::shared_ptr<Awaiting> gate;

  std::shared_ptr<engine::RdvWorker> device(const std::string& name) {
    folders.push_back(std::make_unique<Folder>());
    ::setenv("TR_RDV", service.base_url().c_str(), 1);
    auto worker = engine::start_rdv_worker(folders.back()->path(), name);
    ::unsetenv("TR_RDV");
    return worker ? *worker : nullptr;
  }

  bool start() {
    if (!service.start()) return false;
    host = device("Host");
    viewer = device("Viewer");
    if (!host || !viewer) return false;
    auto c = engine::rdv_fetch_code(*host, "Host", true);
    if (!c) return false;
    code = c->one_time_code;
    host_id = engine::rdv_device_id(*host).value_or(0);
    env.loopback = true;
    folders.push_back(std::make_unique<Folder>());
    ipc::HostingSwitchConfig config;
    config.config_dir = [dir = folders.back()->path()]() -> base::Result<std::filesystem::path, std::string> {
      return dir;
    };
    config.credentials = std::make_shared<host_service::MemoryCredentialStore>();
    log = folders.back()->path() / "access.log";
    auto admission = ipc::build_host_admission(config);
    if (!admission) return false;
    hosting = engine::make_hosting_state(host, nullptr);
    gate = std::make_shared<Awaiting>(admission->gate);
    engine::HostLoopContext context;
    context.hosting = hosting;
    context.gate = gate;
    context.link_env = env;
    context.host_audio = std::nullopt;
    if (!engine::start_host_loop(context)) return false;
    for (int i = 0; i < 1000 && service.candidates_of(host_id).empty(); ++i) std::this_thread::sleep_for(10ms);
    if (service.candidates_of(host_id).empty()) return false;
    // One connect first: what only the first pays is in no measurement.
    engine::RemoteConnect first{viewer, viewed};
    first.link_env = env;
    const bool connected =
        engine::connect_remote(first, std::to_string(host_id), code, engine::SecretKind::OneTimeCode).ok();
    end_sessions();
    return connected;
  }

  // Ends every session, hosted and viewed, once the host is done with the
  // offer: the next connect of the same device is then not one the host
  // still answers (and would call busy).
  void end_sessions() {
    for (int i = 0; i < 5000 && offers_answered() > 0; ++i) std::this_thread::sleep_for(1ms);
    for (const auto& sessions : {hosting->sessions, viewed}) {
      std::vector<engine::HostSession> left;
      {
        std::lock_guard lock(sessions->mutex);
        for (auto& [id, s] : sessions->map) left.push_back(std::move(s));
        sessions->map.clear();
      }
      for (auto& s : left) engine::drop_host_session(std::move(s));
    }
  }

  ~Hosted() {
    if (hosting) {
      engine::stop_host_loop(*hosting);
      end_sessions();
    }
  }
};

Hosted& hosted() {
  static Hosted* h = [] {
    auto* made = new Hosted;
    if (!made->start()) {
      delete made;
      return static_cast<Hosted*>(nullptr);
    }
    return made;
  }();
  return *h;
}

// arg: 0 the entry handed to the writer and not waited for (the reference),
// 1 on disk before the session starts, 2 the same with the log held for
// 4.9 s from the connect on (the time until the viewer is told).
void BM_Connect(benchmark::State& state) {
  Hosted* h = &hosted();
  if (h == nullptr) return state.SkipWithError("no host");
  const auto mode = state.range(0);
  static double reference_s = 0;
  h->gate->awaited.store(mode != 0);
  double total = 0;
  for (auto _ : state) {
    std::optional<Holder> holder;
    if (mode == 2) holder.emplace(h->log);
    engine::RemoteConnect c{h->viewer, h->viewed};
    c.link_env = h->env;
    const auto start = std::chrono::steady_clock::now();
    auto r = engine::connect_remote(c, std::to_string(h->host_id), h->code, engine::SecretKind::OneTimeCode);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    total += took;
    const bool told = mode == 2 && !r && r.error() == link::refusal_message(link::kRefusalNotRecorded);
    if (!r && !told) state.SkipWithError(r.error().c_str());
    if (mode == 2 && r) state.SkipWithError("the session started though its entry could not be written");
    holder.reset();
    h->end_sessions();
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (mode == 0) reference_s = mean;
  if (reference_s > 0 && mode != 2) state.counters["vs_reference"] = reference_s / mean;
}
BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->ArgName("mode")->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect)->Arg(2)->ArgName("mode")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
