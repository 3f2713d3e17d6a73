/*
 * Runs previewed sync plans against a loopback server and checks the files on both sides, the
 * events sent and the closing summary. The fixture builds a plan from the folders on disk and
 * hands it to the run, while a hook may replace, fail or merely watch each transfer. Transfers are
 * plain copies by default; tests about files changing under a sync switch to the real jobs. The
 * baseline saved by one run feeds the next plan, so independent cases within a test start from
 * emptied folders and baselines.
 */
#include "tr/files/sync_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "transfer_fixture.hpp"

namespace tr::files {
namespace {

using namespace testing;
using A = SyncAction;
using tr::base::Err;

constexpr std::int64_t T = 1'700'000'000'000;

// Splits the time into whole seconds and nanoseconds: 1'700'000'002'500 ms becomes 1'700'000'002 s
// and 500'000'000 ns. The access time is left as it is, and a symbolic link is stamped itself
// rather than its target. A failed assertion leaves just this helper, so the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t ms) {
  struct timespec ts[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  // A failed stat is recorded but does not stop the helper; the zeroed struct then supplies the
  // time.
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return mtime_ms_of(st);
}

// Stand-in transfer jobs: a straight copy that carries the modification time
// over, as the real jobs do, with one progress report.
TransferJob copy_job(const std::string& id, TransferDirection dir, const std::string& from, const std::string& to,
                     const ProgressCallback& progress) {
  // The report goes out before anything is read, so it shows a running job whose sizes are not
  // filled in yet; the final sizes travel in the returned job alone.
  TransferJob j;
  j.id = id;
  j.direction = dir;
  j.status = JobStatus::Running;
  progress(j);
  std::string bytes = read_file(from);
  std::int64_t mtime = mtime_of(from);
  {
    // The inner block closes the stream before the time is set; a flush after that would stamp the
    // file with the current time.
    std::ofstream f(to, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  set_mtime(to, mtime);
  j.total_bytes = j.done_bytes = bytes.size();
  j.status = JobStatus::Done;
  return j;
}

// Connects a client to the loopback server and fills the run's environment with hooks that tests
// can steer. root_ is the shared folder on the server's side and local_ the folder here, so tests
// read and edit both directly on disk.
class SyncRun : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    local_ = base_ + "/local";
    data_ = base_ + "/data";
    fs::create_directories(local_);
    // The client below asks the listener for its port, so the server is started first.
    start();
    client_ = FileClient::make(
        std::make_shared<TcpConnector>(tr::base::SocketAddr::v4({127, 0, 0, 1}, listener_->port())), token_);
    env_.client = client_;
    env_.token = std::make_shared<CancelToken>();
    // on_job gets the first say, with the item's path as the id: a returned result replaces the
    // transfer, and nullopt lets it go ahead after whatever the hook did.
    env_.upload = [this](const std::shared_ptr<FileClient>& c, const std::string& id, const std::string& local,
                         const std::string& root, const std::string& remote, const TransferOpts& o,
                         const std::shared_ptr<CancelToken>& t, ProgressCallback cb,
                         const SeenTarget& replaces) -> ClientResult<TransferJob> {
      if (on_job) {
        if (auto r = on_job(id); r) return *r;
      }
      if (real_jobs_) return sync_upload_job()(c, id, local, root, remote, o, t, cb, replaces);
      // The plain copy writes straight into the shared folder, past the server, so it makes the
      // parent folder itself.
      fs::create_directories((fs::path(root_) / remote).parent_path());
      return copy_job(id, TransferDirection::Upload, local, root_ + "/" + remote, cb);
    };
    env_.download = [this](const std::shared_ptr<FileClient>& c, const std::string& id, const std::string& local,
                           const std::string& root, const std::string& remote, const TransferOpts& o,
                           const std::shared_ptr<CancelToken>& t, ProgressCallback cb,
                           const SeenTarget& replaces) -> ClientResult<TransferJob> {
      if (on_job) {
        if (auto r = on_job(id); r) return *r;
      }
      if (real_jobs_) return sync_download_job()(c, id, local, root, remote, o, t, cb, replaces);
      // No parent folder is made here: a download into a new subfolder relies on the plan's
      // mkdirLocal item having run before it.
      return copy_job(id, TransferDirection::Download, root_ + "/" + remote, local, cb);
    };
    env_.emit = [this](const std::string& payload) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(tr::base::parse_json(payload).value());
    };
    env_.unregister = [this] { unregistered_ = true; };
    env_.baselines.emplace(data_);
  }

  // Makes a preview and stores the pair key in it. The run saves its baseline under that key, and
  // the next call here loads it again, which is how one sync informs the next. A baseline that
  // cannot be loaded counts as none.
  StoredSyncPlan plan(bool two_way, bool delete_extras, const std::string& remote_path = "") {
    auto key = sync_pair_key("loopback", "r1", remote_path, local_);
    std::optional<SyncBaseline> base;
    if (auto b = env_.baselines->load(key); b.ok()) base = std::move(*b);
    auto p = build_sync_plan(*client_, local_, "r1", remote_path, make_sync_options(4, 4, two_way, delete_extras),
                             base ? &*base : nullptr);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (!p.ok()) return {};
    p->pair_key = key;
    return std::move(*p);
  }

