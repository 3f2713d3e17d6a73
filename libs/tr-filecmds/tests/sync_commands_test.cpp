/*
 * Drives the folder sync commands as a page would, against a file service on temporary folders and
 * a peer connected by loopback. A test connects, asks for a preview with sync_plan, passes its id
 * to sync_run and reads the outcome from events, because sync_run answers before the run has
 * ended. The event sink is shared with the thread that does the run, so a mutex guards its state.
 * A separate test checks how a sync request is read from JSON.
 */
#include "tr/filecmds/sync_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "tr/ipc/dispatcher.hpp"
#include "page_calls.hpp"
#include "tr/testsupport/test_files.hpp"

namespace tr::filecmds {
namespace {

namespace fs = std::filesystem;
using base::Json;

using testsupport::read_file;
using testsupport::write_file;

// Keeps every event; while held, a "files://sync" event waits (bounded)
// until the test lets it through, so a run can be caught mid-way.
class SyncEvents final : public ipc::EventSink {
 public:
  base::Result<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::unique_lock lock(mu_);
    // The wait gives up the lock, so hold() can still get in to release it. After 10 seconds the
    // event is stored even if the hold is still on, so the steps a test takes between hold(true)
    // and hold(false) have to fit in that time.
    if (event == kSyncEvent) cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
    events_.push_back({std::string(event), std::string(payload)});
    cv_.notify_all();
    return base::ok_result;
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // The summary of a run, once its last event arrived.
  Json wait_summary(const std::string& plan_id) {
    std::unique_lock lock(mu_);
    Json out;
    // Each wake scans the whole list again from its start, so a summary that came before this call
    // is found too. After 30 seconds without one the result stays null, which is why callers
    // assert on it before they read its keys.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [name, payload] : events_) {
        auto j = Json::parse(payload);
        if (name == kSyncEvent && j["planId"] == plan_id && !j["done"].is_null()) out = j["done"];
      }
      return !out.is_null();
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::pair<std::string, std::string>> events_;
};

class SyncCommands : public ::testing::Test, protected test::PageCalls {
 protected:
  ipc::Dispatcher& page_dispatcher() override { return dispatcher_; }
  void SetUp() override {
    char tmpl[] = "/tmp/tr-filecmds-sync-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable array. The path is made
    // canonical because a test compares an error text that contains it, and a linked temporary
    // folder could otherwise be spelled in two ways.
    base_ = fs::canonical(mkdtemp(tmpl));
    data_ = base_ / "data";
    local_ = base_ / "local";
    shared_ = base_ / "shared";
    fs::create_directories(data_);
    fs::create_directories(local_);
    fs::create_directories(shared_);
    FilesCommandEnv env;
    env.state = slot_;
    setup_file_service(*slot_, data_, events_);
    ASSERT_NE(slot_->get(), nullptr);
    dispatcher_.set_owner(ipc::Owner::Files, make_files_commands(env));
    root_ = ok("files_add_root", {{"dir", shared_.string()}, {"writable", true}}).back()["id"].get<std::string>();
  }
  void TearDown() override {
    // Released first, so that a run still waiting in emit() can go on when a test ended early with
    // the hold on. The slot is emptied before the folders go.
    events_->hold(false);
    slot_->set(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string connect() { return ok("peer_connect", {{"address", "loopback"}, {"token", ""}})["peer"]; }
  Json request(const std::string& peer, const std::string& mode = "twoWay", bool deletions = false) {
    return Json{{"peer", peer},     {"root", root_},
                {"remotePath", ""}, {"local", local_.string()},
                {"mode", mode},     {"deleteExtras", deletions}};
  }

  fs::path base_, data_, local_, shared_;
  std::string root_;
  std::shared_ptr<FilesStateSlot> slot_ = std::make_shared<FilesStateSlot>();
  std::shared_ptr<SyncEvents> events_ = std::make_shared<SyncEvents>();
  ipc::Dispatcher dispatcher_{ipc::Services{}};
};

// A request can come as an object by key or as an array by position, and the mode as a text or as
// an object with a null value. Error texts are compared whole, so a change of wording shows up
// here.
TEST(SyncRequestReader, FormsAndMessages) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // "" = reads
  };
  const std::vector<Case> cases = {
      {"object", R"({"peer":"p","root":"r","remotePath":"","local":"/l","mode":"twoWay","deleteExtras":true,"x":1})",
       ""},
      {"positional", R"(["p","r","a/b","/l","oneWay",false])", ""},
      {"mode as an object", R"(["p","r","","/l",{"twoWay":null},false])", ""},
      {"missing key", R"({"peer":"p","root":"r","remotePath":"","mode":"oneWay","deleteExtras":true})",
       "missing field `local`"},
      {"short array", R"(["p","r"])", "invalid length 2, expected struct SyncRequest with 6 elements"},
      {"not a record", R"("p")", "invalid type: string \"p\", expected struct SyncRequest"},
      {"unknown mode", R"(["p","r","","/l","TwoWay",false])",
       "unknown variant `TwoWay`, expected one of `oneWay`, `twoWay`"},
      {"mode object with a value", R"(["p","r","","/l",{"twoWay":1},false])",
       "invalid type: map, expected enum SyncMode"},
      {"number for a text", R"(["p",5,"","/l","oneWay",false])", "invalid type: integer `5`, expected a string"},
      {"text for a flag", R"(["p","r","","/l","oneWay","yes"])", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_sync_request(Json::parse(c.json));
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // The table only proves that the good forms read; this checks that array positions land in the
  // right fields.
  auto r = read_sync_request(Json::parse(R"(["p","r","a/b","/l",{"twoWay":null},true])"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->remote_path, "a/b");
  EXPECT_EQ(r->mode, files::SyncMode::TwoWay);
  EXPECT_TRUE(r->delete_extras);
}

TEST_F(SyncCommands, PreviewIdsShareTheCounterAndFailuresUseNoNumber) {
  // The peer is unknown too, but the request is read before the peer is looked up, so the missing
  // field is what gets reported.
  EXPECT_EQ(err("sync_plan", {{"req", {{"peer", "peer-9"}}}}),
            "invalid args `req` for command `sync_plan`: missing field `root`");
  EXPECT_EQ(err("sync_plan", {{"req", request("peer-9")}}), "unknown peer peer-9");
  const std::string peer = connect();
  EXPECT_EQ(peer, "peer-1");
  write_file(local_ / "a.txt", "abc");
  Json plan = ok("sync_plan", {{"req", request(peer)}});
  // The peer took number 1 from the same counter, so the first preview is number 2. The two failed
  // previews below take none, and the next good one is plan-3.
  EXPECT_EQ(plan["planId"], "plan-2");
  EXPECT_EQ(base::dump_json(plan["items"]),
            R"([{"action":"upload","path":"a.txt","bytes":3,"reason":"not on the remote"}])");
  EXPECT_EQ(plan["uploadBytes"], 3);

  Json bad_root = request(peer);
  bad_root["root"] = "nope";
  EXPECT_EQ(err("sync_plan", {{"req", bad_root}}), "unknown shared folder: nope");
  Json bad_local = request(peer);
  bad_local["local"] = (base_ / "missing").string();
  EXPECT_EQ(err("sync_plan", {{"req", bad_local}}),
            "cannot read " + (base_ / "missing").string() + " on this computer: No such file or directory");
  EXPECT_EQ(ok("sync_plan", {{"req", request(peer)}})["planId"], "plan-3");
  EXPECT_EQ(base::dump_json(ok("sync_cancel", {{"planId", "plan-3"}})), "false");
}

TEST_F(SyncCommands, RunOnceWithEventsThenThePreviewIsGone) {
  const std::string peer = connect();
  write_file(local_ / "docs/a.txt", "local text");
  write_file(shared_ / "remote.txt", "remote text");
  const std::string id = ok("sync_plan", {{"req", request(peer)}})["planId"];
  EXPECT_TRUE(ok("sync_run", {{"planId", id}}).is_null());
  // The first sync_run takes the preview out at once, so this fails whether or not that run is
  // over.
  EXPECT_EQ(err("sync_run", {{"planId", id}}), "this preview expired; preview again");
  Json done = events_->wait_summary(id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["finished"], true);
  EXPECT_EQ(done["filesDone"], 2);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(read_file(shared_ / "docs/a.txt"), "local text");
  EXPECT_EQ(read_file(local_ / "remote.txt"), "remote text");
  EXPECT_EQ(base::dump_json(ok("sync_cancel", {{"planId", id}})), "false");

  // The pair's baseline now lets a two-way preview carry a remote deletion here.
  fs::remove(shared_ / "remote.txt");
  write_file(local_ / "new.txt", "new");
  Json plan = ok("sync_plan", {{"req", request(peer, "twoWay", true)}});
  // docs/a.txt is the same on both sides by now and so is not listed; a deletion counts 0 bytes.
  EXPECT_EQ(base::dump_json(plan["items"]),
            R"([{"action":"upload","path":"new.txt","bytes":3,"reason":"not on the remote"},)"
            R"({"action":"deleteLocal","path":"remote.txt","bytes":0,"reason":"deleted on the remote"}])");
}

TEST_F(SyncCommands, APeerThatLeftFailsTheRunAndThePlanIsTaken) {
  const std::string peer = connect();
  const std::string id = ok("sync_plan", {{"req", request(peer)}})["planId"];
  ok("peer_disconnect", {{"peer", peer}});
  EXPECT_EQ(err("sync_run", {{"planId", id}}), "the peer disconnected");
  // The different message shows that the failed attempt above used the preview up.
  EXPECT_EQ(err("sync_run", {{"planId", id}}), "this preview expired; preview again");
}

TEST_F(SyncCommands, CancelStopsARunningPlan) {
  const std::string peer = connect();
  for (int i = 0; i < 3; ++i) write_file(local_ / ("f" + std::to_string(i)), "data");
  const std::string id = ok("sync_plan", {{"req", request(peer, "oneWay")}})["planId"];
  // The hold has to be on before sync_run, or the three small files could be copied before the
  // cancel arrives.
  events_->hold(true);  // the run waits at its first event
  EXPECT_TRUE(ok("sync_run", {{"planId", id}}).is_null());
  EXPECT_EQ(base::dump_json(ok("sync_cancel", {{"planId", id}})), "true");
  EXPECT_EQ(base::dump_json(ok("sync_cancel", {{"planId", id}})), "true");
  // Has to come before wait_summary, since the summary is a sync event itself and would be held
  // too.
  events_->hold(false);
  Json done = events_->wait_summary(id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["finished"], false);
  EXPECT_EQ(done["filesDone"], 0);
  EXPECT_EQ(done["failed"], 1);
  EXPECT_FALSE(fs::exists(shared_ / "f1"));
  EXPECT_EQ(base::dump_json(ok("sync_cancel", {{"planId", id}})), "false");
}

}  // namespace
}  // namespace tr::filecmds
