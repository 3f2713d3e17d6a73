// What a "yes" to an ask for the shared folders opens, between two
// processes: the headless engine node hosts and shares a folder, its person
// answering through the node's lines; this process views from two devices
// of its own. Each yes grants a code that opens the host's folders only over
// that session and only to the asking device; it ends with the session, with
// a later no, and when the host's person withdraws it, closing what it
// opened. The host's own file-service token never crosses the session.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>

#include "session_files_scenario.hpp"

namespace tr::filecmds::e2e {
namespace {

constexpr const char* kRefused = "bad session token or version";

class ShareGrants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new TwoComputers();
    failure_ = world_->start(false);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_EQ(world_->connect_session(), "");
  }
  void TearDown() override {
    if (world_ && !world_->session.empty()) world_->end_session();
    EXPECT_FALSE(world_->own_token_watch->seen()) << "the host's own token crossed the session";
  }

  testsupport::ChildProcess& host() { return *world_->host; }

  // The viewer asks in its session and the host's person answers: the code
  // granted (the grant then in `granted_`, the host's list in `listed_`), or
  // the refusal's text.
  base::Result<std::string, std::string> ask(bool allow) {
    auto asked = std::async(std::launch::async, [] { return world_->viewer.ask(world_->session); });
    const auto line = host().line_starting("share-ask ", 30s);
    EXPECT_TRUE(line.has_value()) << host().transcript();
    if (!line) return base::Err{std::string("no ask reached the host")};
    // "<session> <ask id> <device id> <device name>": the asking computer as
    // the host knows it from the session.
    std::istringstream in(*line);
    std::string session, id, device;
    in >> session >> id >> device;
    EXPECT_EQ(session, world_->session);
    EXPECT_EQ(device, world_->viewer.device_id);
    host().write_line("share-answer " + session + " " + id + (allow ? " allow" : " deny"));
    // A no ends grants before it is answered, so the host's lines are in order.
    if (!allow) {
      EXPECT_EQ(host().line_starting("share-answered " + id, 30s), " ok");
    }
    auto got = asked.get();
    if (got) {
      newest_grant();
      if (HasFatalFailure()) return base::Err{std::string("the host listed no new grant")};
    }
    return got;
  }
  // Reads the host's lists of grants up to the one that shows a grant of
  // this session not seen before (lists of earlier sessions' endings may
  // come first).
  void newest_grant() {
    for (;;) {
      auto line = host().line_starting("share-grants ", 30s);
      ASSERT_TRUE(line.has_value()) << host().transcript();
      listed_ = base::Json::parse(*line);
      if (listed_.empty()) continue;
      const auto& last = listed_.back();
      if (last["sessionId"] == world_->session && seen_.insert(last["grant"].get<std::string>()).second) {
        granted_ = last["grant"];
        return;
      }
    }
  }
  // The grants of this session in the host's latest list.
  std::size_t grants_here() const {
    std::size_t n = 0;
    for (const auto& g : listed_) n += g["sessionId"] == world_->session;
    return n;
  }
  void withdraw(const std::string& grant) {
    host().write_line("share-revoke " + grant);
    EXPECT_EQ(host().line_starting("share-revoked ", 30s), grant);
  }
  // The peer's idle connection, taken out so that it stays open.
  static files::FileConnection open_connection(const std::shared_ptr<files::FileClient>& client) {
    EXPECT_TRUE(files::file_client_request(*client, files::Roots{}).ok());
    auto held = client->take_idle();
    EXPECT_TRUE(held.has_value());
    return std::move(*held);
  }
  static bool still_open(files::FileConnection& c) { return files::file_connection_exchange(c, files::Roots{}).ok(); }

  base::Json listed_ = base::Json::array();
  std::string granted_;
  std::set<std::string> seen_;

  static TwoComputers* world_;
  static std::string failure_;
};

TwoComputers* ShareGrants::world_ = nullptr;
std::string ShareGrants::failure_;