  // Both folders and the baselines emptied, not replaced: the server holds
  // the shared folder open.
  void empty_all() {
    // create_directories accepts a folder that already exists as well as one that does not.
    // Emptying data_ matters as much as the rest: a baseline left from an earlier case could turn
    // a file missing on the remote into a deletion here.
    for (const std::string& dir : {local_, root_, data_}) {
      fs::create_directories(dir);
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
  }

  SyncSummary run(const StoredSyncPlan& p) {
    events_.clear();
    // A token cancelled in an earlier run would stop this one too, so each run gets its own. A
    // hook that cancels must therefore reach it through env_ while the run is under way, not
    // through a copy taken before.
    env_.token = std::make_shared<CancelToken>();
    return run_sync_plan("plan-7", p, env_);
  }

  std::string local_, data_;
  std::shared_ptr<FileClient> client_;
  SyncRunEnv env_;
  std::mutex mu_;
  std::vector<tr::base::Json> events_;
  bool unregistered_ = false;
  bool real_jobs_ = false;  // the transfer jobs over the loopback server instead of plain copies
  std::function<std::optional<ClientResult<TransferJob>>(const std::string& id)> on_job;
};

// Byte counts are left out of the text; tests that care about them check the plan's totals.
std::string show(const std::vector<SyncItem>& items) {
  std::string s;
  for (const auto& i : items) s += std::string(wire_name(i.action)) + " " + i.path + " (" + i.reason + ")\n";
  return s;
}

TEST_F(SyncRun, PreviewOfARealServerThenRunWithEventsAndSummary) {
  write_file(local_ + "/docs/a.txt", "local a");
  set_mtime(local_ + "/docs/a.txt", T + 60000);
  write_file(local_ + "/docs/new/n.txt", "new");
  write_file(root_ + "/docs/a.txt", "remote a, older");
  set_mtime(root_ + "/docs/a.txt", T);
  write_file(root_ + "/docs/same.txt", "same");
  write_file(local_ + "/docs/same.txt", "same");
  set_mtime(root_ + "/docs/same.txt", T);
  // A gap of exactly 2000 ms still counts as equal, so this pair is the one unchanged file.
  set_mtime(local_ + "/docs/same.txt", T + 2000);
  write_file(root_ + "/docs/sub/r.txt", "remote only");
  write_file(root_ + "/outside-docs.txt", "not compared");
  // From here on the local docs folder is paired with the remote docs/, which keeps
  // outside-docs.txt out of the comparison.
  local_ += "/docs";

  StoredSyncPlan p = plan(true, false, "docs/");
  EXPECT_EQ(show(p.items),
            "mkdirRemote new (folder missing on the remote)\n"
            "mkdirLocal sub (folder missing here)\n"
            "upload a.txt (local copy is newer)\n"
            "upload new/n.txt (not on the remote)\n"
            "download sub/r.txt (not on this computer)\n");
  EXPECT_EQ(p.unchanged, 1u);
  // "local a" is 7 bytes and "new" is 3, which gives 10 up; "remote only" is 11 down, so the run's
  // total is 21.
  EXPECT_EQ(p.upload_bytes, 10u);
  EXPECT_EQ(p.download_bytes, 11u);
  EXPECT_FALSE(p.truncated);
  EXPECT_TRUE(
      tr::base::dump_json(sync_plan_json("plan-3", p))
          .starts_with(R"({"planId":"plan-3","mode":"twoWay","root":"r1","remotePath":"docs/","items":[)"
                       R"({"action":"mkdirRemote","path":"new","bytes":0,"reason":"folder missing on the remote"})"));
  EXPECT_TRUE(tr::base::dump_json(sync_plan_json("plan-3", p))
                  .ends_with(R"(],"uploadBytes":10,"downloadBytes":11,"unchanged":1,"truncated":false,"notes":[]})"));

  SyncSummary s = run(p);
  EXPECT_EQ(read_file(root_ + "/docs/a.txt"), "local a");
  EXPECT_EQ(read_file(root_ + "/docs/new/n.txt"), "new");
  EXPECT_EQ(read_file(local_ + "/sub/r.txt"), "remote only");
  EXPECT_EQ(s.files_total, 3u);
  EXPECT_EQ(s.files_done, 3u);
  EXPECT_EQ(s.bytes_total, 21u);
  EXPECT_EQ(s.bytes_done, 21u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_TRUE(s.finished);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_TRUE(unregistered_);

  // One event before each of the three transfers, one per job report, then
  // the whole-plan job and the summary.
  ASSERT_EQ(events_.size(), 3u * 2 + 2);
  // Before the first job has reported there is no current job to name, so the event carries the
  // plan's own id.
  EXPECT_EQ(events_[0]["progress"]["id"], "sync");
  EXPECT_EQ(events_[0]["progress"]["totalBytes"], 21);
  EXPECT_EQ(events_[1]["progress"]["id"], "a.txt");
  EXPECT_EQ(events_[1]["progress"]["local"], local_ + "/a.txt");  // the folder, not a descriptor path
  // The closing progress event keeps the last job's id but carries the totals of the plan: 21
  // bytes, not the 11 of sub/r.txt.
  const auto& last_job = events_[6]["progress"];
  EXPECT_EQ(last_job["id"], "sub/r.txt");
  EXPECT_EQ(last_job["totalBytes"], 21);
  EXPECT_EQ(last_job["doneBytes"], 21);
  const auto& done = events_[7];
  EXPECT_TRUE(done["progress"].is_null());
  EXPECT_TRUE(
      tr::base::dump_json(done["done"])
          .starts_with(
              R"({"filesTotal":3,"filesDone":3,"bytesTotal":21,"bytesDone":21,"skipped":0,"failed":0,"current":null,)"
              R"("currentProgress":{"id":"sub/r.txt")"));
  EXPECT_TRUE(tr::base::dump_json(done["done"]).ends_with(R"("finished":true,"errors":[]})"));
  EXPECT_EQ(done["done"]["currentProgress"]["local"], local_ + "/sub/r.txt");
  EXPECT_EQ(done["done"]["finished"], true);
  for (const auto& e : events_) EXPECT_EQ(e["planId"], "plan-7");
}

TEST_F(SyncRun, ALinkInsideTheFolderIsNeverWrittenThrough) {
  // Taken before the run and compared after it, so a change behind the links shows up even where
  // no single file is checked.
  const std::string digest = tree_digest(outside_);
  fs::create_directory_symlink(outside_, local_ + "/link");
  fs::create_directory_symlink(outside_, local_ + "/dirlink");
  fs::create_symlink(outside_ + "/secret.txt", local_ + "/secret.txt");
  // The remote entries meet the links in different ways: files below a linked folder, one of them
  // a level deeper, a file where a linked file stands, and a folder to be made inside a linked
  // folder.
  write_file(root_ + "/link/secret.txt", "overwritten!");
  write_file(root_ + "/link/sub/deeper.txt", "overwritten!");
  write_file(root_ + "/secret.txt", "overwritten!");
  fs::create_directories(root_ + "/dirlink/made");

  StoredSyncPlan p = plan(true, false);
  // The walk skipped the links, so the remote entries look missing here.
  EXPECT_EQ(show(p.items),
            "mkdirLocal dirlink (folder missing here)\n"
            "mkdirLocal link (folder missing here)\n"
            "mkdirLocal dirlink/made (folder missing here)\n"
            "mkdirLocal link/sub (folder missing here)\n"
            "download secret.txt (not on this computer)\n"
            "download link/secret.txt (not on this computer)\n"
            "download link/sub/deeper.txt (not on this computer)\n");
  SyncSummary s = run(p);
  EXPECT_EQ(tree_digest(outside_), digest);
  EXPECT_FALSE(fs::exists(outside_ + "/made"));
  // The plan has seven items, four folders and three downloads. Each leaves an error line, but
  // failed counts files alone, hence 3 here beside 7 errors.
  EXPECT_EQ(s.failed, 3u);
  EXPECT_EQ(s.files_done, 0u);
  ASSERT_EQ(s.errors.size(), 7u);
  EXPECT_EQ(s.errors[0], "dirlink: a symbolic link is on the way; sync never writes through links");
  // Errors follow plan order, so index 4 is the first download after the four folders. Here the
  // link is the target itself and not a folder on the way to it, which gives the other wording.
  EXPECT_EQ(s.errors[4], "secret.txt: a symbolic link is in its place; sync never writes through links");
  EXPECT_TRUE(fs::is_symlink(local_ + "/secret.txt"));
}

TEST_F(SyncRun, CancelDuringTheSecondTransferStopsTheRun) {
  for (const char* n : {"1", "2", "3"}) write_file(local_ + "/" + n, std::string(5, 'x'));
  StoredSyncPlan p = plan(false, false);
  ASSERT_EQ(p.items.size(), 3u);
  TransferJob cancelled_record;
  on_job = [&](const std::string& id) -> std::optional<ClientResult<TransferJob>> {
    if (id != "2") return std::nullopt;
    env_.token->cancel();  // what sync_cancel does while the job runs
    cancelled_record.id = id;
    cancelled_record.status = JobStatus::Cancelled;
    return ClientResult<TransferJob>(cancelled_record);
  };
  SyncSummary s = run(p);
  // Item 1 is done and item 2 counts as failed; item 3 is not started, so it appears in neither
  // count and leaves no error line.
  EXPECT_EQ(s.files_done, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.bytes_done, 10u);  // a cancelled job's bytes count as handled
  EXPECT_FALSE(s.finished);
  EXPECT_EQ(s.errors, std::vector<std::string>{"2: Cancelled"});
  ASSERT_TRUE(s.current_job.has_value());
  EXPECT_EQ(s.current_job->status, JobStatus::Cancelled);
  EXPECT_FALSE(fs::exists(root_ + "/3"));
  EXPECT_EQ(events_.back()["done"]["finished"], false);
}

TEST_F(SyncRun, ItemFailuresAreCountedAndTheRunGoesOn) {
  // The plan is written by hand, since a preview of these folders would list neither a path that
  // leaves the folder nor a file that is not there.
  StoredSyncPlan p;
  p.local = local_;
  p.root = "r1";
  write_file(local_ + "/ok.txt", "fine");
  // The run compares an upload's source with this entry and leaves the file out if it no longer
  // fits. The entry has no identity, so matching size and time are enough for it to go ahead.
  p.local_tree["ok.txt"] = SyncEntry{4, mtime_of(local_ + "/ok.txt"), false};  // as the preview saw it
  p.items = {{A::MkdirRemote, "bad:name", 0, "folder missing on the remote"},
             {A::Upload, "../escape", 3, "not on the remote"},
             {A::Upload, "missing.txt", 4, "not on the remote"},
             {A::Download, "gone-remote.txt", 4, "not on this computer"},
             {A::Upload, "ok.txt", 4, "not on the remote"}};
  on_job = [&](const std::string& id) -> std::optional<ClientResult<TransferJob>> {
    if (id == "gone-remote.txt")
      return ClientResult<TransferJob>(Err{FileClientError::remote(ErrorCode::NotFound, "gone-remote.txt not found")});
    return std::nullopt;
  };
  SyncSummary s = run(p);
  // Five items, but the folder is not a file, so the total is 4. Three files fail, and just ok.txt
  // adds its 4 bytes to bytes_done: a failed item adds nothing, unlike a cancelled one.
  EXPECT_EQ(s.files_total, 4u);
  EXPECT_EQ(s.files_done, 1u);
  EXPECT_EQ(s.failed, 3u);
  EXPECT_EQ(s.bytes_done, 4u);
  EXPECT_TRUE(s.finished);
  ASSERT_EQ(s.errors.size(), 4u);
  EXPECT_TRUE(s.errors[0].starts_with("bad:name: ")) << s.errors[0];  // a folder item: listed, not counted
  EXPECT_TRUE(s.errors[1].starts_with("../escape: refusing remote path ../escape: ")) << s.errors[1];
  EXPECT_EQ(s.errors[2], "missing.txt: skipped: the file is no longer there");
  EXPECT_EQ(s.errors[3], "gone-remote.txt: gone-remote.txt not found");
}

TEST_F(SyncRun, OnlyFolderItemsGiveTheTwoFinalEvents) {
  fs::create_directories(local_ + "/a/b");
  // Without files there are no events per transfer, yet a progress event with status done and the
  // summary still go out, so a listener learns that the run is over.
  SyncSummary s = run(plan(false, false));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b"));
  EXPECT_EQ(s.files_total, 0u);
  EXPECT_TRUE(s.finished);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0]["progress"]["status"], "done");
  EXPECT_EQ(events_[1]["done"]["filesTotal"], 0);
}

TEST(SyncOverallJob, ChunksOfFourMebibytes) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t chunks;
  };
  // The count is rounded up: exactly 4 MiB is one chunk, one byte more makes two, and no bytes
  // make none.
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {4 << 20, 1}, {(4 << 20) + 1, 2}, {12 << 20, 3}}) {
    SyncSummary s;
    s.bytes_total = c.bytes;
    s.bytes_done = 7;
    TransferJob j = sync_overall_job(s);
    EXPECT_EQ(j.total_chunks, c.chunks) << c.bytes;
    EXPECT_EQ(j.id, "sync");
    EXPECT_EQ(j.wire_bytes, 7u);
    EXPECT_EQ(j.status, JobStatus::Running);
  }
  SyncSummary s;
  s.bytes_total = 10;
  // With a current job set, its id is kept while its size of 3 gives way to the plan's 10.
  s.current_job = TransferJob{};
  s.current_job->id = "x";
  s.current_job->total_bytes = 3;
  TransferJob j = sync_overall_job(s);
  EXPECT_EQ(j.id, "x");
  EXPECT_EQ(j.total_bytes, 10u);
}

