#include "tr/filecmds/transfer_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <random>
#include <thread>

#include "tr/files/messages.hpp"
#include "tr/files/queue.hpp"
#include "tr/files/transfer.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "page_calls.hpp"
#include "tr/testsupport/test_files.hpp"

namespace tr::filecmds {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// A queue of a peer reached over a session names that session in its
// events, so that a page can tell which session's files they are.
TEST(TransferQueueEvents, NameTheSessionOfTheirPeer) {
  // Fails each connection, so the job can never move any data; the queue still has to announce it,
  // and that event is all the test needs.
  class Unreachable final : public files::StreamConnector {
   public:
    files::StreamResult connect() override {
      return base::Err{files::FileIoError{files::IoKind::Other, "unreachable"}};
    }
  };
  struct Case {
    const char* session;
    Json want;
  };
  // An empty session has to arrive as null, not as an empty text, while s-7 arrives unchanged.
  for (const Case& c : {Case{"", Json(nullptr)}, Case{"s-7", Json("s-7")}}) {
    SCOPED_TRACE(c.session);
    auto events = std::make_shared<ipc::RecordingEventSink>();
    auto queues = make_transfer_peer_queues();
    auto started =
        queues->start("peer-4", c.session, files::FileClient::make(std::make_shared<Unreachable>(), ""), 1, events);
    ASSERT_TRUE(started) << started.error();
    (*started)->enqueue(files::TransferDirection::Upload, "/nonexistent/a", "r", "a", files::TransferOpts{});
    std::optional<Json> seen;
    for (int i = 0; i < 500 && !seen; ++i) {
      for (const auto& e : events->events())
        if (e.name == "files://queue") seen = Json::parse(e.payload);
      if (!seen) std::this_thread::sleep_for(10ms);
    }
    // Stopped before the assertions, since a failed ASSERT_TRUE returns at once and would skip the
    // stop.
    queues->stop(**started);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["peer"], "peer-4");
    EXPECT_EQ((*seen)["sessionId"], c.want);
    EXPECT_EQ((*seen)["jobs"][0]["direction"], "upload");
  }
}