TEST_F(ShareGrants, EachYesGrantsItsOwnCodeAndTheHostsOwnTokenOpensNothing) {
  auto denied = ask(false);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), cliphandoff::kShareDenied);

  auto first = ask(true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(grants_here(), 1u);
  EXPECT_EQ(listed_.back()["deviceId"], world_->viewer.device_id);
  auto second = ask(true);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(grants_here(), 2u);
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, world_->own_token);
  EXPECT_NE(*second, world_->own_token);

  // Each code opens the folders: list, create, upload, download.
  for (const auto* code : {&*first, &*second}) {
    auto client = world_->connect_peer(*code);
    ASSERT_TRUE(client.ok()) << client.error();
    write_random_file(world_->local.path() / "up.bin", 100'000, 7);
    ASSERT_TRUE(files::file_client_mkdir(**client, "share", "made").ok());
    auto up = files::upload_job(*client, "up", (world_->local.path() / "up.bin").string(), "share", "made/up.bin",
                                files::TransferOpts{}, std::make_shared<files::CancelToken>(), no_progress());
    ASSERT_TRUE(up.ok() && up->status == files::JobStatus::Done);
    auto down =
        files::download_job(*client, "down", "share", "made/up.bin", (world_->local.path() / "down.bin").string(),
                            files::TransferOpts{}, std::make_shared<files::CancelToken>(), no_progress());
    ASSERT_TRUE(down.ok() && down->status == files::JobStatus::Done);
    EXPECT_EQ(file_blake3(world_->local.path() / "down.bin"), file_blake3(world_->local.path() / "up.bin"));
  }

  // Nothing so far carried the host's own token; had the viewer learnt it
  // some other way and sent it, it would open nothing over the session.
  ASSERT_FALSE(world_->own_token_watch->seen());
  EXPECT_EQ(world_->viewer.hello(world_->session, world_->own_token), kRefused);
  EXPECT_TRUE(world_->own_token_watch->seen()) << "the watch sees a token that is sent";
  world_->own_token_watch->clear();
}

TEST_F(ShareGrants, AGrantEndsWhenWithdrawnOrDeniedAgainAndClosesWhatItOpened) {
  auto kept = ask(true);
  ASSERT_TRUE(kept.ok()) << kept.error();
  auto withdrawn = ask(true);
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error();
  const std::string withdrawn_id = granted_;

  auto kept_client = world_->connect_peer(*kept);
  auto withdrawn_client = world_->connect_peer(*withdrawn);
  ASSERT_TRUE(kept_client.ok() && withdrawn_client.ok());
  auto kept_conn = open_connection(*kept_client);
  auto withdrawn_conn = open_connection(*withdrawn_client);

  // The host's person stops sharing with one of them.
  withdraw(withdrawn_id);
  EXPECT_FALSE(still_open(withdrawn_conn)) << "its open connection was closed";
  EXPECT_EQ(world_->viewer.hello(world_->session, *withdrawn), kRefused);
  EXPECT_TRUE(still_open(kept_conn)) << "the other grant stands";
  EXPECT_EQ(world_->viewer.hello(world_->session, *kept), "");

  // A later no ends what the device was granted in the session.
  auto no = ask(false);
  ASSERT_FALSE(no.ok());
  EXPECT_FALSE(still_open(kept_conn));
  EXPECT_EQ(world_->viewer.hello(world_->session, *kept), kRefused);
  auto c = world_->connect_peer(*kept);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), kRefused);
}

TEST_F(ShareGrants, AGrantOpensNothingInALaterSessionNorForAnotherDevice) {
  auto code = ask(true);
  ASSERT_TRUE(code.ok()) << code.error();
  auto client = world_->connect_peer(*code);
  ASSERT_TRUE(client.ok()) << client.error();
  auto open = open_connection(*client);
  const std::string first_session = world_->session;

  // Another device of this process, in a session of its own with the host,
  // holds the same code: refused; so is the host's own token.
  ViewerDevice other;
  ASSERT_EQ(other.start(), "");
  ASSERT_NE(other.device_id, world_->viewer.device_id);
  auto theirs = other.connect(world_->device_id, world_->code);
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  ASSERT_EQ(host().line_starting("live ", 60s), *theirs);
  EXPECT_EQ(other.hello(*theirs, *code), kRefused);
  EXPECT_EQ(other.hello(*theirs, world_->own_token), kRefused);
  EXPECT_TRUE(still_open(open)) << "the grant stands in its own session";
  other.end(*theirs);

  // The session ends: its grant goes with it (the host's list empties), and
  // in the next session the code opens nothing, with no new question asked.
  world_->end_session();
  EXPECT_FALSE(still_open(open));
  for (bool left = true; left;) {
    auto line = host().line_starting("share-grants ", 30s);
    ASSERT_TRUE(line.has_value()) << host().transcript();
    left = false;
    for (const auto& g : base::Json::parse(*line)) left = left || g["sessionId"] == first_session;
  }
  ASSERT_EQ(world_->connect_session(), "");
  EXPECT_EQ(world_->viewer.hello(world_->session, *code), kRefused);
  auto again = world_->connect_peer(*code);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kRefused);
}

}  // namespace
}  // namespace tr::filecmds::e2e