TEST(SyncLocalItemPath, JoinsCheckedParts) {
  EXPECT_EQ(local_item_path("/l", "a/b").value(), fs::path("/l/a/b"));
  // The expected message ends in a space because the refused path comes last and is empty.
  EXPECT_EQ(local_item_path("/l", "").error(), "refusing empty remote path ");
  EXPECT_EQ(local_item_path("/l", "a/../../x").error(),
            "refusing remote path a/../../x: path escapes the shared folder: a/../../x");
}

TEST_F(SyncRun, TwoWayDeletionsOnlyWhatTheLastSyncSawOnBothSides) {
  write_file(local_ + "/both.txt", "both");
  write_file(local_ + "/keep.txt", "keep");
  // This run records both files in the baseline, and that record is what later allows both.txt to
  // be deleted here.
  SyncSummary first = run(plan(true, true));
  EXPECT_EQ(first.files_done, 2u);
  EXPECT_TRUE(fs::exists(root_ + "/both.txt"));

  // The remote deletes both.txt; here a new file appears and keep.txt is edited
  // after the remote deleted it as well.
  fs::remove(root_ + "/both.txt");
  fs::remove(root_ + "/keep.txt");
  write_file(local_ + "/new.txt", "brand new");
  // The file is now 11 bytes against the 4 on record, so it counts as edited since the last sync
  // and goes back up although the remote deleted it. new.txt has no record at all and counts as
  // new.
  write_file(local_ + "/keep.txt", "edited here");
  StoredSyncPlan p = plan(true, true);
  EXPECT_EQ(show(p.items),
            "upload keep.txt (not on the remote)\n"
            "upload new.txt (not on the remote)\n"
            "deleteLocal both.txt (deleted on the remote)\n");
  SyncSummary s = run(p);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_FALSE(fs::exists(local_ + "/both.txt"));
  EXPECT_EQ(read_file(root_ + "/new.txt"), "brand new");
  EXPECT_EQ(read_file(local_ + "/new.txt"), "brand new");
  EXPECT_EQ(read_file(root_ + "/keep.txt"), "edited here");
}

