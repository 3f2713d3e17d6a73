// File transfers between two processes over a sealed session link through 2 %
// random loss: the headless engine node hosts and shares a folder, this
// process views and reaches it as the file peer "session:{id}". Sizes here
// suit a sanitizer build on two cores; the release-built run of the same
// scenario at 1 GiB and 10,000 files is bench-files-session.

#include <gtest/gtest.h>

#include <mutex>

#include "session_files_scenario.hpp"

namespace tr::filecmds::e2e {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr int kLossPercent = 2;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

files::TransferOpts opts_with(std::uint32_t chunk, std::uint64_t lanes) {
  files::TransferOpts o;
  o.chunk_size = chunk;
  o.lanes = lanes;
  return o;
}

class SessionFiles : public ::testing::Test {
 protected:
  // One host process for the suite; every test gets a session of its own.
  static void SetUpTestSuite() {
    world_ = new TwoComputers();
    failure_ = world_->start();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    world_->relay.set_impairment({});
    ASSERT_EQ(world_->connect_session(), "");
    world_->relay.set_impairment({kLossPercent, 0, 0});
  }
  void TearDown() override {
    if (world_ && !world_->session.empty()) world_->end_session();
  }

  std::shared_ptr<files::FileClient> peer() {
    auto client = world_->connect_peer();
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error());
    return client.ok() ? *client : nullptr;
  }
  fs::path share() { return world_->share.path(); }
  fs::path local() { return world_->local.path(); }

  static TwoComputers* world_;
  static std::string failure_;
};

TwoComputers* SessionFiles::world_ = nullptr;
std::string SessionFiles::failure_;

