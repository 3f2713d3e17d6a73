// Folder sync against a file service in another process, over loopback TCP,
// with the real transfer jobs: preview, run on its own thread, progress
// events and the summary; then a cancel in the middle of a large transfer,
// after which every file on both sides is either its old or its new version.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "../transfer_fixture.hpp"
#include "file_server_process.hpp"
#include "tr/base/thread.hpp"
#include "tr/files/sync_run.hpp"

namespace tr::files {
namespace {

using namespace testing;

const char* const kPeerRootVar = "TR_FILES_SYNC_PEER_ROOT";
const std::string kPeerToken(64, 's');

const int kPeerChild = serve_if_child(kPeerRootVar, kPeerToken);

class PeerProcess : public FileServerProcess {
 public:
  explicit PeerProcess(const std::string& root) : FileServerProcess(kPeerRootVar, root, "sync-peer") {}
};

class SyncPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir();
    remote_ = base_ + "/remote";
    local_ = base_ + "/local";
    fs::create_directories(remote_);
    fs::create_directories(local_);
    peer_ = std::make_unique<PeerProcess>(remote_);
    client_ = FileClient::make(std::make_shared<TcpConnector>(tr::base::SocketAddr::v4({127, 0, 0, 1}, peer_->port())),
                               kPeerToken);
  }
  void TearDown() override {
    peer_.reset();
    fs::remove_all(base_);
  }

  StoredSyncPlan preview(std::uint64_t lanes, std::uint64_t chunk_mb) {
    auto p = build_sync_plan(*client_, local_, "r1", "", make_sync_options(lanes, chunk_mb, true, true), nullptr);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? std::move(*p) : StoredSyncPlan{};
  }

  // Runs the plan on its own thread, as the command does; `on_event` sees
  // every event as it is emitted.
  SyncSummary run(const StoredSyncPlan& plan, std::function<void(const tr::base::Json&)> on_event = {}) {
    events_.clear();
    token_ = std::make_shared<CancelToken>();
    SyncRunEnv env;
    env.client = run_client_ ? run_client_ : client_;
    env.token = token_;
    env.upload = sync_upload_job();
    env.download = sync_download_job();
    env.emit = [this, on_event](const std::string& payload) {
      auto j = tr::base::parse_json(payload).value();
      {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(j);
      }
      if (on_event) on_event(j);
    };
    SyncSummary out;
    auto t = tr::base::spawn_named("tr-files-sync", [&] { out = run_sync_plan("plan-1", plan, env); });
    EXPECT_TRUE(t.ok());
    if (t.ok()) t->join();
    return out;
  }

  std::string base_, remote_, local_;
  std::unique_ptr<PeerProcess> peer_;
  std::shared_ptr<FileClient> client_;
  std::shared_ptr<FileClient> run_client_;  // the runs' own, when set
  std::shared_ptr<CancelToken> token_;
  std::mutex mu_;
  std::vector<tr::base::Json> events_;
};