TEST_F(SyncRun, ADeletionKeepsAFileThatChangedSinceThePreview) {
  StoredSyncPlan p;
  SyncSummary s;
  // In the first pass the content changes while size and time stay, so those two cannot give the
  // change away; the second pass writes a text of another length. Both must end with the file
  // kept.
  for (bool size_and_time_kept : {true, false}) {
    SCOPED_TRACE(size_and_time_kept ? "size and time kept" : "rewritten");
    empty_all();
    write_file(local_ + "/f.txt", "v1");
    run(plan(true, true));
    fs::remove(root_ + "/f.txt");
    p = plan(true, true);
    ASSERT_EQ(show(p.items), "deleteLocal f.txt (deleted on the remote)\n");
    if (size_and_time_kept)
      rewrite_keeping_size_and_time(local_ + "/f.txt");
    else
      write_file(local_ + "/f.txt", "v2, written after the preview");
    const std::string edited = read_file(local_ + "/f.txt");
    s = run(p);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.errors, std::vector<std::string>{"f.txt: kept: it changed since the preview"});
    EXPECT_EQ(read_file(local_ + "/f.txt"), edited);
  }

  // A plan holding an upload and a deletion of one file never deletes it when the upload failed.
  StoredSyncPlan both = p;
  // The text written in the second pass is 29 bytes long, so this entry fits the file as it now
  // stands. Neither item is then left out as changed, and the failed upload is what holds the
  // deletion back.
  both.local_tree["f.txt"] = SyncEntry{29, mtime_of(local_ + "/f.txt"), false};
  both.items = {{A::Upload, "f.txt", 29, "not on the remote"}, {A::DeleteLocal, "f.txt", 0, "deleted on the remote"}};
  on_job = [](const std::string&) -> std::optional<ClientResult<TransferJob>> {
    return ClientResult<TransferJob>(Err{FileClientError::connection(FileIoError{IoKind::ConnectionReset, "reset"})});
  };
  s = run(both);
  // Both items count as failed: the upload because its connection broke, the deletion because it
  // was held back.
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.errors.back(), "f.txt: kept: its upload did not finish");
  EXPECT_TRUE(fs::exists(local_ + "/f.txt"));
}