TEST_F(SessionFiles, AFileAndATreeCrossBothWaysByteExact) {
  auto client = peer();
  ASSERT_TRUE(client);
  const std::uint64_t big = env_or("TR_E2E_FILE_MIB", 8) * kMiB + 12'345;
  write_random_file(local() / "big.bin", big, 1);
  const auto digest = file_blake3(local() / "big.bin");
  const auto opts = opts_with(1 << 20, 4);
  auto up = files::upload_job(client, "job-1", (local() / "big.bin").string(), "share", "big.bin", opts,
                              std::make_shared<files::CancelToken>(), no_progress());
  ASSERT_TRUE(up.ok()) << up.error().message();
  ASSERT_EQ(up->status, files::JobStatus::Done) << up->error.value_or("");
  EXPECT_EQ(file_blake3(share() / "big.bin"), digest);
  auto down = files::download_job(client, "job-2", "share", "big.bin", (local() / "back.bin").string(), opts,
                                  std::make_shared<files::CancelToken>(), no_progress());
  ASSERT_TRUE(down.ok()) << down.error().message();
  ASSERT_EQ(down->status, files::JobStatus::Done) << down->error.value_or("");
  EXPECT_EQ(file_blake3(local() / "back.bin"), digest);

  // A tree of small files (three levels), four jobs at a time each way, as
  // a queue with maxActive 4 runs them.
  const std::uint64_t count = env_or("TR_E2E_TREE_FILES", 40);
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    names.push_back("tree/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i));
    write_random_file(local() / names.back(), 1 + (i * 977) % 8192, i + 100);
  }
  auto run_all = [&](files::TransferDirection dir) {
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < names.size(); i = next++) {
          const auto small = opts_with(65'536, 1);
          auto job = dir == files::TransferDirection::Upload
                         ? files::upload_job(client, "up-" + std::to_string(i), (local() / names[i]).string(), "share",
                                             names[i], small, std::make_shared<files::CancelToken>(), no_progress())
                         : files::download_job(client, "down-" + std::to_string(i), "share", names[i],
                                               (local() / "back" / names[i]).string(), small,
                                               std::make_shared<files::CancelToken>(), no_progress());
          if (!job || job->status != files::JobStatus::Done) {
            std::lock_guard lock(mu);
            failures.push_back(names[i] + ": " + (job ? job->error.value_or("not done") : job.error().message()));
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    return failures;
  };
  auto up_failures = run_all(files::TransferDirection::Upload);
  ASSERT_TRUE(up_failures.empty()) << up_failures.size() << " failed, first " << up_failures[0];
  auto down_failures = run_all(files::TransferDirection::Download);
  ASSERT_TRUE(down_failures.empty()) << down_failures.size() << " failed, first " << down_failures[0];
  std::size_t mismatched = 0;
  for (const auto& n : names) {
    const auto want = file_blake3(local() / n);
    mismatched += file_blake3(share() / n) != want || file_blake3(local() / "back" / n) != want;
  }
  EXPECT_EQ(mismatched, 0u);
  EXPECT_GT(world_->relay.forwarded(), 0u) << "the session ran through the impaired relay";
}

// The link goes away mid-transfer (the session ends); on a new session the
// same transfer resumes from what arrived: it moves far fewer bytes than the
// file holds and ends byte-exact.
TEST_F(SessionFiles, ATransferCutMidwayResumesOnTheNextSession) {
  const std::uint64_t size = env_or("TR_E2E_FILE_MIB", 8) * kMiB;
  write_random_file(local() / "resume.bin", size, 2);
  const auto digest = file_blake3(local() / "resume.bin");
  auto opts = opts_with(1 << 20, 4);
  opts.reconnect_secs = 1;

  struct Case {
    const char* name;
    files::TransferDirection direction;
  };
  const Case cases[] = {{"upload", files::TransferDirection::Upload}, {"download", files::TransferDirection::Download}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool up = c.direction == files::TransferDirection::Upload;
    const std::string remote = std::string("resume-") + c.name + ".bin";
    if (!up) fs::copy_file(local() / "resume.bin", share() / remote, fs::copy_options::overwrite_existing);
    const fs::path dest = up ? share() / remote : local() / ("resumed-" + remote);
    auto run = [&](const std::shared_ptr<files::FileClient>& client,
                   std::function<void(const files::TransferJob&)> cb) {
      auto token = std::make_shared<files::CancelToken>();
      return up ? files::upload_job(client, "cut", (local() / "resume.bin").string(), "share", remote, opts, token, cb)
                : files::download_job(client, "cut", "share", remote, dest.string(), opts, token, cb);
    };

    auto client = peer();
    ASSERT_TRUE(client);
    std::atomic<bool> cut{false};
    std::thread cutter;
    auto first = run(client, [&](const files::TransferJob& j) {
      if (j.done_bytes >= size / 3 && !cut.exchange(true)) cutter = std::thread([&] { world_->end_session(); });
    });
    if (cutter.joinable()) cutter.join();
    ASSERT_TRUE(cut.load()) << "the transfer ended before a third of it had moved";
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->status, files::JobStatus::Failed);
    EXPECT_NE(file_blake3(dest), digest);

    ASSERT_EQ(world_->connect_session(), "");
    auto again = peer();
    ASSERT_TRUE(again);
    auto second = run(again, no_progress());
    ASSERT_TRUE(second.ok()) << second.error().message();
    ASSERT_EQ(second->status, files::JobStatus::Done) << second->error.value_or("");
    EXPECT_GE(second->skipped_bytes, size / 4) << "what arrived before the cut is not sent again";
    EXPECT_LE(second->wire_bytes, size - size / 4);
    EXPECT_EQ(file_blake3(dest), digest);
  }
}

// A second upload of a slightly changed file (bytes inserted in the middle,
// which shifts every fixed-size chunk after them) moves little more than the
// chunk that holds the change: the rest is found by content-defined chunks
// and copied on the host. Measured as bytes this computer put on the link.
TEST_F(SessionFiles, AChangedFileSendsOnlyTheChangedChunks) {
  auto client = peer();
  ASSERT_TRUE(client);
  const std::uint64_t size = 8 * kMiB;
  const std::uint32_t chunk = 1 << 20;
  const fs::path src = local() / "doc.bin";
  write_random_file(src, size, 3);
  const auto opts = opts_with(chunk, 4);

  auto before = world_->sent_bytes->load();
  auto first = files::upload_job(client, "cdc-1", src.string(), "share", "doc.bin", opts,
                                 std::make_shared<files::CancelToken>(), no_progress());
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->status, files::JobStatus::Done) << first->error.value_or("");
  const std::uint64_t first_wire = world_->sent_bytes->load() - before;
  EXPECT_GE(first_wire, size) << "the counter sees the whole first upload";

  {
    // 1,000 new bytes at 3 MiB + 3.
    std::string bytes;
    {
      std::ifstream in(src, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    bytes.insert(3 * kMiB + 3, std::string(1000, 'x'));
    std::ofstream(src, std::ios::binary | std::ios::trunc) << bytes;
  }
  before = world_->sent_bytes->load();
  auto second = files::upload_job(client, "cdc-2", src.string(), "share", "doc.bin", opts,
                                  std::make_shared<files::CancelToken>(), no_progress());
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(second->status, files::JobStatus::Done) << second->error.value_or("");
  const std::uint64_t second_wire = world_->sent_bytes->load() - before;
  EXPECT_EQ(file_blake3(share() / "doc.bin"), file_blake3(src));
  EXPECT_GT(second->cdc_reused_bytes, 0u) << "the moved data was found by content-defined chunks";
  EXPECT_LE(second->wire_bytes, 2ull * chunk);
  // Two changed chunks at most, plus the stream and request overhead.
  EXPECT_LE(second_wire, 3ull * chunk) << "first upload put " << first_wire << " bytes on the link";
}

}  // namespace
}  // namespace tr::filecmds::e2e
