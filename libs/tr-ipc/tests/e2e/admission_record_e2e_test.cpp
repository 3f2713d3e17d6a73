// A host killed the moment its sessions go live has an access-log entry of
// every one of them: a session's picture and input flow only once its
// admission is on disk. While another program holds the log's lock, no
// session goes live: each viewer is told in words that the host cannot
// record it now, and the entries are written once the lock is free.
//
// The host is the headless engine node deciding as the program does (the
// hosting switch's admission chain over its own access.log); the viewers
// are engines of this process.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tr/base/file.hpp"
#include "tr/base/file_lock.hpp"
#include "tr/engine/connect.hpp"
#include "tr/host_service/access_log.hpp"
#include "tr/link/refusal.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/local_engine.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::ipc {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr int kViewers = 3;
constexpr std::string_view kAdmitted = "Accept { reason: OneTimeCode }";

class AdmissionRecordE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testsupport::engine_node_path())) << testsupport::engine_node_path();
    ASSERT_TRUE(service_.start());
    env_.loopback = true;
    for (int i = 0; i < kViewers; ++i) {
      viewer_dirs_.push_back(std::make_unique<testsupport::TempDir>());
      ::setenv("TR_RDV", service_.base_url().c_str(), 1);
      auto worker = engine::start_rdv_worker(viewer_dirs_.back()->path(), "Viewer " + std::to_string(i));
      ::unsetenv("TR_RDV");
      ASSERT_TRUE(worker.ok()) << worker.error();
      viewers_.push_back(*worker);
    }
  }
  void TearDown() override { end_viewed(); }

  // The host, started (again) over the same data folder; it verifies its log
  // as it starts. Returns once the service holds the addresses of this run.
  void start_host() {
    const auto before = host_id_ ? service_.candidates_of(host_id_) : std::vector<std::string>{};
    host_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{testsupport::engine_node_path(),
                                                                host_dir_.path().string(), service_.base_url(), "host"},
                                       std::vector<std::string>{"TR_LINK_LOOPBACK=1", "TR_NODE_GATE=policy"});
    const std::string id = host_->line_starting("id ").value_or("");
    code_ = host_->line_starting("code ").value_or("");
    ASSERT_FALSE(id.empty() || code_.empty()) << host_->transcript();
    ASSERT_TRUE(host_->line_starting("hosting on")) << host_->transcript();
    host_id_ = std::stoull(id);
    for (int i = 0; i < 6000; ++i) {
      const auto now = service_.candidates_of(host_id_);
      if (!now.empty() && now != before) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the host never announced the addresses of this run";
  }

  // The viewers connect at once; what each connect answered. `on_first_live`
  // runs the moment the first connect succeeds, and the connects still under
  // way then are cancelled.
  std::vector<base::Result<session::SessionInfo, std::string>> connect_all(
      const std::function<void()>& on_first_live = {}) {
    auto keep_going = std::make_shared<std::atomic<bool>>(true);
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::optional<base::Result<session::SessionInfo, std::string>>> results(viewers_.size());
    std::vector<std::thread> connects;
    for (std::size_t i = 0; i < viewers_.size(); ++i) {
      connects.emplace_back([&, i] {
        engine::RemoteConnect c{viewers_[i], viewed_};
        c.link_env = env_;
        c.keep_going = keep_going;
        auto r = engine::connect_remote(c, std::to_string(host_id_), code_, engine::SecretKind::OneTimeCode);
        std::lock_guard lock(mutex);
        results[i] = std::move(r);
        answered.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex);
      answered.wait(lock, [&] {
        const bool live = std::any_of(results.begin(), results.end(), [](const auto& r) { return r && r->ok(); });
        return (on_first_live && live) ||
               std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
      });
    }
    if (on_first_live) {
      on_first_live();
      keep_going->store(false);
    }
    for (auto& t : connects) t.join();
    std::vector<base::Result<session::SessionInfo, std::string>> out;
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
  }

  void end_viewed() {
    std::vector<engine::HostSession> left;
    {
      std::lock_guard lock(viewed_->mutex);
      for (auto& [id, s] : viewed_->map) left.push_back(std::move(s));
      viewed_->map.clear();
    }
    for (auto& s : left) engine::drop_host_session(std::move(s));
  }

  std::filesystem::path log_path() const { return host_dir_.path() / "config" / "access.log"; }

  // The log as the next start finds it (a line its last append left cut off
  // set aside), verified, entry by entry.
  std::vector<host_service::Entry> entries() {
    auto prepared = host_service::prepare_access_log(log_path());
    EXPECT_TRUE(prepared.ok()) << prepared.error().text;
    std::vector<host_service::Entry> out;
    std::istringstream in(base::read_file(log_path()).value_or(""));
    for (std::string line; std::getline(in, line);)
      if (auto e = host_service::parse_access_entry(line)) out.push_back(std::move(*e));
    return out;
  }

  std::string device_of(int viewer) const { return std::to_string(*engine::rdv_device_id(*viewers_[viewer])); }

  tr::test::RdvTestService service_;
  link::LinkEnv env_;
  testsupport::TempDir host_dir_;
  std::unique_ptr<ChildProcess> host_;
  std::uint64_t host_id_ = 0;
  std::string code_;
  std::vector<std::unique_ptr<testsupport::TempDir>> viewer_dirs_;
  std::vector<std::shared_ptr<engine::RdvWorker>> viewers_;
  std::shared_ptr<engine::HostSessions> viewed_ = std::make_shared<engine::HostSessions>();
};