// Work done at either computer between the preview and the run is never
// overwritten or deleted: an item whose own source or target no longer is
// what the preview saw is left out and named; the others run as previewed.
TEST_F(SyncRun, EditsMadeAfterThePreviewAreNeitherOverwrittenNorDeleted) {
  // The plain copies ignore the replaces argument, which tells a job what state its target was
  // seen in, so these cases need the real jobs.
  real_jobs_ = true;
  const std::string kEdit = "edited after the preview";
  struct File {
    std::string path, content;
    std::int64_t mtime;
  };
  struct Case {
    std::string name;
    bool two_way;
    std::vector<File> local, remote;  // the folders as previewed
    std::string item;                 // the one item of the plan
    std::string edit_side;            // "local", "remote" or "" (no edit); "remote dir": a folder takes its place
    std::string error;                // the run's line for the item, "" when it ran
    bool same_size_and_time = false;  // the edit keeps the file's size and time
  };
  const std::string L = "local", R = "remote";
  // The rows make the preview stale at the file to delete, at the source, at the target, or by a
  // file that appeared since. The two "as previewed" rows are the counterweight: with no edit the
  // item has to run. In the last three the edit keeps size and time, so comparing only those would
  // miss it.
  const std::vector<Case> cases = {
      {"deletion of a file edited there",
       false,
       {},
       {{"extra.txt", "old", T}},
       "deleteRemote extra.txt (not in the local folder)\n",
       R,
       "extra.txt: kept: it changed since the preview"},
      {"deletion in a subfolder",
       false,
       {},
       {{"sub/kept.txt", "old", T}},
       "deleteRemote sub/kept.txt (not in the local folder)\n",
       R,
       "sub/kept.txt: kept: it changed since the preview"},
      {"deletion of a file now a folder",
       false,
       {},
       {{"f", "old", T}},
       "deleteRemote f (not in the local folder)\n",
       "remote dir",
       "f: kept: it changed since the preview"},
      {"deletion as previewed", false, {}, {{"g", "old", T}}, "deleteRemote g (not in the local folder)\n", "", ""},
      {"upload over a remote edit",
       false,
       {{"up.txt", "mine", T + 60000}},
       {{"up.txt", "old", T}},
       "upload up.txt (differs from the remote copy)\n",
       R,
       "up.txt: skipped: the remote copy changed since the preview"},
      {"upload of a source edited since",
       false,
       {{"mine.txt", "mine", T + 60000}},
       {{"mine.txt", "old", T}},
       "upload mine.txt (differs from the remote copy)\n",
       L,
       "mine.txt: skipped: the copy here changed since the preview"},
      {"upload as previewed", false, {{"u.txt", "mine", T + 60000}}, {}, "upload u.txt (not on the remote)\n", "", ""},
      {"two-way download over a local edit",
       true,
       {{"doc.txt", "old", T}},
       {{"doc.txt", "theirs", T + 60000}},
       "download doc.txt (remote copy is newer)\n",
       L,
       "doc.txt: skipped: the copy here changed since the preview"},
      {"two-way upload over a remote edit",
       true,
       {{"up.txt", "mine", T + 60000}},
       {{"up.txt", "old", T}},
       "upload up.txt (local copy is newer)\n",
       R,
       "up.txt: skipped: the remote copy changed since the preview"},
      {"two-way download onto a file made here since",
       true,
       {},
       {{"new.txt", "theirs", T}},
       "download new.txt (not on this computer)\n",
       L,
       "new.txt: skipped: the copy here changed since the preview"},
      {"two-way upload onto a file made there since",
       true,
       {{"n.txt", "mine", T}},
       {},
       "upload n.txt (not on the remote)\n",
       R,
       "n.txt: skipped: the remote copy changed since the preview"},
      {"deletion of a file rewritten there with its size and time kept",
       false,
       {},
       {{"extra.txt", "old", T}},
       "deleteRemote extra.txt (not in the local folder)\n",
       R,
       "extra.txt: kept: it changed since the preview",
       true},
      {"two-way download over a local rewrite with size and time kept",
       true,
       {{"doc.txt", "old", T}},
       {{"doc.txt", "theirs", T + 60000}},
       "download doc.txt (remote copy is newer)\n",
       L,
       "doc.txt: skipped: the copy here changed since the preview",
       true},
      {"two-way upload over a remote rewrite with size and time kept",
       true,
       {{"up.txt", "mine", T + 60000}},
       {{"up.txt", "old", T}},
       "upload up.txt (local copy is newer)\n",
       R,
       "up.txt: skipped: the remote copy changed since the preview",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_all();
    for (const auto& f : c.local) {
      write_file(local_ + "/" + f.path, f.content);
      set_mtime(local_ + "/" + f.path, f.mtime);
    }
    for (const auto& f : c.remote) {
      write_file(root_ + "/" + f.path, f.content);
      set_mtime(root_ + "/" + f.path, f.mtime);
    }
    // One-way cases run with deletions on and two-way cases with them off, so each plan comes down
    // to the one item under test.
    StoredSyncPlan p = plan(c.two_way, !c.two_way);
    // Cuts the path out of the expected line: "deleteRemote sub/kept.txt (not in the local
    // folder)" first loses its action and then everything from the next space, leaving
    // sub/kept.txt. A path with a space in it would be cut short.
    std::string only = c.item.substr(c.item.find(' ') + 1);
    only = only.substr(0, only.find(' '));
    // Any value other than "local" selects the shared folder, which also serves "remote dir".
    const std::string side = c.edit_side == L ? local_ : root_;
    // Empty stands for a file that was not on the remote, so a row with an empty remote file could
    // not be told apart from one with none.
    std::string previous_remote;
    if (auto it = std::find_if(c.remote.begin(), c.remote.end(), [&](const File& f) { return f.path == only; });
        it != c.remote.end())
      previous_remote = it->content;
    ASSERT_EQ(show(p.items), c.item);
    std::string edited = kEdit;
    if (c.edit_side == "remote dir") {
      // The file has to go first, since a folder cannot be made under a name that a file still
      // holds.
      fs::remove(root_ + "/" + only);
      write_file(root_ + "/" + only + "/inside.txt", "a folder's file");
    } else if (c.same_size_and_time) {
      rewrite_keeping_size_and_time(side + "/" + only);
      edited = read_file(side + "/" + only);
    } else if (!c.edit_side.empty()) {
      write_file(side + "/" + only, kEdit);
      // Later than both previewed times, T and T + 60000, so the edit is the newest version of the
      // file.
      set_mtime(side + "/" + only, T + 120000);
    }
    SyncSummary s = run(p);
    if (c.error.empty()) {
      EXPECT_EQ(s.failed, 0u);
      EXPECT_TRUE(s.errors.empty()) << s.errors[0];
      // A deletion that ran counts as a done file, just as an upload does.
      EXPECT_EQ(s.files_done, 1u);
      continue;
    }
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.files_done, 0u);
    EXPECT_EQ(s.errors, std::vector<std::string>{c.error});
    if (c.edit_side == "remote dir") {
      EXPECT_EQ(read_file(root_ + "/" + only + "/inside.txt"), "a folder's file");
    } else {
      EXPECT_EQ(read_file(side + "/" + only), edited);
    }
    // The other side is as it was too.
    if (c.edit_side == L) {
      if (previous_remote.empty())
        EXPECT_FALSE(fs::exists(root_ + "/" + only));
      else
        EXPECT_EQ(read_file(root_ + "/" + only), previous_remote);
    }
  }
}