TEST_F(SyncPeer, PreviewRunEventsAndSummary) {
  write_file(local_ + "/notes/a.txt", random_bytes(300'000, 1));
  write_file(remote_ + "/photos/b.jpg", random_bytes(200'000, 2));
  write_file(remote_ + "/empty/.keep", "");
  StoredSyncPlan p = preview(2, 1);
  ASSERT_EQ(p.items.size(), 6u);
  EXPECT_EQ(p.upload_bytes, 300'000u);
  EXPECT_EQ(p.download_bytes, 200'000u);

  SyncSummary s = run(p);
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.files_total, 3u);
  EXPECT_EQ(s.files_done, 3u);
  EXPECT_EQ(s.bytes_done, 500'000u);
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(read_file(remote_ + "/notes/a.txt"), random_bytes(300'000, 1));
  EXPECT_EQ(read_file(local_ + "/photos/b.jpg"), random_bytes(200'000, 2));
  EXPECT_TRUE(fs::exists(local_ + "/empty/.keep"));

  ASSERT_GE(events_.size(), 5u);
  EXPECT_EQ(events_.front()["progress"]["id"], "sync");
  EXPECT_EQ(events_.front()["progress"]["totalBytes"], 500'000);
  bool job_reports = false;
  for (const auto& e : events_) job_reports = job_reports || e["progress"].value("id", "") == "photos/b.jpg";
  EXPECT_TRUE(job_reports);
  const auto& last = events_.back();
  EXPECT_TRUE(last["progress"].is_null());
  EXPECT_EQ(last["done"]["filesDone"], 3);
  EXPECT_EQ(last["done"]["finished"], true);
  EXPECT_EQ(events_[events_.size() - 2]["progress"]["doneBytes"], 500'000);

  // Both sides now agree: a second preview has nothing to do.
  StoredSyncPlan again = preview(2, 1);
  EXPECT_TRUE(again.items.empty());
  EXPECT_EQ(again.unchanged, 3u);
}

TEST_F(SyncPeer, CancelMidTransferLeavesEveryFileOldOrNew) {
  const std::string old_text = random_bytes(6 << 20, 3), new_text = random_bytes(6 << 20, 4);
  const std::string up = random_bytes(8 << 20, 5), down = random_bytes(8 << 20, 6);
  write_file(remote_ + "/b-old.bin", old_text);
  write_file(local_ + "/b-old.bin", new_text);
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (remote_ + "/b-old.bin").c_str(), ts, 0), 0);
  write_file(local_ + "/c-up.bin", up);
  write_file(remote_ + "/a-down.bin", down);
  StoredSyncPlan p = preview(1, 1);
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(p.items[0].path, "a-down.bin");
  EXPECT_EQ(p.items[1].path, "b-old.bin");

  // Cancel while the second transfer is under way, as sync_cancel would.
  SyncSummary s = run(p, [this](const tr::base::Json& e) {
    const auto& j = e["progress"];
    if (!j.is_null() && j["id"] == "b-old.bin" && j["doneChunks"].get<std::uint32_t>() >= 2) token_->cancel();
  });
  EXPECT_FALSE(s.finished);
  EXPECT_EQ(s.files_done, 1u);
  EXPECT_EQ(s.failed, 1u);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_TRUE(s.errors[0].starts_with("b-old.bin: ")) << s.errors[0];
  ASSERT_TRUE(s.current_job.has_value());
  EXPECT_EQ(s.current_job->status, JobStatus::Cancelled);

  EXPECT_EQ(read_file(local_ + "/a-down.bin"), down);
  EXPECT_EQ(read_file(remote_ + "/b-old.bin"), old_text);
  EXPECT_EQ(read_file(local_ + "/b-old.bin"), new_text);
  EXPECT_FALSE(fs::exists(remote_ + "/c-up.bin"));
  EXPECT_FALSE(has_partial(local_));
  EXPECT_FALSE(has_partial(remote_));
}

// A save made on the receiving side while the file is on its way, the peer in
// a process of its own: the run's transfer is held at 3 of 8 MiB while the
// person saves. The save stays, the received copy goes, and the item is a
// conflict, each way.
TEST_F(SyncPeer, ASaveMadeWhileAFileIsOnItsWayIsKeptEachWay) {
  const std::string saved = "saved while it was on its way";
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload, saved on the peer" : "download, saved here");
    for (const std::string& dir : {local_, remote_})
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    write_file(local_ + "/doc.bin", random_bytes(8 << 20, 7));
    write_file(remote_ + "/doc.bin", random_bytes(8 << 20, 8));
    // The sending side's copy is the newer.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ((upload ? remote_ : local_) + "/doc.bin").c_str(), ts, 0), 0);
    StoredSyncPlan p = preview(4, 1);
    ASSERT_EQ(p.items.size(), 1u);
    ASSERT_EQ(p.items[0].action, upload ? SyncAction::Upload : SyncAction::Download);
    const std::string receiving = upload ? remote_ : local_;
    const std::string sending = upload ? local_ : remote_;
    const std::string sent = read_file(sending + "/doc.bin");

    auto ctl = std::make_shared<WireControl>();
    ctl->hold_at_bytes = 3 << 20;
    ctl->on_hold = [&] { write_file(receiving + "/doc.bin", saved); };
    run_client_ = FileClient::make(std::make_shared<WireConnector>(peer_->port(), ctl), kPeerToken);
    SyncSummary s = run(p);
    run_client_.reset();

    EXPECT_TRUE(ctl->held);
    EXPECT_EQ(s.files_done, 0u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.errors, std::vector<std::string>{
                            "doc.bin: " + std::string(upload ? kRemoteChangedInTransfer : kLocalChangedInTransfer)});
    EXPECT_EQ(read_file(receiving + "/doc.bin"), saved);
    EXPECT_EQ(read_file(sending + "/doc.bin"), sent);
    EXPECT_FALSE(has_partial(receiving));
  }
}

}  // namespace
}  // namespace tr::files