// Options come as an object, where absent keys keep their defaults, or as an array by position,
// where a short one leaves the rest at their defaults. A key that is present with null is an
// error, unlike an absent one.
TEST(TransferOptsReader, ObjectsArraysAndErrors) {
  files::TransferOpts defaults;
  files::TransferOpts small = defaults;
  small.chunk_size = 1024;
  files::TransferOpts pair = defaults;
  pair.chunk_size = 1'048'576;
  pair.lanes = 2;
  files::TransferOpts renamed = defaults;
  renamed.conflict = files::ConflictPolicy::Rename;
  // The values stand in the order of the fields, the same order the array form uses; there are
  // eight, so the case with nine elements is refused.
  files::TransferOpts all{65536, 8, files::ConflictPolicy::NewerOnly, false, files::VerifyMode::Full, 0, 5, false};
  struct Case {
    const char* what;
    const char* json;
    std::optional<files::TransferOpts> want;  // none with `error` empty: no options
    std::string error;
  };
  // The chunk size 4294967296 is 2 to the power of 32, the first value that no longer fits in 32
  // bits.
  const Case cases[] = {
      {"null means none", "null", std::nullopt, ""},
      {"an empty object takes every default", "{}", defaults, ""},
      {"one key, the rest defaults, unknown keys ignored", R"({"chunkSize":1024,"colour":"red"})", small, ""},
      {"an array by position", "[1048576, 2]", pair, ""},
      {"an object naming the variant", R"({"conflict":{"rename":null}})", renamed, ""},
      {"every field", R"([65536,8,"newerOnly",false,"full",0,5,false])", all, ""},
      {"nine elements", "[1,2,\"skip\",true,\"full\",1,1,true,0]", std::nullopt,
       "invalid length 9, expected fewer elements in array"},
      {"a capitalised conflict", R"({"conflict":"Overwrite"})", std::nullopt,
       "unknown variant `Overwrite`, expected one of `overwrite`, `skip`, `rename`, `newerOnly`"},
      {"a text", R"("fast")", std::nullopt, "invalid type: string \"fast\", expected struct TransferOpts"},
      {"a negative lane count", R"({"lanes":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"a chunk size past 32 bits", R"({"chunkSize":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {"a float", R"({"maxRetries":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {"a number for a flag", R"({"cdc":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"a null field", R"({"lanes":null})", std::nullopt, "invalid type: null, expected u64"},
      {"a verify mode with a value", R"({"verify":{"full":1}})", std::nullopt,
       "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& c : cases) {
    auto r = read_transfer_opts(Json::parse(c.json));
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok()) << c.what;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), c.error) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.what;
  }
  // Each fallback is the opposite of the expected direction, so a failed read cannot pass as a
  // good one.
  EXPECT_EQ(read_transfer_direction(Json("download")).value_or(files::TransferDirection::Upload),
            files::TransferDirection::Download);
  EXPECT_EQ(read_transfer_direction(Json::parse(R"({"upload":null})")).value_or(files::TransferDirection::Download),
            files::TransferDirection::Upload);
  auto bad = read_transfer_direction(Json("sideways"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `sideways`, expected one of `upload`, `download`");
}

// Slashes are cut from both ends of both parts and kept inside them, and a joining slash is put in
// only when both parts have something left. So "//x//" and "y/z" give "x/y/z", while "/" and "/"
// give an empty path.
TEST(JoinRemotePath, TrimsAndJoins) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  for (auto c : {Case{"/a/", "/b/", "a/b"}, Case{"", "b/", "b"}, Case{"a", "", "a"}, Case{"", "", ""},
                 Case{"//x//", "y/z", "x/y/z"}, Case{"/", "/", ""}})
    EXPECT_EQ(join_remote_path(c.a, c.b), c.want) << c.a << " + " << c.b;
}

using testsupport::read_file;
using testsupport::write_file;

// The same seed gives the same bytes on each call, as the standard fixes the output of this
// generator. The cast keeps the low 8 bits of each 64-bit number.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// The real local file service, a peer connected to it by loopback and the
// transfer queues, all driven through the dispatcher as the page drives them.
class TransferCommandsTest : public ::testing::Test, protected test::PageCalls {
 protected:
  ipc::Dispatcher& page_dispatcher() override { return dispatcher_; }
  void SetUp() override {
    char tmpl[] = "/tmp/tr-transfercmds-test-XXXXXX";
    base_ = fs::canonical(mkdtemp(tmpl));
    data_ = base_ / "data";
    home_ = base_ / "home";
    fs::create_directories(data_);
    fs::create_directories(home_);
    // Remembered for TearDown; the optional stays empty when HOME was not set, which an empty text
    // could not tell apart. HOME is changed before the service is set up, so code that reads it
    // from then on gets the temporary folder.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    env_.state = slot_;
    setup_file_service(*slot_, data_, events_, make_transfer_peer_queues());
    ASSERT_NE(slot_->get(), nullptr);
    dispatcher_.set_owner(ipc::Owner::Files, make_files_commands(env_));
    fs::create_directories(base_ / "share");
    auto roots = ok("files_add_root", {{"dir", (base_ / "share").string()}, {"writable", true}});
    root_ = roots.back()["id"].get<std::string>();
    peer_ = ok("peer_connect", {{"address", "loopback"}, {"token", ""}})["peer"].get<std::string>();
  }
  void TearDown() override {
    // The slot is empty when SetUp failed early. The answer is ignored, because call, unlike ok,
    // does not fail the test when the command does.
    if (slot_->get()) (void)call("peer_disconnect", {{"peer", peer_}});
    // The pause comes before HOME is put back and the folders go, as jobs may still be using both.
    std::this_thread::sleep_for(150ms);  // queue thread and cancelled jobs wind down
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    slot_->set(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Reaches past the commands to the queue itself. The map is read under the state's lock; the
  // returned pointer shares ownership, so the queue stays alive after the lock is released. A peer
  // that is not in the map makes at() throw.
  std::shared_ptr<files::TransferQueue> queue() {
    auto s = slot_->get();
    std::lock_guard lk(s->mu);
    return s->queues.at(peer_);
  }
  // Asks with a command, as the page does; a job that was cleared or never queued is "absent".
  std::string status_of(const std::string& job) {
    for (const auto& j : ok("fs_queue_state", {{"peer", peer_}}))
      if (j["id"] == job) return j["status"].get<std::string>();
    return "absent";
  }
  // Tries 1000 times with 10 ms between, so at least 10 seconds pass before it gives up. It sees
  // just the status at each poll, so wait for one that lasts; a status that passes between two
  // polls is missed. The failure is recorded here, and callers add ASSERT_TRUE to stop the test.
  bool wait_status(const std::string& job, const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      if (status_of(job) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << job << " stayed " << status_of(job) << ", wanted " << want;
    return false;
  }
  // The statuses one job had in the "files://queue" events of this peer, in
  // the order the events were sent, without repeats.
  std::vector<std::string> event_statuses(const std::string& job) {
    std::vector<std::string> out;
    for (const auto& e : events_->events()) {
      if (e.name != "files://queue") continue;
      Json p = Json::parse(e.payload);
      EXPECT_EQ(p.begin().key(), "peer");
      if (p["peer"] != peer_) continue;
      EXPECT_TRUE(p["sessionId"].is_null()) << "a loopback peer belongs to no session";
      for (const auto& j : p["jobs"]) {
        if (j["id"] != job) continue;
        std::string s = j["status"].get<std::string>();
        // Only neighbours are merged: queued, queued, running, queued becomes queued, running,
        // queued, so a return to an earlier status is still seen.
        if (out.empty() || out.back() != s) out.push_back(s);
      }
    }
    return out;
  }

  fs::path base_, data_, home_;
  std::optional<std::string> old_home_;
  std::shared_ptr<FilesStateSlot> slot_ = std::make_shared<FilesStateSlot>();
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  FilesCommandEnv env_;
  ipc::Dispatcher dispatcher_{ipc::Services{}};
  std::string root_, peer_;
};

TEST_F(TransferCommandsTest, LookupAndArgumentErrors) {
  struct Case {
    const char* what;
    const char* command;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"fs_queue, unknown peer", "fs_queue",
       Json{{"peer", "peer-99"}, {"direction", "upload"}, {"local", "/x"}, {"root", "r"}, {"path", "x"}},
       "unknown peer peer-99"},
      {"fs_queue, bad direction", "fs_queue",
       Json{{"peer", "peer-1"}, {"direction", "sideways"}, {"local", "/x"}, {"root", "r"}, {"path", "x"}},
       "invalid args `direction` for command `fs_queue`: unknown variant `sideways`, expected one of `upload`, "
       "`download`"},
      {"fs_queue, bad options", "fs_queue",
       Json{{"peer", "peer-1"},
            {"direction", "upload"},
            {"local", "/x"},
            {"root", "r"},
            {"path", "x"},
            {"opts", Json::array({1, 2, "skip", true, "full", 1, 1, true, 0})}},
       "invalid args `opts` for command `fs_queue`: invalid length 9, expected fewer elements in array"},
      {"fs_send_paths, unknown peer", "fs_send_paths",
       Json{{"peer", "peer-99"}, {"root", "r"}, {"dest", ""}, {"paths", {"/"}}}, "unknown peer peer-99"},
      {"fs_queue_state, unknown peer", "fs_queue_state", Json{{"peer", "peer-99"}}, "unknown peer peer-99"},
      {"fs_queue_control, the peer before the action", "fs_queue_control",
       Json{{"peer", "peer-99"}, {"job", "job-1"}, {"action", "UP"}}, "unknown peer peer-99"},
      {"fs_queue_control, actions match exactly", "fs_queue_control",
       Json{{"peer", "peer-1"}, {"job", "job-1"}, {"action", "UP"}}, "unknown action UP"},
      {"fs_send_paths, a missing local path", "fs_send_paths",
       Json{{"peer", "peer-1"}, {"root", "r"}, {"dest", ""}, {"paths", {"/nonexistent/x"}}},
       "No such file or directory"},
  };
  // The table names peer-1 as the connected peer; with another name the cases would fail on the
  // peer instead of on the argument they are about.
  ASSERT_EQ(peer_, "peer-1");
  for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.want) << c.what;
  EXPECT_EQ(ok("fs_send_paths", {{"peer", "peer-99"}, {"root", "r"}, {"dest", ""}, {"paths", Json::array()}}),
            Json::array())
      << "an empty list answers at once, even for a peer that is not connected";
  EXPECT_EQ(ok("fs_queue_control", {{"peer", peer_}, {"job", "none"}, {"action", "clear"}}), Json(true));
  EXPECT_EQ(ok("fs_queue_state", {{"peer", peer_}}), Json::array()) << "nothing was queued by the failures";
}

TEST_F(TransferCommandsTest, QueueControlsWithEventsInOrder) {
  // 24 MiB in chunks of 64 KiB over one lane makes 384 chunks, enough work for job-1 to be still
  // running while the other jobs are moved and paused.
  write_file(base_ / "big.bin", random_bytes(24 << 20, 1));
  write_file(base_ / "small1.txt", "one");
  write_file(base_ / "small2.txt", "two");
  // With one active job at a time, job-2 and job-3 stay queued behind job-1, which makes the
  // outcome of the steps below predictable. It has to be set before the first job is queued.
  queue()->queue_set_max_active(1);
  const Json slow = {{"chunkSize", 65536}, {"lanes", 1}};
  auto enqueue = [&](const char* local, const char* path, const Json& opts) {
    Json args = {
        {"peer", peer_}, {"direction", "upload"}, {"local", (base_ / local).string()}, {"root", root_}, {"path", path}};
    if (!opts.is_null()) args["opts"] = opts;
    return ok("fs_queue", args).get<std::string>();
  };
  EXPECT_EQ(enqueue("big.bin", "big.bin", slow), "job-1");
  EXPECT_EQ(enqueue("small1.txt", "in/small1.txt", nullptr), "job-2");
  EXPECT_EQ(enqueue("small2.txt", "in/small2.txt", nullptr), "job-3");
  ASSERT_TRUE(wait_status("job-1", "running"));
  auto control = [&](const char* job, const char* action, std::optional<std::int64_t> delta = std::nullopt) {
    Json args = {{"peer", peer_}, {"job", job}, {"action", action}};
    if (delta) args["delta"] = *delta;
    return ok("fs_queue_control", args);
  };
  EXPECT_EQ(control("job-2", "pause"), Json(true));
  EXPECT_EQ(control("job-3", "up"), Json(true));
  std::vector<std::string> order;
  for (const auto& j : ok("fs_queue_state", {{"peer", peer_}})) order.push_back(j["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"job-1", "job-3", "job-2"}));
  // Pausing the running job frees the only active place, and job-3 takes it because job-2 is
  // paused.
  EXPECT_EQ(control("job-1", "pause"), Json(true));
  ASSERT_TRUE(wait_status("job-1", "paused"));
  ASSERT_TRUE(wait_status("job-3", "done"));
  EXPECT_EQ(status_of("job-2"), "paused") << "a paused job is passed over";
  // Resuming puts the job back to queued and not straight to running, as its list of statuses
  // below shows.
  EXPECT_EQ(control("job-2", "resume"), Json(true));
  ASSERT_TRUE(wait_status("job-2", "done"));
  EXPECT_EQ(control("job-3", "cancel"), Json(false)) << "a finished job keeps its state";
  EXPECT_EQ(control("job-1", "cancel"), Json(true));
  EXPECT_EQ(status_of("job-1"), "cancelled");
  // A change within the interval after the last list goes out a little later;
  // when the whole run above took less than one interval, no list has named
  // job-1 yet.
  auto job1_cancel_sent = [&] {
    const auto seen = event_statuses("job-1");
    return !seen.empty() && seen.back() == "cancelled";
  };
  // The cancelled status must have gone out before the clear, since lists are coalesced and the
  // emptied list would take the place of one still waiting; the check of job-1's last status would
  // then fail.
  for (int i = 0; i < 500 && !job1_cancel_sent(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(control("job-1", "down", 2), Json(true));
  EXPECT_EQ(control("job-1", "clear"), Json(true));
  EXPECT_EQ(ok("fs_queue_state", {{"peer", peer_}}), Json::array());
  EXPECT_EQ(read_file(base_ / "share/in/small1.txt"), "one");
  EXPECT_EQ(read_file(base_ / "share/in/small2.txt"), "two");

  // Lists are coalesced (at most one per short interval, the latest), so a
  // status that lasted less than an interval may be skipped; what arrives is
  // in order, and the latest state always arrives.
  const auto emptied = R"({"peer":"peer-1","jobs":[],"sessionId":null})";
  for (int i = 0; i < 500 && events_->events().back().payload != emptied; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events_->events().back().payload, emptied) << "the clear sends the emptied list";
  struct Case {
    const char* job;
    std::vector<std::string> lived;
  };
  const Case cases[] = {{"job-1", {"queued", "running", "paused", "cancelled"}},
                        {"job-2", {"queued", "paused", "queued", "running", "done"}},
                        {"job-3", {"queued", "running", "done"}}};
  for (const auto& c : cases) {
    const auto seen = event_statuses(c.job);
    ASSERT_FALSE(seen.empty()) << c.job;
    EXPECT_EQ(seen.back(), c.lived.back()) << c.job << ": the final status was sent";
    auto at = c.lived.begin();
    for (const auto& st : seen) {
      // Looks for each seen status only after the place of the one before. For job-2, seen as
      // queued, running, done, it stops at places 0, 3 and 4 and passes; a running after a done
      // would run off the end and fail.
      at = std::find(at, c.lived.end(), st);
      ASSERT_NE(at, c.lived.end()) << c.job << ": " << st << " out of order";
      ++at;
    }
  }
}

TEST_F(TransferCommandsTest, SendPathsQueuesFilesOfFoldersInPathOrder) {
  write_file(base_ / "photos/a.jpg", "A");
  write_file(base_ / "photos/sub/b.jpg", "B");
  write_file(base_ / "photos/z.txt", "Z");
  // On the disk here the backslash is part of one file name; the remote path turns it into a
  // slash, so the file lands in a folder named odd.
  write_file(base_ / "photos/odd\\name.txt", "slash");
  fs::create_directories(base_ / "photos/empty");
  write_file(base_ / "notes.txt", "N");
  fs::create_symlink(base_ / "notes.txt", base_ / "photos/link.txt");

  auto ids = ok("fs_send_paths", {{"peer", peer_},
                                  {"root", root_},
                                  {"dest", "backup/"},
                                  {"paths", {(base_ / "photos").string(), (base_ / "notes.txt").string()}}});
  // Four files come from photos and one is notes.txt; the empty folder and the link add no job.
  ASSERT_EQ(ids.size(), 5u) << ids.dump();
  std::vector<std::string> remote;
  // Finished jobs stay in the list until they are cleared, so this holds all five however fast
  // they run.
  for (const auto& j : ok("fs_queue_state", {{"peer", peer_}})) remote.push_back(j["path"]);
  // The sent folder's own name is kept under the destination. Files are ordered by path within a
  // folder, while the paths given to the call keep their own order, so notes.txt comes last.
  EXPECT_EQ(remote, (std::vector<std::string>{"backup/photos/a.jpg", "backup/photos/odd/name.txt",
                                              "backup/photos/sub/b.jpg", "backup/photos/z.txt", "backup/notes.txt"}));
  for (const auto& id : ids) ASSERT_TRUE(wait_status(id, "done"));
  EXPECT_EQ(read_file(base_ / "share/backup/photos/sub/b.jpg"), "B");
  EXPECT_EQ(read_file(base_ / "share/backup/photos/odd/name.txt"), "slash");
  EXPECT_FALSE(fs::exists(base_ / "share/backup/photos/empty")) << "empty folders are not made";
  EXPECT_FALSE(fs::exists(base_ / "share/backup/photos/link.txt")) << "links inside folders are not followed";

  auto single = ok("fs_send_paths",
                   {{"peer", peer_}, {"root", root_}, {"dest", ""}, {"paths", {(base_ / "notes.txt").string()}}});
  ASSERT_EQ(single.size(), 1u);
  ASSERT_TRUE(wait_status(single[0], "done"));
  EXPECT_EQ(read_file(base_ / "share/notes.txt"), "N");
}

TEST_F(TransferCommandsTest, DownloadsThroughTheQueue) {
  write_file(base_ / "share/docs/report.pdf", random_bytes(300'000, 3));
  auto id = ok("fs_queue", {{"peer", peer_},
                            {"direction", "download"},
                            {"local", (base_ / "got/report.pdf").string()},
                            {"root", root_},
                            {"path", "docs/report.pdf"},
                            {"opts", Json::array({65536, 2})}})
                .get<std::string>();
  ASSERT_TRUE(wait_status(id, "done"));
  EXPECT_EQ(read_file(base_ / "got/report.pdf"), read_file(base_ / "share/docs/report.pdf"));
  auto job = ok("fs_queue_state", {{"peer", peer_}})[0];
  EXPECT_EQ(job["name"], "report.pdf");
  EXPECT_EQ(job["lanes"], 2);
  // 300,000 bytes in chunks of 65,536 is 4 full chunks and a rest of 37,856 bytes, so 5.
  EXPECT_EQ(job["totalChunks"], 5);
  EXPECT_EQ(job["bps"], 0.0);
  EXPECT_TRUE(job["etaSecs"].is_null());
  // Counts the keys of a job, so a field added or dropped has to be matched here.
  EXPECT_EQ(job.size(), 23u);
}

// Replace replaces only what held the destination when the transfer was
// queued (what the page asked about): a save made there while the job waits
// (here paused) is kept and the job ends failed as a conflict, for a fetch,
// a send of a file and a send of a folder's files; with nothing saved,
// Replace replaces.
TEST_F(TransferCommandsTest, ReplaceKeepsASaveMadeAfterItWasQueued) {
  struct Case {
    const char* what;
    const char* command;
    fs::path dest;  // where the file lands
    bool saved;
    std::string_view conflict;
  };
  // The order matters: the send of a single file comes before the folder cases, because they
  // create share/in/folder, which the count of entries in share/in at the end of the loop would
  // then include.
  const Case cases[] = {
      {"a fetch", "fs_queue", base_ / "here/big.bin", true, files::kLocalChangedInTransfer},
      {"a send of a file", "fs_send_paths", base_ / "share/in/big.bin", true, files::kRemoteChangedInTransfer},
      {"a send of a folder", "fs_send_paths", base_ / "share/in/folder/big.bin", true, files::kRemoteChangedInTransfer},
      {"a fetch, nothing saved", "fs_queue", base_ / "here/big.bin", false, ""},
      {"a send of a folder, nothing saved", "fs_send_paths", base_ / "share/in/folder/big.bin", false, ""},
  };
  // 16 MiB in 64 KiB chunks over one lane is 256 chunks, so that the pause below arrives before
  // the transfer is done.
  const std::string sent = random_bytes(16 << 20, 9);
  write_file(base_ / "share/big.bin", sent);
  write_file(base_ / "big.bin", sent);
  write_file(base_ / "folder/big.bin", sent);
  const Json opts = {{"conflict", "overwrite"}, {"chunkSize", 65536}, {"lanes", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written before queueing, so this is the copy that Replace may overwrite. It also resets what
    // the case before left there.
    write_file(c.dest, "last year's copy");
    std::string id;
    if (std::string_view(c.command) == "fs_queue") {
      id = ok("fs_queue", {{"peer", peer_},
                           {"direction", "download"},
                           {"local", c.dest.string()},
                           {"root", root_},
                           {"path", "big.bin"},
                           {"opts", opts}})
               .get<std::string>();
    } else {
      const bool folder = c.dest.parent_path().filename() == "folder";
      const fs::path sent_path = folder ? base_ / "folder" : base_ / "big.bin";
      auto ids =
          ok("fs_send_paths",
             {{"peer", peer_}, {"root", root_}, {"dest", "in"}, {"paths", {sent_path.string()}}, {"opts", opts}});
      ASSERT_EQ(ids.size(), 1u);
      id = ids[0].get<std::string>();
    }
    ASSERT_EQ(ok("fs_queue_control", {{"peer", peer_}, {"job", id}, {"action", "pause"}}), Json(true));
    // The save has to wait until the job really stands still; earlier it could fall into a running
    // transfer.
    ASSERT_TRUE(wait_status(id, "paused"));
    if (c.saved) write_file(c.dest, "saved while it waited");
    ASSERT_EQ(ok("fs_queue_control", {{"peer", peer_}, {"job", id}, {"action", "resume"}}), Json(true));
    if (!c.saved) {
      ASSERT_TRUE(wait_status(id, "done"));
      // Compared with EXPECT_TRUE, not EXPECT_EQ, which would print the random bytes on a
      // mismatch.
      EXPECT_TRUE(read_file(c.dest) == sent);
      continue;
    }
    ASSERT_TRUE(wait_status(id, "failed"));
    for (const auto& j : ok("fs_queue_state", {{"peer", peer_}}))
      if (j["id"] == id) EXPECT_EQ(j["error"], std::string(c.conflict));
    EXPECT_EQ(read_file(c.dest), "saved while it waited");
    EXPECT_EQ(std::distance(fs::directory_iterator(c.dest.parent_path()), fs::directory_iterator()), 1)
        << "no partial left beside it";
  }
}

// A name the lists show but no transfer can carry says why, on both sides.
TEST_F(TransferCommandsTest, ListsSayWhichNamesCannotTravel) {
  write_file(base_ / "share/tab\there.txt", "t");
  write_file(base_ / "share/plain.txt", "p");
  write_file(base_ / "here/ends in a dot.", "d");
  write_file(base_ / "here/plain.txt", "p");
  // Entries without the key give an empty text, so a plain name must have no reason. The map sorts
  // by name, which makes the check independent of the order of the list.
  auto unfit_of = [](const Json& entries) {
    std::map<std::string, std::string> out;
    for (const auto& e : entries) out[e["name"]] = e.value("unfit", "");
    return out;
  };
  EXPECT_EQ(unfit_of(ok("fs_list", {{"peer", peer_}, {"root", root_}, {"path", ""}})["entries"]),
            (std::map<std::string, std::string>{{"plain.txt", ""}, {"tab\there.txt", "the name holds a tab"}}));
  EXPECT_EQ(unfit_of(ok("files_list_local", {{"path", (base_ / "here").string()}})),
            (std::map<std::string, std::string>{{"ends in a dot.", "the name ends in a dot"}, {"plain.txt", ""}}));
}

}  // namespace
}  // namespace tr::filecmds