// A person saves the file on the receiving side while it is on its way. The
// transfer is held at a chosen byte (after the run's own checks, before the
// commit) while the save is made; the save stays, the received copy is
// dropped, and the item is reported as a conflict.
TEST_F(SyncRun, ASaveMadeWhileTheFileIsOnItsWayIsKept) {
  real_jobs_ = true;
  // Eight chunks of 512 KiB, held once three have crossed.
  constexpr std::size_t kSize = 4 << 20;
  constexpr std::uint32_t kChunk = 512 << 10;
  constexpr std::uint64_t kHoldAt = 3 * kChunk;
  enum class Save { NewVersion, SizeAndTimeKept };
  struct Case {
    std::string name;
    bool two_way;
    std::optional<std::int64_t> local_time, remote_time;  // the file as previewed on each side, if there
    std::string item;
    Save save;  // on the receiving side
  };
  const std::string down_newer = "download big.bin (remote copy is newer)\n";
  const std::string up_newer = "upload big.bin (local copy is newer)\n";
  const std::vector<Case> cases = {
      {"two-way download, saved here", true, T, T + 60000, down_newer, Save::NewVersion},
      {"two-way download, rewritten here with size and time kept", true, T, T + 60000, down_newer,
       Save::SizeAndTimeKept},
      {"two-way download of a new file, one made here", true, std::nullopt, T,
       "download big.bin (not on this computer)\n", Save::NewVersion},
      {"one-way upload, saved there", false, T + 60000, T, "upload big.bin (differs from the remote copy)\n",
       Save::NewVersion},
      {"two-way upload, saved there", true, T + 60000, T, up_newer, Save::NewVersion},
      {"two-way upload, rewritten there with size and time kept", true, T + 60000, T, up_newer, Save::SizeAndTimeKept},
      {"one-way upload of a new file, one made there", false, T, std::nullopt, "upload big.bin (not on the remote)\n",
       Save::NewVersion},
  };
  // Both versions have the same length, so where both exist the preview can tell them apart by
  // time alone.
  const std::string mine = random_bytes(kSize, 1), theirs = random_bytes(kSize, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_all();
    if (c.local_time) {
      write_file(local_ + "/big.bin", mine);
      set_mtime(local_ + "/big.bin", *c.local_time);
    }
    if (c.remote_time) {
      write_file(root_ + "/big.bin", theirs);
      set_mtime(root_ + "/big.bin", *c.remote_time);
    }
    StoredSyncPlan p = plan(c.two_way, false);
    ASSERT_EQ(show(p.items), c.item);
    // The hold point is counted in chunks of this size, so the plan has to use the same one. It is
    // set after the preview, which does not transfer the file.
    p.options.transfer.chunk_size = kChunk;
    const bool download = p.items[0].action == A::Download;
    const std::string receiving = download ? local_ : root_;
    const std::string sending = download ? root_ : local_;
    const std::string sent = read_file(sending + "/big.bin");

    auto ctl = std::make_shared<WireControl>();
    ctl->hold_at_bytes = kHoldAt;
    std::string saved;
    // Runs while the transfer stands still. The content is read back after the save because the
    // rewrite that keeps size and time chooses its own bytes.
    ctl->on_hold = [&] {
      if (c.save == Save::NewVersion)
        write_file(receiving + "/big.bin", "a short new version");
      else
        rewrite_keeping_size_and_time(receiving + "/big.bin");
      saved = read_file(receiving + "/big.bin");
    };
    // The preview was made with the plain client, so only the run goes through the connector that
    // can hold a transfer.
    env_.client = FileClient::make(std::make_shared<WireConnector>(listener_->port(), ctl), token_);
    SyncSummary s = run(p);
    env_.client = client_;

    // Without a hold no save would have been made, and the checks below would say nothing about
    // one.
    ASSERT_TRUE(ctl->held) << (s.errors.empty() ? "" : s.errors[0]);
    EXPECT_EQ(s.files_done, 0u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.errors, std::vector<std::string>{
                            "big.bin: " + std::string(download ? kLocalChangedInTransfer : kRemoteChangedInTransfer)});
    EXPECT_EQ(read_file(receiving + "/big.bin"), saved);
    EXPECT_EQ(read_file(sending + "/big.bin"), sent);
    // The part already received must be gone as well, not left lying beside the saved file.
    EXPECT_FALSE(has_partial(receiving));
  }
}