// Killed the moment the first of three sessions goes live: every session
// that went live by then has its entry.
TEST_F(AdmissionRecordE2e, AHostKilledAsSoonAsASessionGoesLiveHasAnEntryOfEachLiveOne) {
  constexpr int kRounds = 4;
  std::size_t known = 0;  // entries of the rounds before
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    ASSERT_NO_FATAL_FAILURE(start_host());
    const auto results = connect_all([&] { host_->kill9(); });
    end_viewed();
    const auto all = entries();
    ASSERT_GE(all.size(), known);
    std::map<std::string, int> admitted;
    for (std::size_t i = known; i < all.size(); ++i)
      if (all[i].decision == kAdmitted) ++admitted[all[i].device_id];
    int live = 0;
    for (int v = 0; v < kViewers; ++v) {
      if (!results[v].ok()) continue;
      ++live;
      EXPECT_GE(admitted[device_of(v)], 1) << "viewer " << v << " was live without an entry";
    }
    EXPECT_GE(live, 1);
    known = all.size();
  }
}

TEST_F(AdmissionRecordE2e, WhileAnotherProgramHoldsTheLogNoSessionGoesLiveAndEachViewerIsToldWhy) {
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    ASSERT_NO_FATAL_FAILURE(start_host());
    const std::size_t known = entries().size();
    auto holder = std::make_unique<base::FileLock>(log_path(), base::FileLock::Open::ExistingOnly, 0ms);
    ASSERT_TRUE(holder->held());
    const auto results = connect_all();
    for (int v = 0; v < kViewers; ++v) {
      ASSERT_FALSE(results[v].ok()) << "viewer " << v << " went live though its admission could not be recorded";
      EXPECT_EQ(results[v].error(), link::refusal_message(link::kRefusalNotRecorded));
    }
    EXPECT_EQ(host_->transcript().find("\nlive "), std::string::npos) << host_->transcript();
    // Once the lock is free the entries are written, each admission with
    // what became of it.
    holder.reset();
    std::map<std::string, std::vector<std::string>> said;
    for (int i = 0; i < 6000; ++i) {
      said.clear();
      std::ifstream in(log_path());
      std::size_t n = 0;
      for (std::string line; std::getline(in, line); ++n)
        if (n >= known)
          if (auto e = host_service::parse_access_entry(line)) said[e->device_id].push_back(e->decision);
      if (said.size() == kViewers &&
          std::all_of(said.begin(), said.end(), [](const auto& d) { return d.second.size() == 2; }))
        break;
      std::this_thread::sleep_for(10ms);
    }
    host_->kill9();
    for (int v = 0; v < kViewers; ++v)
      EXPECT_EQ(said[device_of(v)],
                (std::vector<std::string>{std::string(kAdmitted), "Admitted { outcome: Refused, code: not_recorded }"}))
          << "viewer " << v;
    EXPECT_EQ(entries().size(), known + 2 * kViewers);
  }
}

}  // namespace
}  // namespace tr::ipc
