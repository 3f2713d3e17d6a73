/*
 * Sends files both ways between a local directory and the one the server serves, then compares the
 * returned job record, the bytes at the destination and the names left beside it. Most tests run
 * one job to its end and read its record afterwards, so a progress callback or the wire control is
 * where a test can act in mid-transfer. The queue tests instead enqueue, start, poll snapshots
 * until a state is reached, then stop and wait. The fixture's client, its pool of idle
 * connections, the listener and the wire counters are shared by all jobs of one test, so earlier
 * jobs affect what later ones find.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <functional>
#include <thread>

#include "tr/testsupport/small_disk.hpp"
#include "transfer_fixture.hpp"

namespace tr::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each case is a round trip: the download fetches the file the upload has just put under root_, so
// a failed upload makes the download checks fail too.
TEST_F(TransferFixture, UploadAndDownloadAreByteExact) {
  struct Case {
    const char* what;
    std::size_t size;
    // Zero is accepted as input and, as its case says, runs one lane; it is not a request for no
    // work.
    std::uint64_t lanes;
  };
  const Case cases[] = {
      {"empty file", 0, 4},
      {"one byte", 1, 4},
      {"exactly one chunk", 65536, 4},
      {"many chunks, a short last one, four lanes", 9 * 65536 + 17, 4},
      {"many chunks on one lane", 3 * 65536 + 5, 1},
      {"lanes 0 runs one lane", 2 * 65536, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The seed uses n before the next line increments it, so contents and file name belong to the
    // same case: case 0 has seed 100 and f0.bin, case 1 has seed 101 and f1.bin.
    const std::string data = random_bytes(c.size, 100 + n);
    const std::string name = "f" + std::to_string(n++) + ".bin";
    write_file(local_ + "/" + name, data);
    auto u = record(up(local_ + "/" + name, "in/" + name, small_chunks(c.lanes)));
    EXPECT_EQ(u.status, JobStatus::Done) << u.error.value_or("");
    EXPECT_EQ(read_file(root_ + "/in/" + name), data);
    EXPECT_EQ(u.root_hash, root_hash_for(data, 65536));
    EXPECT_EQ(u.done_bytes, c.size);
    // Each case uses a name new to both sides, so nothing can be skipped as already stored and the
    // payload count has to equal the file size.
    EXPECT_EQ(u.wire_bytes, c.size);
    // Rounds up to whole chunks. For 9 * 65536 + 17 = 589841 bytes, adding 65535 gives 655376,
    // which divides to 10: nine full chunks and one of 17 bytes. Zero bytes give 65535 / 65536 =
    // 0, so an empty file has no chunks at all.
    EXPECT_EQ(u.total_chunks, (c.size + 65535) / 65536);
    EXPECT_EQ(u.done_chunks, u.total_chunks);
    EXPECT_EQ(u.path, "in/" + name);

    auto d = record(down("in/" + name, local_ + "/back/" + name, small_chunks(c.lanes)));
    EXPECT_EQ(d.status, JobStatus::Done) << d.error.value_or("");
    EXPECT_EQ(read_file(local_ + "/back/" + name), data);
    // Both directions must arrive at the same root hash, which the upload's check above has
    // already tied to one computed directly from the data.
    EXPECT_EQ(d.root_hash, u.root_hash);
    // The partial file and its log are working files of the download; once the file is committed
    // under its own name, neither may remain.
    EXPECT_FALSE(fs::exists(local_ + "/back/" + name + ".trpart"));
    EXPECT_FALSE(fs::exists(local_ + "/back/" + name + ".trpart.log"));
  }
}

TEST_F(TransferFixture, ProgressReportsCarryTheRecord) {
  const std::string data = random_bytes(20 * 65536, 7);
  write_file(local_ + "/p.bin", data);
  std::mutex mu;
  std::vector<TransferJob> seen;
  // The callback copies each report, since the record goes on changing during the job. The lock
  // keeps the vector whole if reports come from more than one thread.
  auto r = record(up(local_ + "/p.bin", "p.bin", small_chunks(), nullptr, [&](const TransferJob& j) {
    std::lock_guard lk(mu);
    seen.push_back(j);
  }));
  // An assertion that stops the test, because front() and back() below need a list that is not
  // empty. Three reports mean at least one came between the first and the last.
  ASSERT_GE(seen.size(), 3u);
  // The first report has to arrive before any byte is counted. Other tests use that moment to
  // change the destination while the job is already running.
  EXPECT_EQ(seen.front().status, JobStatus::Running);
  EXPECT_EQ(seen.front().done_bytes, 0u);
  EXPECT_EQ(seen.back().status, JobStatus::Done);
  EXPECT_EQ(seen.back().done_bytes, data.size());
  EXPECT_EQ(r.name, "p.bin");
  EXPECT_EQ(r.lanes, 4u);
  EXPECT_GT(r.avg_bps, 0);
  EXPECT_GT(r.elapsed_secs, 0);
}

TEST_F(TransferFixture, FinishedJobsLeaveNoConnectionOpenOnALongLivedToken) {
  // One token over many jobs, as a sync run has it: the jobs' streams must not
  // stay open through the handles that tie them to the token.
  const std::string data = random_bytes(8 * 65536, 8);
  write_file(local_ + "/s.bin", data);
  auto token = std::make_shared<CancelToken>();
  // The uploads go to s0, s1 and s2, but each download reads s0, which exists from the first pass
  // on. All six jobs share the one token.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(record(up(local_ + "/s.bin", "s" + std::to_string(i), small_chunks(), token)).status, JobStatus::Done);
    EXPECT_EQ(record(down("s0", local_ + "/d" + std::to_string(i), small_chunks(), token)).status, JobStatus::Done);
  }
  // What stays open is the client's pool of idle connections, and only that.
  EXPECT_LE(client_->idle_count(), FileClient::kDefaultMaxIdle);
  // Pooled connections would still count as active on the listener, so the pool has to be emptied
  // before the count can be expected to reach zero.
  client_->drop_idle();
  std::size_t live = 0;
  // The listener notices closed connections a little later than the client closes them, so this
  // waits up to 200 * 10 ms = 2 s for the count to fall.
  for (int i = 0; i < 200; ++i) {
    live = listener_->active_connections();
    if (live == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(live, 0u);
}

// Checks the words a person would see, so the texts are part of the contract. None of these jobs
// gets as far as moving contents: each fails on the source or on the destination's name.
TEST_F(TransferFixture, LocalAndRemoteFailures) {
  fs::create_directories(local_ + "/dir");
  fs::create_directories(root_ + "/remote-dir");
  EXPECT_EQ(error_of(up(local_ + "/missing.bin", "x", small_chunks())), "connection: No such file or directory");
  EXPECT_EQ(error_of(up(local_ + "/dir", "x", small_chunks())), local_ + "/dir is not a regular file");
  // Kept in a variable because both the text and the error code are checked; the assertion in
  // between guards the call to error(), which needs a failed result.
  auto missing = down("nope.bin", local_ + "/nope.bin", small_chunks());
  EXPECT_EQ(error_of(missing), "nope.bin not found");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(error_of(down("remote-dir", local_ + "/d", small_chunks())), "remote-dir is not a file");
  write_file(root_ + "/a.bin", "abc");
  // The path ends in "..", which names a directory and leaves no last component to use as a file
  // name, though the remote file itself exists.
  EXPECT_EQ(error_of(down("a.bin", local_ + "/..", small_chunks())), "connection: destination has no file name");
  // Both ends of this job are unusable: the local file is missing and the remote path climbs out
  // of the root. The expected text shows that the local source is looked at first.
  EXPECT_EQ(error_of(up(local_ + "/dir/../missing", "../escape", small_chunks())),
            "connection: No such file or directory");
}

// Runs one fetch per policy into a directory of its own, in which "a.txt" and "a (1).txt" are both
// taken. The remote file's size and time are fixed first, since "newer only" compares against
// them.
TEST_F(TransferFixture, DownloadConflictModes) {
  const std::string remote = "remote contents";
  write_file(root_ + "/a.txt", remote);
  set_mtime_ms(root_ + "/a.txt", 1'700'000'000'000);
  struct Case {
    const char* what;
    ConflictPolicy policy;
    std::string existing;
    // Milliseconds since the epoch, on the same scale as the remote file's time; it decides the
    // outcome only in the "newer only" cases, and the others use 0.
    std::int64_t existing_mtime;
    JobStatus status;
    const char* written_to;  // where the remote contents land ("" when nowhere)
  };
  // "Newer only" is traced by size as well as time. The remote text has 15 bytes: an existing file
  // of 15 bytes with the same time is skipped, one with an earlier time is replaced, and "short"
  // with 5 bytes is replaced even though its time is later than the remote one.
  const Case cases[] = {
      {"overwrite replaces", ConflictPolicy::Overwrite, "old", 0, JobStatus::Done, "a.txt"},
      {"skip keeps the file", ConflictPolicy::Skip, "old", 0, JobStatus::Skipped, ""},
      {"rename finds the first free name", ConflictPolicy::Rename, "old", 0, JobStatus::Done, "a (2).txt"},
      {"newerOnly skips a same-size file that is not older", ConflictPolicy::NewerOnly, std::string(remote.size(), 'x'),
       1'700'000'000'000, JobStatus::Skipped, ""},
      {"newerOnly fetches over an older file", ConflictPolicy::NewerOnly, std::string(remote.size(), 'x'),
       1'600'000'000'000, JobStatus::Done, "a.txt"},
      {"newerOnly fetches over a file of another size", ConflictPolicy::NewerOnly, "short", 1'800'000'000'000,
       JobStatus::Done, "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The index comes from the element's address, which works only because c is a reference into
    // the array; a copy would have an unrelated address. It gives each case its own directory.
    const std::string dir = local_ + "/" + std::to_string(&c - cases);
    write_file(dir + "/a.txt", c.existing);
    // Occupying the first candidate in all cases forces the rename case on to "a (2).txt", and the
    // last check of the loop shows that no policy touches this file.
    write_file(dir + "/a (1).txt", "taken");
    // Has to come after the write, which would otherwise set the time to now.
    set_mtime_ms(dir + "/a.txt", c.existing_mtime);
    TransferOpts o = small_chunks();
    o.conflict = c.policy;
    auto r = record(down("a.txt", dir + "/a.txt", o));
    EXPECT_EQ(r.status, c.status) << r.error.value_or("");
    if (std::string(c.written_to).empty()) {
      EXPECT_EQ(read_file(dir + "/a.txt"), c.existing);
    } else {
      EXPECT_EQ(read_file(dir + "/" + c.written_to), remote);
      // After a rename the record must name the path really written, not the one asked for, or the
      // caller would open the old file.
      EXPECT_EQ(r.local, dir + "/" + c.written_to);
    }
    EXPECT_EQ(read_file(dir + "/a (1).txt"), "taken");
  }
}

// For an upload the free name is chosen on the server's side, so the client learns it only from
// the answer. The record's path must carry that name, and the file that was there must keep its
// contents.
TEST_F(TransferFixture, UploadConflictRenameReportsTheServersPath) {
  write_file(root_ + "/a.txt", "there already");
  write_file(local_ + "/a.txt", "new one");
  TransferOpts o = small_chunks();
  o.conflict = ConflictPolicy::Rename;
  auto r = record(up(local_ + "/a.txt", "a.txt", o));
  EXPECT_EQ(r.status, JobStatus::Done);
  EXPECT_EQ(r.path, "a (1).txt");
  EXPECT_EQ(read_file(root_ + "/a (1).txt"), "new one");
  EXPECT_EQ(read_file(root_ + "/a.txt"), "there already");
  // The same options are used again with only the policy changed; "a.txt" is still taken under the
  // root, so this run has to end as skipped.
  o.conflict = ConflictPolicy::Skip;
  EXPECT_EQ(record(up(local_ + "/a.txt", "a.txt", o)).status, JobStatus::Skipped);
}

// Skip and rename hold where the file is written: a file that takes the
// name after the job began (here at its first report, before any chunk
// moved) is kept byte for byte, on either side.
TEST_F(TransferFixture, AFileThatTakesTheNameDuringTheTransferIsKept) {
  // The outcome depends on three things together: the policy, whether the name was taken when the
  // job began, and whether the file that appears meanwhile could pass for the sent one by its
  // size.
  struct Case {
    const char* what;
    TransferDirection direction;
    ConflictPolicy policy;
    JobStatus status;
    const char* written_to;        // where the sent contents land ("" when nowhere)
    bool older_there = false;      // an older file holds the name as the job begins
    bool saved_same_size = false;  // the save meanwhile has the sent file's size
  };
  // The policies part ways here. Skip gives way quietly and rename moves on to the next free name,
  // while "newer only" and replace end as failed, because the file they judged at the start is no
  // longer the one there. The one skip under "newer only" is the save of equal size, which is not
  // older than the source.
  const Case cases[] = {
      {"upload, skip", TransferDirection::Upload, ConflictPolicy::Skip, JobStatus::Skipped, ""},
      {"upload, rename", TransferDirection::Upload, ConflictPolicy::Rename, JobStatus::Done, "late (1).txt"},
      {"download, skip", TransferDirection::Download, ConflictPolicy::Skip, JobStatus::Skipped, ""},
      {"download, rename", TransferDirection::Download, ConflictPolicy::Rename, JobStatus::Done, "late (1).txt"},
      // "Newer only" never puts the sent file over a save made meanwhile.
      {"upload, newer only", TransferDirection::Upload, ConflictPolicy::NewerOnly, JobStatus::Failed, ""},
      {"upload, newer only, over an older file", TransferDirection::Upload, ConflictPolicy::NewerOnly,
       JobStatus::Failed, "", true},
      {"download, newer only", TransferDirection::Download, ConflictPolicy::NewerOnly, JobStatus::Failed, ""},
      {"download, newer only, over an older file", TransferDirection::Download, ConflictPolicy::NewerOnly,
       JobStatus::Failed, "", true},
      {"download, newer only, over an older file saved again at the same size", TransferDirection::Download,
       ConflictPolicy::NewerOnly, JobStatus::Skipped, "", true, true},
      // Replace replaces what was there as the job began (a caller that
      // looked at nothing first), never a save made since.
      {"upload, replace", TransferDirection::Upload, ConflictPolicy::Overwrite, JobStatus::Failed, "", true},
      {"upload, replace, the name free as it began", TransferDirection::Upload, ConflictPolicy::Overwrite,
       JobStatus::Failed, ""},
      {"download, replace", TransferDirection::Download, ConflictPolicy::Overwrite, JobStatus::Failed, "", true},
      {"download, replace, the name free as it began", TransferDirection::Download, ConflictPolicy::Overwrite,
       JobStatus::Failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool up_job = c.direction == TransferDirection::Upload;
    const std::string n = std::to_string(&c - cases);
    // Three full chunks and one of 9 bytes, 196617 bytes in all, with a seed per case so that
    // contents left by another case could not pass for these.
    const std::string sent = random_bytes(3 * 65536 + 9, 40 + static_cast<int>(&c - cases));
    const std::string source = (up_job ? local_ + "/src" : root_ + "/src") + n + ".txt";
    write_file(source, sent);
    const std::string dest_dir = up_job ? root_ + "/in" + n : local_ + "/out" + n;
    fs::create_directories(dest_dir);
    if (c.older_there) {
      write_file(dest_dir + "/late.txt", "last year's copy");
      // The age is set relative to the source's own time, not the clock, so the existing file is a
      // year older and "newer only" goes ahead with the transfer instead of skipping at the start.
      fs::last_write_time(dest_dir + "/late.txt", fs::last_write_time(source) - std::chrono::hours(24 * 365));
    }
    // The save of equal size is made of 'W' so that its contents still differ from the random
    // bytes sent; the comparison below can then tell which of the two survived.
    const std::string work = c.saved_same_size ? std::string(sent.size(), 'W') : "LOCAL IMPORTANT WORK";
    std::atomic<bool> placed{false};
    // Runs on each report, but the exchange lets only the first one write. A second write would
    // put the save back after a wrong overwrite and hide it.
    auto meanwhile = [&](const TransferJob&) {
      if (!placed.exchange(true)) write_file(dest_dir + "/late.txt", work);
    };
    TransferOpts o = small_chunks();
    o.conflict = c.policy;
    auto r = record(up_job ? up(source, "in" + n + "/late.txt", o, nullptr, meanwhile)
                           : down("src" + n + ".txt", dest_dir + "/late.txt", o, nullptr, meanwhile));
    // If no report had come, the file would not have been placed during the job and the checks
    // below would prove nothing.
    ASSERT_TRUE(placed);
    EXPECT_EQ(r.status, c.status) << r.error.value_or("");
    // Compared inside EXPECT_TRUE, so a failure prints the message and not some 196 KB of binary
    // contents.
    EXPECT_TRUE(read_file(dest_dir + "/late.txt") == work) << "the save made meanwhile is kept";
    if (c.status == JobStatus::Failed)
      EXPECT_EQ(r.error.value_or(""), std::string(up_job ? kRemoteChangedInTransfer : kLocalChangedInTransfer));
    if (std::string(c.written_to).empty()) {
      // Counts directory entries: late.txt alone gives 1, and any partial file or log left behind
      // would raise it.
      EXPECT_EQ(std::distance(fs::directory_iterator(dest_dir), fs::directory_iterator()), 1) << "no partial left";
    } else {
      EXPECT_TRUE(read_file(dest_dir + "/" + c.written_to) == sent) << "the sent bytes are at " << c.written_to;
      // An upload reports a path relative to the served root, a download the full local path, so
      // the expected prefix differs by direction.
      EXPECT_EQ(up_job ? r.path : r.local, (up_job ? "in" + n : dest_dir) + "/" + c.written_to);
    }
  }
}

// Replace replaces only what held the destination's name when the job was
// queued (what the person was asked about): a save made there before the
// job puts its file in place, while it waits or while it runs (held here at
// a chosen byte), is kept and the job ends failed as a conflict, in words,
// in both directions; with nothing saved, Replace replaces.
TEST_F(TransferFixture, ReplaceReplacesOnlyWhatWasThereWhenQueued) {
  // Names when the save happens: not at all, between enqueue and start, or while the connection is
  // held at half the file.
  enum class Save { Never, WhileQueued, WhileHeld };
  struct Case {
    const char* what;
    TransferDirection direction;
    Save save;
    bool older_there = true;  // a file holds the name as the job is queued
  };
  const Case cases[] = {
      {"fetch, saved while it runs", TransferDirection::Download, Save::WhileHeld},
      {"send, saved while it runs", TransferDirection::Upload, Save::WhileHeld},
      {"fetch, saved while it waits", TransferDirection::Download, Save::WhileQueued},
      {"send, saved while it waits", TransferDirection::Upload, Save::WhileQueued},
      {"fetch to a free name, one made while it runs", TransferDirection::Download, Save::WhileHeld, false},
      {"send to a free name, one made while it runs", TransferDirection::Upload, Save::WhileHeld, false},
      {"fetch, nothing saved", TransferDirection::Download, Save::Never},
      {"send, nothing saved", TransferDirection::Upload, Save::Never},
  };
  // 64 chunks of 65536 bytes make 4 MiB, and the hold comes at 2 MiB, when part of the file has
  // moved and the destination cannot yet have been replaced.
  constexpr std::size_t kSize = 64 * 65536;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(&c - cases);
    const bool up_job = c.direction == TransferDirection::Upload;
    const std::string sent = random_bytes(kSize, 60 + static_cast<int>(&c - cases));
    const std::string source = up_job ? local_ + "/src" + n + ".bin" : root_ + "/src" + n + ".bin";
    write_file(source, sent);
    const std::string dest_dir = up_job ? root_ + "/in" + n : local_ + "/out" + n;
    const std::string dest = dest_dir + "/doc.bin";
    fs::create_directories(dest_dir);
    if (c.older_there) write_file(dest, "last year's copy");
    const std::string local = up_job ? source : dest;
    const std::string path = up_job ? "in" + n + "/doc.bin" : "src" + n + ".bin";

    auto ctl = std::make_shared<WireControl>();
    // Each case has its own client and wire control, so a hold set here acts on this job's
    // connections only. They still reach the fixture's listener.
    auto client = FileClient::make(std::make_shared<WireConnector>(listener_->port(), ctl), token_);
    const std::string saved = "a short new version";
    if (c.save == Save::WhileHeld) {
      // Set before the queue starts, as the control must be ready when the first bytes cross. The
      // save is made from on_hold, so it falls inside the transfer whatever the machine's speed.
      ctl->hold_at_bytes = kSize / 2;
      ctl->on_hold = [&] { write_file(dest, saved); };
    }
    auto jobs = client_jobs(client);
    auto queue = TransferQueue::make(jobs.runner, nullptr, 1, jobs.discard);
    TransferOpts o = small_chunks(2);
    o.conflict = ConflictPolicy::Overwrite;
    // As the file commands queue it: with what the destination holds now.
    const auto id =
        queue->enqueue(c.direction, local, "r1", path, o, destination_now(*client, c.direction, local, "r1", path));
    // The enqueue above has already taken note of the destination, and the queue is not started
    // yet. A write here is thus later than that note but earlier than any work of the job.
    if (c.save == Save::WhileQueued) write_file(dest, saved);
    ASSERT_TRUE(queue->start().ok());
    // Relies on the declared order of JobStatus: waiting and running come first, so a greater
    // value means the job has ended.
    auto ended = [&] { return queue->queue_snapshot()[0].status > JobStatus::Running; };
    // Waits at most 3000 * 10 ms = 30 s. A job still running then is caught by the status check
    // below instead of hanging the test.
    for (int i = 0; i < 3000 && !ended(); ++i) std::this_thread::sleep_for(10ms);
    // Taken before stop(), so the record shows how the job ended by itself and not what stopping
    // the queue might do to it.
    const TransferJob r = queue->queue_snapshot()[0];
    queue->stop();
    EXPECT_TRUE(queue->wait_stopped(5s));
    EXPECT_EQ(r.id, id);

    if (c.save == Save::Never) {
      EXPECT_EQ(r.status, JobStatus::Done) << r.error.value_or("");
      EXPECT_TRUE(read_file(dest) == sent) << "Replace replaced what was there";
    } else {
      // Shows that the hold was reached. Without it the save would not have been written, and the
      // case would be testing nothing.
      if (c.save == Save::WhileHeld) EXPECT_TRUE(ctl->held);
      EXPECT_EQ(r.status, JobStatus::Failed);
      EXPECT_EQ(r.error.value_or(""), std::string(up_job ? kRemoteChangedInTransfer : kLocalChangedInTransfer));
      EXPECT_EQ(read_file(dest), saved) << "the save made meanwhile is kept";
    }
    // True in all cases: whether replaced, kept or newly made, doc.bin must be the single entry in
    // the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_dir), fs::directory_iterator()), 1)
        << "the received copy is dropped, no partial left";
  }
}

// A person's own files named like a transfer's working files, beside its
// destination, are kept through a fetch and a send of that name, whatever
// the answer to a taken name.
TEST_F(TransferFixture, APersonsFilesNamedLikeTheWorkingFilesAreKept) {
  // Unlike the other tables this one has no expected status, since all four jobs must succeed. X
  // itself is free at the start, so both policies end at the same name.
  struct Case {
    const char* what;
    TransferDirection direction;
    ConflictPolicy policy;
  };
  const Case cases[] = {
      {"fetch, replace", TransferDirection::Download, ConflictPolicy::Overwrite},
      {"fetch, keep both (the name free)", TransferDirection::Download, ConflictPolicy::Rename},
      {"send, replace", TransferDirection::Upload, ConflictPolicy::Overwrite},
      {"send, keep both (the name free)", TransferDirection::Upload, ConflictPolicy::Rename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(&c - cases);
    const bool up_job = c.direction == TransferDirection::Upload;
    // Five full chunks and one of a single byte, enough for a job on two lanes to need somewhere
    // to keep unfinished work.
    const std::string sent = random_bytes(5 * 65536 + 1, 70 + static_cast<int>(&c - cases));
    const std::string source = up_job ? local_ + "/x" + n : root_ + "/x" + n;
    write_file(source, sent);
    const std::string dest_dir = up_job ? root_ + "/in" + n : local_ + "/out" + n;
    // These are the names under which other tests find the partial file and its log. Finding them
    // taken by foreign contents, the job must neither resume from them, write into them nor remove
    // them.
    write_file(dest_dir + "/X.trpart", "my own draft, not a partial file");
    write_file(dest_dir + "/X.trpart.log", "my own notes");
    TransferOpts o = small_chunks(2);
    o.conflict = c.policy;
    auto r = record(up_job ? up(source, "in" + n + "/X", o) : down("x" + n, dest_dir + "/X", o));
    EXPECT_EQ(r.status, JobStatus::Done) << r.error.value_or("");
    EXPECT_TRUE(read_file(dest_dir + "/X") == sent);
    EXPECT_EQ(read_file(dest_dir + "/X.trpart"), "my own draft, not a partial file");
    EXPECT_EQ(read_file(dest_dir + "/X.trpart.log"), "my own notes");
    // The three entries are X and the two files placed beforehand; a working file under some other
    // name would make a fourth.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_dir), fs::directory_iterator()), 3) << "nothing else left";
  }
}

// A transfer that fails for want of space gives the space back: its partial
// file (which no listing shows) goes, and the job says so, on either side.
TEST_F(TransferFixture, AFailedTransferOnAFullDiskGivesItsSpaceBack) {
  struct Case {
    const char* what;
    TransferDirection direction;
  };
  for (const Case& c : {Case{"fetch", TransferDirection::Download}, Case{"send", TransferDirection::Upload}}) {
    SCOPED_TRACE(c.what);
    const bool up_job = c.direction == TransferDirection::Upload;
    // The small disk sits inside the served root or the local directory, so the job reaches it by
    // an ordinary path and only the receiving side can run out of space.
    const std::string small = (up_job ? root_ : local_) + "/small-" + c.what;
    const tr::testsupport::SmallDisk disk(small, "1m");
    // Skipping returns from the whole test, so if the disk for the fetch cannot be made, the send
    // is not tried either.
    if (!disk.made()) GTEST_SKIP() << "no small disk to fill (" << disk.why_not() << ")";
    // Free space is the number of available blocks times the fragment size, which is the unit
    // statvfs counts blocks in. The widening to 64 bits comes before the multiplication so the
    // product cannot overflow a narrower type.
    auto free_bytes = [&] {
      struct statvfs v {};
      // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
      // in a lambda that returns one.
      EXPECT_EQ(::statvfs(small.c_str(), &v), 0);
      return std::uint64_t{v.f_bavail} * v.f_frsize;
    };
    // Measured on the empty disk before the job; the last check needs exactly this number again,
    // so nothing else may write there in between.
    const std::uint64_t free_before = free_bytes();
    // 4 << 20 is 4194304 bytes, about four times what the disk was made for, so the transfer has
    // to hit the limit partway.
    const std::string sent = random_bytes(4 << 20, 80);
    const std::string source = up_job ? local_ + "/big-" + c.what : root_ + "/big-" + c.what;
    write_file(source, sent);
    TransferOpts o = small_chunks(2);
    auto r = record(up_job ? up(source, "small-" + std::string(c.what) + "/big", o)
                           : down("big-" + std::string(c.what), small + "/big", o));
    EXPECT_EQ(r.status, JobStatus::Failed);
    // The reason from the system comes first, followed by the words saying that the space was
    // given back; the two checks after it hold the job to that claim.
    EXPECT_EQ(r.error.value_or(""), "No space left on device" + std::string(kSpaceGivenBack));
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 0) << "nothing left there";
    // The peer's last request may still hold the removed file open a moment.
    for (int i = 0; i < 500 && free_bytes() != free_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(free_bytes(), free_before) << "the space is free again";
  }
}

// A name the file service never carries (here a tab in it) is said to be
// unfit in words, before anything is asked of the peer, in both directions.
TEST_F(TransferFixture, ANameThatCannotTravelIsSaidToBeUnfit) {
  // A file exists on each side under this name, so a refusal cannot be mistaken for a source that
  // was not found.
  write_file(root_ + "/tab\there.txt", "remote");
  write_file(local_ + "/tab\there.txt", "local");
  const std::string why = "tab\there.txt cannot be sent between computers: the name holds a tab";
  EXPECT_EQ(error_of(down("tab\there.txt", local_ + "/copy.txt", small_chunks())), why);
  EXPECT_EQ(error_of(up(local_ + "/tab\there.txt", "in/tab\there.txt", small_chunks())), why);
  // The upload was aimed at "in/", a directory the root does not have; it would be there if the
  // request had reached the server and been acted on.
  EXPECT_FALSE(fs::exists(root_ + "/in")) << "nothing was asked of the peer";
}

TEST(UniqueDestination, NamesTheFirstFreeCandidate) {
  const std::string dir = make_temp_dir();
  // The set leaves a gap-free run for "report.pdf", with the plain name, (1) and (2) taken, so the
  // first free candidate is (3).
  for (const char* f : {"report.pdf", "report (1).pdf", "report (2).pdf", ".profile", "archive.tar.gz", "noext"})
    write_file(dir + "/" + f, "x");
  struct Case {
    const char* in;
    const char* want;
  };
  // The number goes before the last extension only, so "archive.tar.gz" gives "archive.tar
  // (1).gz". The dot that begins ".profile" does not start an extension. Spaces at the end of the
  // stem are dropped before the number, those at its start are kept. "fresh.txt" is not on disk
  // and still gets (1): the function hands out numbered names, and whether one is needed is for
  // the caller to decide.
  for (auto c :
       {Case{"report.pdf", "report (3).pdf"}, Case{".profile", ".profile (1)"},
        Case{"archive.tar.gz", "archive.tar (1).gz"}, Case{"noext", "noext (1)"}, Case{"fresh.txt", "fresh (1).txt"},
        Case{"spaced ", "spaced (1)"}, Case{"spaced .txt", "spaced (1).txt"}, Case{"  lead.txt", "  lead (1).txt"}})
    EXPECT_EQ(unique_destination(dir + "/" + c.in), dir + "/" + c.want) << c.in;
  fs::remove_all(dir);
}

TEST_F(TransferFixture, LanesReconnectWhenTheirConnectionsAreCut) {
  // 48 chunks leave plenty to send after the cut at the tenth, so the lanes have to reconnect to
  // finish.
  const std::string data = random_bytes(48 * 65536, 11);
  write_file(local_ + "/big.bin", data);
  // Cut as the tenth chunk crosses the wire: a cut timed by the job's own
  // progress reports could come after every chunk had already arrived.
  ctl_->cut_after_payloads = 10;
  auto u = record(up(local_ + "/big.bin", "big.bin", small_chunks()));
  EXPECT_EQ(u.status, JobStatus::Done) << u.error.value_or("");
  // The count running down to zero proves the cut took place; otherwise a job that was never
  // disturbed would pass the checks on status and contents.
  EXPECT_EQ(ctl_->cut_after_payloads, 0);
  EXPECT_GE(u.reconnects, 1u);
  EXPECT_EQ(read_file(root_ + "/big.bin"), data);

  // The download's lanes start on new connections: one taken from the pool
  // and cut before its first answer is taken for one that died while idle,
  // which is replaced without counting a reconnect.
  while (client_->take_idle()) {}
  // Armed again, because the upload used the count up. It has to be set after the pool is emptied
  // and before the job opens its connections.
  ctl_->cut_after_payloads = 10;
  auto d = record(down("big.bin", local_ + "/copy.bin", small_chunks()));
  EXPECT_EQ(d.status, JobStatus::Done) << d.error.value_or("");
  EXPECT_EQ(ctl_->cut_after_payloads, 0);
  EXPECT_GE(d.reconnects, 1u);
  EXPECT_EQ(read_file(local_ + "/copy.bin"), data);
}

// The counterpart of the reconnect test: the same kind of cut, but new connections are refused
// from then on and the window is zero seconds, so the job has to give up.
TEST_F(TransferFixture, AServerGoneLongerThanTheReconnectWindowFailsTheJob) {
  const std::string data = random_bytes(16 * 65536, 12);
  write_file(root_ + "/f.bin", data);
  TransferOpts o = small_chunks();
  o.reconnect_secs = 0;
  ctl_->cut_after_payloads = 2;
  ctl_->refuse_at_cut = true;
  auto j = record(down("f.bin", local_ + "/f.bin", o));
  EXPECT_EQ(j.status, JobStatus::Failed);
  // Only the prefix is checked, since the rest of the text depends on how the stream happened to
  // break.
  EXPECT_TRUE(j.error.value_or("").starts_with("connection: ")) << j.error.value_or("");
  EXPECT_TRUE(fs::exists(local_ + "/f.bin.trpart")) << "a failed download keeps its partial file";
}

TEST_F(TransferFixture, PauseKeepsPartsAndResumeSkipsStoredChunks) {
  const std::string data = random_bytes(40 * 65536, 13);
  write_file(local_ + "/p.bin", data);
  // The order matters: the download fetches p.bin from the root, which is there only because the
  // upload ran, was resumed and completed first.
  for (auto dir : {TransferDirection::Upload, TransferDirection::Download}) {
    SCOPED_TRACE(direction_name(dir));
    auto token = std::make_shared<CancelToken>();
    auto pause_at_8 = [&](const TransferJob& j) {
      // Once eight chunks are done each later report asks again, so asking for a pause more than
      // once has to be harmless. Chunks already under way may still finish, and the checks allow
      // for more than eight.
      if (j.done_chunks >= 8) token->request_pause();
    };
    TransferOpts o = small_chunks(2);
    // Starts the same transfer with the same options each time; only the token and the callback
    // change, so the second run can take over what the first one stored.
    auto run = [&](std::shared_ptr<CancelToken> t, ProgressCallback cb) {
      return dir == TransferDirection::Upload ? up(local_ + "/p.bin", "p.bin", o, t, cb)
                                              : down("p.bin", local_ + "/down.bin", o, t, cb);
    };
    auto first = record(run(token, pause_at_8));
    EXPECT_EQ(first.status, JobStatus::Paused);
    EXPECT_EQ(first.bps, 0);
    // Makes sure the pause came before the end; with all 40 chunks done, the resume below would
    // have nothing left to show.
    EXPECT_LT(first.done_chunks, 40u);
    // The partial file lives on the receiving side, so under the root for an upload and beside the
    // local destination for a download.
    const std::string part = dir == TransferDirection::Upload ? root_ + "/p.bin.trpart" : local_ + "/down.bin.trpart";
    EXPECT_TRUE(fs::exists(part));

    // A new token is needed, as the first one still carries the request to pause and would stop
    // this run too.
    auto second = record(run(std::make_shared<CancelToken>(), nullptr));
    EXPECT_EQ(second.status, JobStatus::Done) << second.error.value_or("");
    EXPECT_GE(second.skipped_bytes, 8u * 65536) << "chunks stored before the pause do not travel again";
    // Each byte is counted once, as skipped or as sent. The sum is 40 * 65536 = 2621440; a chunk
    // that travelled although it was stored would push it over.
    EXPECT_EQ(second.skipped_bytes + second.wire_bytes, data.size());
    EXPECT_EQ(read_file(dir == TransferDirection::Upload ? root_ + "/p.bin" : local_ + "/down.bin"), data);
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(TransferFixture, CancelRemovesPartialFiles) {
  const std::string data = random_bytes(40 * 65536, 14);
  write_file(local_ + "/c.bin", data);
  // The file is placed on both sides, so neither direction depends on the other having finished.
  write_file(root_ + "/c.bin", data);
  for (auto dir : {TransferDirection::Upload, TransferDirection::Download}) {
    SCOPED_TRACE(direction_name(dir));
    auto token = std::make_shared<CancelToken>();
    auto cancel_at_5 = [&](const TransferJob& j) {
      if (j.done_chunks >= 5) token->cancel();
    };
    auto r = record(dir == TransferDirection::Upload
                        ? up(local_ + "/c.bin", "up.bin", small_chunks(), token, cancel_at_5)
                        : down("c.bin", local_ + "/down.bin", small_chunks(), token, cancel_at_5));
    EXPECT_EQ(r.status, JobStatus::Cancelled);
    EXPECT_EQ(r.bps, 0);
    // The server drops its part when the abort arrives.
    for (int i = 0; i < 100 && fs::exists(root_ + "/up.bin.trpart"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(root_ + "/up.bin.trpart"));
    EXPECT_FALSE(fs::exists(root_ + "/up.bin.trpart.log"));
    EXPECT_FALSE(fs::exists(local_ + "/down.bin.trpart"));
    EXPECT_FALSE(fs::exists(local_ + "/down.bin.trpart.log"));
    EXPECT_FALSE(fs::exists(local_ + "/down.bin"));
    // The cancel broke the job's streams: none of them waits in the pool.
    while (auto idle = client_->take_idle())
      EXPECT_TRUE(file_connection_exchange(*idle, Roots{}).ok()) << "every pooled connection works";
  }
}

// Counts connections opened over the life of the fixture's wire control. The numbers hold only
// because the jobs run one after another, each returning its connections before the next begins.
TEST_F(TransferFixture, JobsReuseIdleConnectionsAndReplaceOnesThatDiedIdle) {
  write_file(local_ + "/s.txt", "small");
  write_file(local_ + "/m.bin", random_bytes(8 * 65536, 21));
  // Small files one after another, each way: one connection serves them all.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(record(up(local_ + "/s.txt", "s" + std::to_string(i), small_chunks(1))).status, JobStatus::Done);
    EXPECT_EQ(record(down("s" + std::to_string(i), local_ + "/d" + std::to_string(i), small_chunks(1))).status,
              JobStatus::Done);
  }
  EXPECT_EQ(ctl_->connects.load(), 1);
  // Lanes borrow what the pool holds and give it back.
  EXPECT_EQ(record(up(local_ + "/m.bin", "m.bin", small_chunks(4))).status, JobStatus::Done);
  const int after_lanes = ctl_->connects.load();
  // One connection existed from the small files, so a job of four lanes may bring the total to
  // five at most.
  EXPECT_LE(after_lanes, 5);
  EXPECT_EQ(record(down("m.bin", local_ + "/m-copy.bin", small_chunks(4))).status, JobStatus::Done);
  // The download may run more lanes at once than the upload had (how many
  // overlap depends on timing); beyond the idle ones it opens only those, so
  // no more connections exist than the widest job needs.
  EXPECT_LE(ctl_->connects.load(), std::max(after_lanes, 5)) << "the lanes found their connections idle";

  // Every idle connection dies (this stream cannot tell while idle): each
  // job still succeeds, on new connections, and counts no reconnect.
  struct Case {
    const char* what;
    // A function and not a result, so that the job starts inside the loop, after the connections
    // have been cut.
    std::function<ClientResult<TransferJob>()> run;
  };
  // The order matters: the second case fetches t.txt, which the first one uploaded, and the fourth
  // fetches m2.bin from the third.
  const Case cases[] = {
      {"small upload", [&] { return up(local_ + "/s.txt", "t.txt", small_chunks(1)); }},
      {"small download", [&] { return down("t.txt", local_ + "/t.txt", small_chunks(1)); }},
      {"upload with lanes", [&] { return up(local_ + "/m.bin", "m2.bin", small_chunks(4)); }},
      {"download with lanes", [&] { return down("m2.bin", local_ + "/m2.bin", small_chunks(4)); }},
  };
  for (const auto& c : cases) {
    // The pool must hold something to cut, otherwise the job would open a new connection anyway
    // and the case would prove nothing.
    ASSERT_TRUE(client_->has_idle()) << c.what;
    ctl_->cut_all();
    const int before = ctl_->connects.load();
    auto r = record(c.run());
    EXPECT_EQ(r.status, JobStatus::Done) << c.what << ": " << r.error.value_or("");
    // A connection that died while idle is no interruption of the transfer, so it must not show up
    // in the count. The next check shows that a new one really was opened.
    EXPECT_EQ(r.reconnects, 0u) << c.what;
    EXPECT_GT(ctl_->connects.load(), before) << c.what;
  }
  EXPECT_EQ(read_file(local_ + "/t.txt"), "small");
  EXPECT_EQ(read_file(local_ + "/m2.bin"), read_file(local_ + "/m.bin"));
}

TEST_F(TransferFixture, UnchangedAndSlightlyChangedUploadsSendOnlyWhatChanged) {
  // Chunks of 1 MiB and content-defined chunks of about 1 MiB: a file of 12 MiB.
  const std::string data = random_bytes(12 << 20, 15);
  write_file(local_ + "/v1.bin", data);
  TransferOpts o;
  o.chunk_size = 1 << 20;
  auto first = record(up(local_ + "/v1.bin", "doc.bin", o));
  ASSERT_EQ(first.status, JobStatus::Done);

  // The server already holds these exact contents, so the job finishes without payload. With
  // nothing sent there is no rate to report, hence a speed of 0 and no remaining time.
  auto same = record(up(local_ + "/v1.bin", "doc.bin", o));
  EXPECT_EQ(same.status, JobStatus::Done);
  EXPECT_EQ(same.skipped_bytes, data.size());
  EXPECT_EQ(same.wire_bytes, 0u);
  EXPECT_EQ(same.avg_bps, 0);
  EXPECT_FALSE(same.eta_secs);
  EXPECT_EQ(same.cdc_reused_bytes, data.size());

  // 100 bytes inserted in the middle shift every fixed chunk after them; only
  // the content-defined offer lets the server find them again.
  std::string changed = data.substr(0, 6 << 20) + random_bytes(100, 16) + data.substr(6 << 20);
  write_file(local_ + "/v2.bin", changed);
  // The counter adds up over all jobs, so the bytes of this upload are the difference between two
  // readings.
  const std::uint64_t before = ctl_->written;
  auto second = record(up(local_ + "/v2.bin", "doc.bin", o));
  const std::uint64_t sent = ctl_->written - before;
  EXPECT_EQ(second.status, JobStatus::Done) << second.error.value_or("");
  EXPECT_EQ(read_file(root_ + "/doc.bin"), changed);
  // The new size is 12583012 bytes, half of it 6291506. The six unshifted chunks before the
  // insertion hold 6291456, just less, so the limit is passed only if data after the insertion is
  // found again as well.
  EXPECT_GT(second.cdc_reused_bytes, changed.size() / 2);
  // A quarter is 3145753 bytes, about 3 MiB: room for the chunks around the insertion and the
  // messages themselves, but far less than the 6 MiB that was shifted.
  EXPECT_LT(sent, changed.size() / 4) << "bytes on the wire: " << sent;
  EXPECT_EQ(second.wire_bytes + second.skipped_bytes, changed.size());

  // The original data goes back over the changed file with the offer turned off. Everything after
  // the middle is now 100 bytes away from where the server has it.
  o.cdc = false;
  write_file(local_ + "/v3.bin", data);
  const std::uint64_t before3 = ctl_->written;
  auto third = record(up(local_ + "/v3.bin", "doc.bin", o));
  EXPECT_EQ(third.status, JobStatus::Done);
  EXPECT_EQ(third.cdc_reused_bytes, 0u);
  // The six chunks after the middle, 6291456 bytes, match nothing at their fixed places. A third
  // of the file is 4194304, so the limit sits well below that and above what a reused half would
  // cost.
  EXPECT_GT(ctl_->written - before3, data.size() / 3) << "without the offer, shifted chunks travel again";
}

TEST_F(TransferFixture, CorruptedChunksAreSentAgainUpToMaxRetries) {
  const std::string data = random_bytes(6 * 65536, 17);
  write_file(local_ + "/h.bin", data);
  write_file(root_ + "/h.bin", data);
  // A file of one chunk sends it together with the commit: the same rules.
  const std::string one = data.substr(0, 1000);
  write_file(local_ + "/one.bin", one);
  struct Case {
    const char* what;
    TransferDirection dir;
    std::uint32_t max_retries;
    // How many payloads in a row are spoiled on their way, counted from the first one.
    int corrupt;
    bool ok;
    bool one_chunk = false;
  };
  // One bad payload costs one retry. With 2 spoiled and 5 allowed, the third attempt gets through
  // and the record shows 2 retries. With 2 spoiled and 1 allowed, the first attempt and its retry
  // both fail and the job ends at 1. With 0 allowed, the first bad payload is final.
  const Case cases[] = {
      {"upload retried", TransferDirection::Upload, 5, 2, true},
      {"download retried", TransferDirection::Download, 5, 2, true},
      {"upload with maxRetries 0 fails at once", TransferDirection::Upload, 0, 1, false},
      {"download with maxRetries 0 fails at once", TransferDirection::Download, 0, 1, false},
      {"one-chunk upload retried", TransferDirection::Upload, 5, 2, true, true},
      {"one-chunk upload with maxRetries 0 fails at once", TransferDirection::Upload, 0, 1, false, true},
      {"one-chunk upload out of retries", TransferDirection::Upload, 1, 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // On a single lane chunks go in order, so the spoiled payloads fall on chunk 0 and the error
    // text can be expected to name it.
    TransferOpts o = small_chunks(1);
    o.max_retries = c.max_retries;
    o.delta = false;
    const std::string dest = std::string("dest-") + std::to_string(&c - cases);
    (c.dir == TransferDirection::Upload ? ctl_->corrupt_sent_payloads : ctl_->corrupt_received_payloads) = c.corrupt;
    auto r = record(c.dir == TransferDirection::Upload ? up(local_ + (c.one_chunk ? "/one.bin" : "/h.bin"), dest, o)
                                                       : down("h.bin", local_ + "/" + dest, o));
    // Both counters are cleared after the job, so anything a case did not use up cannot spoil
    // payloads of the next one.
    ctl_->corrupt_sent_payloads = 0;
    ctl_->corrupt_received_payloads = 0;
    if (c.ok) {
      EXPECT_EQ(r.status, JobStatus::Done) << r.error.value_or("");
      EXPECT_EQ(r.retries, static_cast<std::uint64_t>(c.corrupt));
      EXPECT_EQ(read_file(c.dir == TransferDirection::Upload ? root_ + "/" + dest : local_ + "/" + dest),
                c.one_chunk ? one : data);
    } else {
      EXPECT_EQ(r.status, JobStatus::Failed);
      // A failed job has used all its retries and no more, so the count equals the limit, also
      // when that is 0.
      EXPECT_EQ(r.retries, c.max_retries);
      EXPECT_NE(r.error.value_or("").find("chunk 0"), std::string::npos) << r.error.value_or("");
      EXPECT_NE(r.error.value_or("").find("hash"), std::string::npos) << r.error.value_or("");
    }
  }
}

TEST_F(TransferFixture, AChunkBadOnTheRemoteDiskIsSentAgainDespiteTheOldHaveList) {
  const std::string data = random_bytes(4 * 65536, 18);
  write_file(local_ + "/r.bin", data);
  // The time is fixed because the hand-made upload below announces the same value; size, time and
  // chunk size must all agree for the later job to continue that upload.
  set_mtime_ms(local_ + "/r.bin", 1'700'000'000'000);
  for (std::uint32_t max_retries : {5u, 0u}) {
    SCOPED_TRACE(max_retries);
    // An earlier, interrupted upload left chunk 0 logged on the server, and
    // the stored bytes rotted since.
    fs::remove(root_ + "/r.bin");
    // Speaks the protocol directly over one connection, so the upload can be left unfinished at an
    // exact point: begin, one chunk with its hash, flush, and no commit.
    auto raw = connect();
    auto ready = std::get<PutReady>(raw->must(
        PutBegin{PutSpec{"r1", "r.bin", data.size(), 1'700'000'000'000, 65536, ConflictPolicy::Overwrite, false}}));
    auto chunk0 = tr::base::as_bytes(data).subspan(0, 65536);
    ASSERT_TRUE(std::holds_alternative<ChunkAck>(
        raw->must(PutChunk{ready.upload_id, 0, tr::base::blake3_hex(chunk0)}, chunk0)));
    // The flush is answered before the connection is dropped, so the chunk and its log entry are
    // in place when the file is altered below.
    ASSERT_TRUE(std::holds_alternative<Ok>(raw->must(PutFlush{ready.upload_id})));
    raw.reset();
    {
      // Opened for reading as well as writing, because opening for output alone would empty the
      // file.
      std::fstream f(root_ + "/r.bin.trpart", std::ios::in | std::ios::out | std::ios::binary);
      // Byte 100 lies in chunk 0, which covers bytes 0 to 65535 and is the one chunk logged as
      // stored. Its recorded hash stays as it was.
      f.seekp(100);
      f.put('\x01');
    }
    TransferOpts o = small_chunks();
    o.verify = VerifyMode::Full;
    o.max_retries = max_retries;
    auto r = record(up(local_ + "/r.bin", "r.bin", o));
    if (max_retries > 0) {
      EXPECT_EQ(r.status, JobStatus::Done) << r.error.value_or("");
      // Chunk 0 is first passed over because the server listed it, then found bad by the full
      // verification and sent once more: one retry.
      EXPECT_EQ(r.retries, 1u);
      EXPECT_EQ(read_file(root_ + "/r.bin"), data);
    } else {
      EXPECT_EQ(r.status, JobStatus::Failed);
      // With no retries allowed the same finding ends the job, and the text gives the number of
      // bad chunks instead of leaving a damaged file in place.
      EXPECT_EQ(r.error, "1 chunks failed verification on the remote disk");
    }
  }
}

// A download is of one file: a source changed after the first chunks fails
// it, also when size and time stay as they were (what "cp -p", "rsync -t" or
// unpacking an archive leave behind).
TEST_F(TransferFixture, ADownloadWhoseSourceChangesFailsAndKeepsItsPart) {
  // One time is used for the source before and after the change, so that in the last two cases
  // neither size nor time gives the change away.
  constexpr std::int64_t kTime = 1'600'000'000'000;
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten with another time",
       [](const std::string& p) {
         write_file(p, random_bytes(20 * 65536, 20));
         set_mtime_ms(p, kTime + 5000);
       }},
      {"replaced by another file of the same size and time",
       [](const std::string& p) {
         // The replacement is written and given its time under another name and then renamed, so
         // m.bin goes from the old file to the new in one step and no half-written state can be
         // read.
         write_file(p + ".new", random_bytes(20 * 65536, 21));
         set_mtime_ms(p + ".new", kTime);
         fs::rename(p + ".new", p);
       }},
      {"rewritten in place, its time put back",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Offset 19 * 65536 is the start of the last of 20 chunks. Only bytes the job has yet to
         // fetch are altered, and writing exactly one chunk leaves the size unchanged.
         f.seekp(19 * 65536);
         f << random_bytes(65536, 22);
         // Closing writes out what is buffered, which sets a new time; putting the old time back
         // before this would be undone.
         f.close();
         set_mtime_ms(p, kTime);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = root_ + "/m.bin", dest = local_ + "/m.bin";
    // Each failed case keeps its partial file on purpose, so it has to be cleared here or the next
    // case would resume from it instead of starting afresh.
    fs::remove(dest + ".trpart");
    fs::remove(dest + ".trpart.log");
    write_file(source, random_bytes(20 * 65536, 19));
    set_mtime_ms(source, kTime);
    std::atomic<bool> changed{false};
    auto r = record(down("m.bin", dest, small_chunks(1), nullptr, [&](const TransferJob& j) {
      // The change comes after three chunks on one lane, so the partial file already holds old
      // data. The exchange keeps the following reports from changing the source again.
      if (j.done_chunks >= 3 && !changed.exchange(true)) c.change(source);
    }));
    EXPECT_TRUE(changed.load());
    EXPECT_EQ(r.status, JobStatus::Failed);
    EXPECT_EQ(r.error, "the remote file changed during the download; start it again");
    EXPECT_TRUE(fs::exists(dest + ".trpart"));
    // A file mixed from two versions must not appear under the destination's name, even though the
    // partial is kept.
    EXPECT_FALSE(fs::exists(dest));
  }
}

// A resumed download reads back what its partial file holds: a log whose
// hashes are right over bytes that are not never ends "done" with them.
TEST_F(TransferFixture, AResumeChecksThePartialItTakesOver) {
  // Six full chunks and one of 100 bytes, so the log below gets seven entries and the last one
  // covers a short piece.
  const std::string data = random_bytes(6 * 65536 + 100, 23);
  write_file(root_ + "/s.bin", data);
  set_mtime_ms(root_ + "/s.bin", 1'600'000'000'000);
  struct Case {
    std::string name;
    // Called inside the loop; each variant disagrees with the log in a different way, while the
    // log itself is the same for all.
    std::function<std::string()> partial;  // the partial file's bytes
  };
  const std::vector<Case> cases = {
      {"zeros", [&] { return std::string(data.size(), '\0'); }},
      {"one flipped byte",
       [&] {
         std::string d = data;
         // Position 131079 is the eighth byte of chunk 2. An exclusive or with a value that is not
         // zero changes the byte whatever it was, so exactly one chunk is bad.
         d[2 * 65536 + 7] ^= 0x20;
         return d;
       }},
      {"cut short", [&] { return data.substr(0, 3 * 65536 + 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = local_ + "/s.bin";
    // The finished file of the previous case has to go, so that each resume starts with a free
    // destination.
    fs::remove(dest);
    // The first line ties the partial file to its source by size, chunk size and time. They match
    // the remote file exactly, so the log gives no reason to discard the partial.
    std::string log = "trpart1 " + std::to_string(data.size()) + " 65536 1600000000000\n";
    for (std::uint32_t i = 0; i * 65536 < data.size(); ++i) {
      // substr stops at the end of the data, so the last piece, starting at 393216, has 100 bytes
      // and its hash covers only those.
      std::string_view piece = std::string_view(data).substr(i * 65536, 65536);
      log += std::to_string(i) + " " + tr::base::blake3_hex(tr::base::as_bytes(piece)) + "\n";
    }
    write_file(dest + ".trpart", c.partial());
    write_file(dest + ".trpart.log", log);
    auto r = record(down("s.bin", dest, small_chunks(2)));
    EXPECT_EQ(r.status, JobStatus::Done) << r.error.value_or("");
    EXPECT_EQ(read_file(dest), data);
    EXPECT_EQ(r.root_hash, root_hash_for(data, 65536));
  }
}

TEST_F(TransferFixture, QueueRunsRealJobsAndReportsEveryList) {
  const std::string data = random_bytes(5 * 65536 + 3, 21);
  write_file(local_ + "/q.bin", data);
  // Guards the lists, which the queue's callback fills while the test's own thread is running.
  std::mutex mu;
  std::vector<std::vector<TransferJob>> lists;
  auto queue = TransferQueue::make(
      client_job_runner(client_),
      [&](const std::vector<TransferJob>& l) {
        std::lock_guard lk(mu);
        lists.push_back(l);
      },
      2, nullptr, 0ms);
  ASSERT_TRUE(queue->start().ok());
  auto a = queue->enqueue(TransferDirection::Upload, local_ + "/q.bin", "r1", "q.bin", small_chunks());
  // The remote file does not exist, so this job must fail while the other completes; one failure
  // must not hold up or spoil the rest of the queue.
  auto b =
      queue->enqueue(TransferDirection::Download, local_ + "/missing-copy.bin", "r1", "absent.bin", small_chunks());
  for (int i = 0; i < 500; ++i) {
    auto s = queue->queue_snapshot();
    // Ends the wait once both jobs are past Running. After 500 * 10 ms = 5 s it goes on
    // regardless, and the status checks report what is missing.
    if (s[0].status > JobStatus::Running && s[1].status > JobStatus::Running) break;
    std::this_thread::sleep_for(10ms);
  }
  auto s = queue->queue_snapshot();
  // The snapshot keeps the order of enqueueing, even though the two jobs may finish in either
  // order.
  EXPECT_EQ(s[0].id, a);
  EXPECT_EQ(s[0].status, JobStatus::Done);
  EXPECT_EQ(s[1].id, b);
  EXPECT_EQ(s[1].status, JobStatus::Failed);
  EXPECT_EQ(s[1].error, "absent.bin not found");
  EXPECT_EQ(read_file(root_ + "/q.bin"), data);
  queue->stop();
  EXPECT_TRUE(queue->wait_stopped(5s));
  std::lock_guard lk(mu);
  // Two jobs that are each added and later end give at least four changes, and with no delay set
  // between reports each is expected to be sent.
  ASSERT_GE(lists.size(), 4u);
  EXPECT_EQ(lists.front().size(), 1u) << "the first list holds the first job alone";
  // A list is taken when it is sent: the queue's thread may have started the
  // job between the enqueue and that moment.
  EXPECT_EQ(lists.front()[0].id, a);
  // The order of JobStatus is used again: the first job may be waiting or already running in this
  // list, but it cannot have ended.
  EXPECT_LE(lists.front()[0].status, JobStatus::Running);
}

TEST_F(TransferFixture, CancellingAPausedJobRemovesItsPartialFile) {
  // 64 chunks on one lane keep each job going long enough for the pause to land in the middle of
  // it.
  write_file(root_ + "/slow.bin", random_bytes(64 * 65536, 22));
  write_file(local_ + "/up.bin", random_bytes(64 * 65536, 23));
  struct Case {
    const char* what;
    TransferDirection direction;
    std::string local, path;
    // Holds the final path on the receiving side. The working files' endings are added where it is
    // used, and without them it serves to check that nothing was committed.
    std::string partial;  // where the paused run keeps its partial file
  };
  const Case cases[] = {
      {"download: the local partial file", TransferDirection::Download, local_ + "/slow.bin", "slow.bin",
       local_ + "/slow.bin"},
      {"upload: the peer's partial file, through an abort", TransferDirection::Upload, local_ + "/up.bin", "in/up.bin",
       root_ + "/in/up.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto jobs = client_jobs(client_);
    auto queue = TransferQueue::make(jobs.runner, nullptr, 1, jobs.discard);
    ASSERT_TRUE(queue->start().ok());
    auto id = queue->enqueue(c.direction, c.local, "r1", c.path, small_chunks(1));
    auto status = [&] { return queue->queue_snapshot()[0].status; };
    // Waits for two finished chunks before pausing, so that a partial file with contents exists.
    // The short steps of 2 ms keep the delay small, as a long one might let the job finish.
    for (int i = 0; i < 500 && queue->queue_snapshot()[0].done_chunks < 2; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(queue->queue_pause(id));
    for (int i = 0; i < 500 && status() != JobStatus::Paused; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(status(), JobStatus::Paused);
    EXPECT_TRUE(fs::exists(c.partial + ".trpart"));
    EXPECT_TRUE(queue->queue_cancel(id));
    // Checked without waiting: the state changes within the call itself, while removing the peer's
    // file may take longer.
    EXPECT_EQ(status(), JobStatus::Cancelled);
    // The peer's partial file goes with the abort, which runs beside the cancel.
    for (int i = 0; i < 500 && fs::exists(c.partial + ".trpart"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(c.partial + ".trpart"));
    EXPECT_FALSE(fs::exists(c.partial + ".trpart.log"));
    EXPECT_FALSE(fs::exists(c.partial)) << "nothing was committed";
    // Resumed at once, the job starts over and completes.
    EXPECT_TRUE(queue->queue_resume(id));
    // Allows up to 1000 * 10 ms = 10 s, longer than the waits above, because the job has to send
    // the whole file again from the start.
    for (int i = 0; i < 1000 && status() != JobStatus::Done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status(), JobStatus::Done) << queue->queue_snapshot()[0].error.value_or("");
    // An upload is compared with its local source, a download with the file under the root;
    // c.partial is the destination in both cases.
    EXPECT_EQ(read_file(c.partial),
              read_file(c.direction == TransferDirection::Upload ? c.local : root_ + "/slow.bin"));
    // The queue is stopped and waited for in each pass, so its thread is done before the next case
    // makes a new queue on the same client.
    queue->stop();
    EXPECT_TRUE(queue->wait_stopped(5s));
  }
}

}  // namespace
}  // namespace tr::files