// Root reads every folder: for as long as this lives, the whole process
// (every thread: the file service's too) looks at files as an ordinary user
// does. Nothing to do for a process that is not root.
class AsOrdinaryUser {
 public:
  explicit AsOrdinaryUser(const std::string& base) {
    if (::geteuid() != 0) return;
    // The temporary folder is opened for others to read and enter; otherwise the switched user
    // could be stopped at base itself and not at the folder a case has locked.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Only the effective user changes. The real user stays root, which is what lets the destructor
    // switch back.
    switched_ = ::seteuid(65534) == 0;
  }
  ~AsOrdinaryUser() {
    if (switched_) (void)::seteuid(0);
  }
  // False just when the process is root and the switch failed. A test should then stop, because
  // its locked folders would still be readable.
  bool ok() const { return switched_ || ::geteuid() != 0; }

 private:
  bool switched_ = false;
};

// Like show for items: one line per note in the plan's order, and an empty string when there are
// none.
std::string show_notes(const std::vector<SyncNote>& notes) {
  std::string s;
  for (const auto& n : notes) s += n.path + " (" + n.reason + ")\n";
  return s;
}

// What the preview cannot compare is said as what it is, and nothing is
// planned at or below it: a folder here or on the remote that cannot be
// read, and a name that is a file on one side and a folder on the other.
// The folder itself unreadable fails the preview, in words.
TEST_F(SyncRun, APreviewSaysWhatItCannotCompare) {
  namespace R = sync_reason;
  struct Case {
    const char* what;
    bool two_way, delete_extras;
    std::function<void()> make;
    std::string items, notes;
  };
  // In the locked cases each side holds a file that would be planned if the folder could be read,
  // so an empty plan shows that neither leaked in. open.txt lies beside the locked folder and is
  // still uploaded: one unreadable folder does not stop the rest.
  const Case cases[] = {
      {"a folder here that cannot be read", true, false,
       [&] {
         write_file(local_ + "/locked/mine.txt", "mine");
         write_file(root_ + "/locked/theirs.txt", "theirs");
         fs::permissions(local_ + "/locked", fs::perms::none);
       },
       "", "locked (" + std::string(R::kUnreadableHere) + ")\n"},
      {"a folder on the remote that cannot be read", false, true,
       [&] {
         write_file(local_ + "/locked/mine.txt", "mine");
         write_file(root_ + "/locked/theirs.txt", "theirs");
         write_file(local_ + "/open.txt", "open");
         fs::permissions(root_ + "/locked", fs::perms::none);
       },
       "upload open.txt (not on the remote)\n", "locked (" + std::string(R::kUnreadableRemote) + ")\n"},
      {"a file here, a folder on the remote", false, true,
       [&] {
         write_file(local_ + "/x", "a file");
         write_file(root_ + "/x/inside.txt", "in a folder");
       },
       "", "x (" + std::string(R::kFileHereFolderRemote) + ")\n"},
      {"a folder here, a file on the remote", true, false,
       [&] {
         write_file(local_ + "/y/inside.txt", "in a folder");
         write_file(root_ + "/y", "a file");
       },
       "", "y (" + std::string(R::kFolderHereFileRemote) + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    empty_all();
    c.make();
    StoredSyncPlan p;
    {
      // In force for the preview alone, since the setup before it and the cleanup after it may
      // need the original user's rights.
      AsOrdinaryUser user(base_);
      ASSERT_TRUE(user.ok());
      p = plan(c.two_way, c.delete_extras);
    }
    EXPECT_EQ(show(p.items), c.items);
    EXPECT_EQ(show_notes(p.notes), c.notes);
    EXPECT_NE(tr::base::dump_json(sync_plan_json("plan-1", p)).find(R"("notes":[{"path":)"), std::string::npos);
    // An entry gets its rights back before the iterator steps into it, so a locked folder can be
    // walked here and emptied before the next case.
    for (const auto& e : fs::recursive_directory_iterator(base_))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  }

  empty_all();
  fs::permissions(local_, fs::perms::none);
  {
    AsOrdinaryUser user(base_);
    // Called directly, because plan() records a failed preview as a test failure.
    auto failed = build_sync_plan(*client_, local_, "r1", "", make_sync_options(4, 4, false, false), nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "cannot read " + local_ + " on this computer: Permission denied");
  }
  // Given back so that the folder can be listed and removed again, also by a user who is not root.
  fs::permissions(local_, fs::perms::owner_all);
}

// A file renamed away after the preview is said to be gone, whether it went
// before the run came to it or as its upload began.
TEST_F(SyncRun, ASourceRenamedAwayAfterThePreviewIsSaidToBeGone) {
  real_jobs_ = true;
  for (bool as_its_upload_begins : {false, true}) {
    SCOPED_TRACE(as_its_upload_begins ? "as its upload begins" : "before the run");
    empty_all();
    write_file(local_ + "/a.txt", "mine");
    StoredSyncPlan p = plan(false, false);
    ASSERT_EQ(show(p.items), "upload a.txt (not on the remote)\n");
    auto rename_away = [&] { fs::rename(local_ + "/a.txt", local_ + "/renamed.txt"); };
    // The hook sits between the run's choice of the item and the real job, so here it is the job
    // that finds the file missing. Both ways must end in the same message.
    on_job = [&](const std::string&) -> std::optional<ClientResult<TransferJob>> {
      if (as_its_upload_begins) rename_away();
      return std::nullopt;
    };
    if (!as_its_upload_begins) rename_away();
    SyncSummary s = run(p);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.errors, std::vector<std::string>{"a.txt: skipped: the file is no longer there"});
    EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
  }
}

TEST_F(SyncRun, DamagedBaselinePlansNoDeletion) {
  write_file(local_ + "/f.txt", "v1");
  run(plan(true, true));
  fs::remove(root_ + "/f.txt");
  // The key is built from the same values as in plan(), so the damage hits the very file the next
  // preview loads. Intact, that baseline would give deleteLocal f.txt; damaged, the file counts as
  // not yet uploaded.
  write_file(env_.baselines->file_for(sync_pair_key("loopback", "r1", "", local_)), "{broken");
  EXPECT_EQ(show(plan(true, true).items), "upload f.txt (not on the remote)\n");
}

// Random edits on both sides between syncs, carried by the real transfer
// jobs; after each two-way sync with deletions both sides hold the same
// files, and each holds what a person would expect: the newest edit of every
// file, a file deleted on the remote gone only when it was not edited here
// since, nothing else lost.
TEST_F(SyncRun, RandomEditsOnBothSidesConvergeWithoutLoss) {
  real_jobs_ = true;
  // With a fixed seed this generator yields the same numbers on each run, so a failing round can
  // be repeated.
  std::mt19937 rng(20261214);
  const std::vector<std::string> names = {"a", "b", "c", "d/e", "d/f", "g/h/i"};
  std::int64_t clock = T;
  using Files = std::map<std::string, std::pair<std::string, std::int64_t>>;
  // Maps each relative path to its content and time. Folders are left out, so empty ones that
  // remain after deletions do not count as a difference between the sides.
  auto scan = [](const std::string& dir) {
    Files out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      out[fs::relative(it->path(), dir).string()] = {read_file(it->path()), mtime_of(it->path())};
    }
    return out;
  };
  Files synced;  // what both sides held after the last sync
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& side : {local_, root_}) {
      int edits = static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) {
        const std::string& n = names[rng() % names.size()];
        fs::path p = fs::path(side) / n;
        // Each edit gets a time of its own, 10 s after the one before and well beyond the 2000 ms
        // limit, so two edits of one file cannot tie.
        clock += 10'000;
        // About one edit in three is a deletion; removing a file that is not there does nothing.
        if (rng() % 3 == 0) {
          fs::remove(p);
        } else {
          write_file(p, "r" + std::to_string(round) + "-" + std::to_string(rng() % 1000) + std::string(rng() % 5, '+'));
          set_mtime(p, clock);
        }
      }
    }
    // The expected result is worked out from the files as they stand before the sync, without
    // asking the planner.
    const Files l = scan(local_), r = scan(root_);
    Files want;
    for (const auto& n : names) {
      auto li = l.find(n), ri = r.find(n);
      auto si = synced.find(n);
      if (li != l.end() && ri != r.end()) {
        // Equal times mean that both copies come from the same sync and hold the same content, so
        // either one will do.
        want[n] = li->second.second > ri->second.second ? li->second : ri->second;
      } else if (li != l.end()) {
        // The same content and time as after the last sync means that the remote deleted the file,
        // so it is left out of want. A file written here since then differs in its time and must
        // survive.
        bool unchanged_since_sync = si != synced.end() && si->second == li->second;
        if (!unchanged_since_sync) want[n] = li->second;
      } else if (ri != r.end()) {
        want[n] = ri->second;  // a deletion here is not carried to the remote in two-way mode
      }
    }
    SyncSummary s = run(plan(true, true));
    EXPECT_EQ(s.failed, 0u);
    Files l2 = scan(local_), r2 = scan(root_);
    EXPECT_EQ(l2, r2);
    EXPECT_EQ(l2, want);
    // Becomes the reference for the next round, in the same way as the baseline that the run has
    // just saved.
    synced = l2;
  }
}

TEST_F(SyncRun, StartsOnItsOwnNamedThreadAndUnregistersBeforeTheSummary) {
  write_file(local_ + "/x", "x");
  StoredSyncPlan p = plan(false, false);
  std::mutex m;
  std::condition_variable cv;
  bool done = false, unregistered_first = false;
  std::string thread_name;
  // A copy, so the hooks below replace the fixture's for this run alone. They write to local
  // variables from another thread, which is why each takes the mutex.
  SyncRunEnv env = env_;
  env.unregister = [&] {
    std::lock_guard<std::mutex> g(m);
    // done is set by the summary event, so finding it already true here would mean that the run
    // unregistered too late.
    unregistered_first = !done;
  };
  env.emit = [&](const std::string& payload) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> g(m);
    thread_name = name;
    // The word done may also occur as a job's status; the colon and brace pick out the event whose
    // done is an object, which is the summary.
    if (payload.find("\"done\":{") != std::string::npos) done = true;
    cv.notify_all();
  };
  ASSERT_TRUE(start_sync_run("plan-5", p, env).ok());
  std::unique_lock<std::mutex> lk(m);
  // The limit makes a run that does not send its summary fail the test instead of hanging it.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return done; }));
  EXPECT_EQ(thread_name, "tr-files-sync");
  EXPECT_TRUE(unregistered_first);
  EXPECT_EQ(read_file(root_ + "/x"), "x");
}

TEST_F(SyncRun, PairKeyNamesATcpPeerByItsAddress) {
  // The port is part of the name, so two servers on one host do not share a baseline.
  EXPECT_EQ(sync_pair_key_for(*client_, "r1", "a", local_),
            sync_pair_key("127.0.0.1:" + std::to_string(listener_->port()), "r1", "a", local_));
  // A connector that overrides nothing but connect names no address. The key then comes back
  // empty, not as a made-up name that different peers could share.
  struct NoAddress final : StreamConnector {
    StreamResult connect() override { return Err{FileIoError{IoKind::Other, "none"}}; }
  };
  EXPECT_EQ(sync_pair_key_for(*FileClient::make(std::make_shared<NoAddress>(), "t"), "r1", "a", local_), "");
}

}  // namespace
}  // namespace tr::files
