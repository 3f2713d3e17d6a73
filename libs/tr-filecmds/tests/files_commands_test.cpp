/*
 * Exercises the page's file commands against a real file service running in a temporary folder,
 * checking the JSON or error text each call answers. The fixture fills a shared state slot,
 * registers the commands on a dispatcher, and the tests then call them by name as the page would.
 * Sessions are played inside this process: a session id leads to a connector whose streams end in
 * the same service, served as if they came from the device at that session's other end. The slot
 * is shared by the fixture, the commands, the fake links and the serving threads, so it must be
 * filled before a command runs, and emptying it takes the service away.
 */
#include "tr/filecmds/files_commands.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tr/files/client.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/frame.hpp"
#include "tr/files/stream.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "page_calls.hpp"
#include "tr/testsupport/test_files.hpp"

namespace tr::filecmds {
namespace {

namespace fs = std::filesystem;
using base::Json;

using testsupport::read_file;
using testsupport::write_file;

// The other computer of a session, played by this process: every stream a
// connector opens is one end of a socket pair whose other end is served by
// this process's own file service as a connection carried over a session
// whose other end is `peer`.
class CarriedConnector final : public files::StreamConnector {
 public:
  // Keeps the slot and not the state inside it, so a connector can be built for a computer that
  // has no file service; connect() still succeeds there and the failure shows up later, at the
  // hello.
  CarriedConnector(std::shared_ptr<FilesStateSlot> host, SharePeer peer)
      : host_(std::move(host)), peer_(std::move(peer)) {}
  files::StreamResult connect() override {
    int fds[2];
    // One socket pair carries both directions, requests and answers. A failure comes back as an
    // error value, as a real connector would report it, and not as a test assertion.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Err{files::FileIoError{files::IoKind::Other, "socketpair"}};
    }
    // The lambda copies the shared slot pointer and the peer instead of capturing this, because
    // the thread is detached and may outlive the connector: over_session below connects through a
    // temporary that is gone while its stream is still being served.
    std::thread([host = host_, peer = peer_, fd = fds[1]] {
      (void)serve_session_files_conn(*host, peer, std::make_unique<files::FdStream>(fd));
    }).detach();
    return std::unique_ptr<files::DuplexStream>(std::make_unique<files::FdStream>(fds[0]));
  }

 private:
  std::shared_ptr<FilesStateSlot> host_;
  SharePeer peer_;
};

// Two sessions: "s1" with device 111111111 at its other end, "s2" with
// another device, 222222222.
const SharePeer kViewer{"s1", "111111111", "Viewer"};
const SharePeer kOtherDevice{"s2", "222222222", "Other"};

// Knows the two sessions above. For another id, such as "s3" or the empty one, it answers
// kNoFileLinkText, which is how the tests reach the case of a session without a file link.
class FakeSessionLinks final : public session_files::SessionFileLinks {
 public:
  // In SetUp this object is made before setup_file_service has filled the slot, so there is no
  // state to hold yet; only the slot can be passed.
  explicit FakeSessionLinks(std::shared_ptr<FilesStateSlot> host) : host_(std::move(host)) {}
  base::Result<std::shared_ptr<files::StreamConnector>, std::string> connector(const std::string& id) override {
    // The connector gets the whole SharePeer that belongs to the session id, so the serving side
    // learns the device from the session and not from anything the connecting side sends.
    for (const auto& p : {kViewer, kOtherDevice}) {
      if (id == p.session_id) {
        return std::shared_ptr<files::StreamConnector>(std::make_shared<CarriedConnector>(host_, p));
      }
    }
    return base::Err{std::string(kNoFileLinkText)};
  }

 private:
  std::shared_ptr<FilesStateSlot> host_;
};

// GoogleTest builds a new fixture object for each test, so the slot, the recorded events and the
// peer numbers start afresh; that is why tests can expect their first peer to be "peer-1".
class FilesCommandsTest : public ::testing::Test, protected test::PageCalls {
 protected:
  ipc::Dispatcher& page_dispatcher() override { return dispatcher_; }
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal. canonical then resolves links in the path, so that
    // paths built from base_ can be compared as text with those the commands answer.
    char tmpl[] = "/tmp/tr-filecmds-test-XXXXXX";
    base_ = fs::canonical(mkdtemp(tmpl));
    data_ = base_ / "data";
    home_ = base_ / "home";
    fs::create_directories(data_);
    fs::create_directories(home_);
    // The value is copied because the pointer from getenv may no longer be valid after the setenv
    // that follows.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    env_.state = slot_;
    setup_file_service(*slot_, data_, events_, nullptr, std::make_shared<FakeSessionLinks>(slot_));
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use slot_->get()
    // without checking it. TearDown still runs.
    ASSERT_NE(slot_->get(), nullptr);
    dispatcher_.set_owner(ipc::Owner::Files, make_files_commands(env_));
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // The state is dropped from the slot before its folders are deleted from the disk. The
    // error_code form of remove_all reports a failed removal without throwing out of TearDown.
    slot_->set(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Creates a folder under base_ and shares it. The id is read from the last entry, so the folder
  // must be new: sharing one that is already listed leaves the list unchanged, and its last entry
  // could be another folder. Adding a folder also ends the connections of the service running
  // until then, so call this before opening those a test wants to keep.
  std::string share(const std::string& name, bool writable = true) {
    fs::create_directories(base_ / name);
    auto roots = ok("files_add_root", {{"dir", (base_ / name).string()}, {"writable", writable}});
    return roots.back()["id"].get<std::string>();
  }
  // For the address "loopback" the token does not matter, so an empty one will do. The answer is
  // the new peer's name, such as "peer-1".
  std::string connect_loopback() { return ok("peer_connect", {{"address", "loopback"}, {"token", ""}})["peer"]; }
  // Copies the token while holding the state's mutex, since a command may replace the service. The
  // copy goes stale when a change to the shared folders restarts the service, so fetch it again
  // after one.
  std::string service_token() {
    auto s = slot_->get();
    std::lock_guard lock(s->mu);
    return s->service.token;
  }
  // Counts the connections the service is now serving over sessions; connections made by TCP are
  // not meant to appear here.
  std::size_t carried_connections() {
    auto s = slot_->get();
    std::lock_guard lock(s->mu);
    return s->service.carried->size();
  }
  std::uint16_t service_port() {
    auto s = slot_->get();
    std::lock_guard lock(s->mu);
    return s->service.address.port;
  }

  fs::path base_, data_, home_;
  // Empty when HOME was not set at all, which differs from HOME set to an empty text.
  std::optional<std::string> old_home_;
  // Members are destroyed in reverse order, so the dispatcher with its commands goes before the
  // events and the slot declared ahead of it.
  std::shared_ptr<FilesStateSlot> slot_ = std::make_shared<FilesStateSlot>();
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  FilesCommandEnv env_;
  ipc::Dispatcher dispatcher_{ipc::Services{}};
};

// Compares whole error texts, because the page receives them as they are.
TEST_F(FilesCommandsTest, ArgumentAndLookupErrors) {
  struct Case {
    const char* name;
    std::string command;
    Json args;
    std::string error;
  };
  // Several cases have more than one thing wrong, which pins the order of the checks. The
  // fs_search case names the unknown peer "p" and a max of -1, and the answer is about max:
  // arguments are read before the peer is looked up. "example.com:80" is refused for its form, so
  // a host name is not accepted even with a port.
  const Case cases[] = {
      {"missing argument", "fs_list", Json{{"peer", "p"}, {"root", "r"}}, "command fs_list missing required key path"},
      {"wrong type", "files_add_root", Json{{"dir", "/tmp"}, {"writable", "yes"}},
       "invalid args `writable` for command `files_add_root`: invalid type: string \"yes\", expected a boolean"},
      {"max not a u32", "fs_search", Json{{"peer", "p"}, {"root", "r"}, {"path", ""}, {"query", "q"}, {"max", -1}},
       "invalid args `max` for command `fs_search`: invalid type: integer `-1`, expected u32"},
      {"unknown peer", "fs_stat", Json{{"peer", "peer-99"}, {"root", "r"}, {"path", ""}}, "unknown peer peer-99"},
      {"unknown peer on delete", "fs_delete", Json{{"peer", "nobody"}, {"root", "r"}, {"path", "x"}},
       "unknown peer nobody"},
      {"host name", "peer_connect", Json{{"address", "example.com:80"}, {"token", "t"}},
       "bad address example.com:80 (host:port)"},
      {"no port", "peer_connect", Json{{"address", "127.0.0.1"}, {"token", "t"}}, "bad address 127.0.0.1 (host:port)"},
      {"no clipboard link", "clipboard_files_pending", Json{{"sessionId", "s1"}},
       "This session has no file link to the other computer."},
      {"settings not an object", "files_save_settings", Json{{"settings", 3}},
       "invalid args `settings` for command `files_save_settings`: invalid type: integer `3`, expected struct "
       "FilesSettings"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << c.name;
  // Every file command is served now; a plan that is not running is simply not cancelled.
  EXPECT_EQ(call("sync_cancel", {{"planId", "p"}}), (ipc::InvokeResult{true, "false"}));
  // A bad address uses no number: the next peer is still peer-1.
  EXPECT_EQ(connect_loopback(), "peer-1");

  // Comes last because the commands cannot work without a state. The slot itself is still there,
  // so the command answers with an error text.
  slot_->set(nullptr);
  EXPECT_EQ(err("files_link"),
            "state not managed for field `state` on command `files_link`. You must call `.manage()` before using "
            "this command");
}

// Covers three ways to a service: the word "loopback", this service's own address, and the address
// of another service. Numbers are given in order of connecting, and a disconnected peer's name is
// not valid again.
TEST_F(FilesCommandsTest, PeersConnectByLoopbackOrAddressAndDisconnect) {
  const std::string photos = share("Photos", false);
  auto link = ok("files_link");
  ASSERT_EQ(link["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(link["token"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(link["address"], "127.0.0.1:" + std::to_string(service_port()));

  // The folder is shared read-only while perms still say write: perms describe the service as a
  // whole, and writable describes one folder.
  auto first = ok("peer_connect", {{"address", "loopback"}, {"token", "ignored"}});
  EXPECT_EQ(first["peer"], "peer-1");
  EXPECT_EQ(first["isSelf"], true);
  EXPECT_EQ(base::dump_json(first["perms"]), R"({"read":true,"write":true,"delete":true})");
  EXPECT_EQ(base::dump_json(first["roots"]), R"([{"id":"photos","label":"Photos","writable":false}])");
  EXPECT_EQ(first["localRoots"], first["roots"]);
  EXPECT_EQ(first["listening"], link["address"]);

  // Reached by TCP with the real token and still marked isSelf, so being self does not depend on
  // the word "loopback".
  auto second = ok("peer_connect", {{"address", link["address"]}, {"token", link["token"]}});
  EXPECT_EQ(second["peer"], "peer-2");
  EXPECT_EQ(second["isSelf"], true);

  // Another computer's service (here a second one in this process) is not self.
  files::FilesSettings other;
  // Started from default settings, which share no folder; hence the empty roots list below.
  auto other_service = start_file_service(other);
  ASSERT_TRUE(other_service.ok());
  auto third = ok("peer_connect", {{"address", address_text(other_service->address)}, {"token", other_service->token}});
  EXPECT_EQ(third["isSelf"], false);
  EXPECT_EQ(third["roots"], Json::array());

  // Disconnecting is repeatable: the second call finds no such peer and still answers null. peer-2
  // has a client of its own and goes on working after peer-1 is gone.
  EXPECT_TRUE(ok("peer_disconnect", {{"peer", "peer-1"}}).is_null());
  EXPECT_TRUE(ok("peer_disconnect", {{"peer", "peer-1"}}).is_null());
  EXPECT_EQ(err("fs_list", {{"peer", "peer-1"}, {"root", photos}, {"path", ""}}), "unknown peer peer-1");
  EXPECT_TRUE(ok("fs_list", {{"peer", "peer-2"}, {"root", photos}, {"path", ""}})["entries"].is_array());
}

TEST_F(FilesCommandsTest, PeersOverASessionLinkOpenOnlyWithACodeGrantedForThatSessionAndDevice) {
  const std::string photos = share("Photos");
  write_file(base_ / "Photos" / "p.jpg", "jpeg");
  const std::string own = service_token();
  // The grants are held through their own pointer, and the same object serves before and after the
  // restart that share("More") causes further down.
  const auto grants = slot_->get()->grants;
  const auto code = grants->issue(kViewer);
  ASSERT_EQ(code.token.size(), 64u);
  EXPECT_EQ(code.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(code.token, own);
  EXPECT_NE(grants->issue(kViewer).token, code.token) << "every grant has a code of its own";
  struct Case {
    const char* name;
    std::string address, token, error;
  };
  // The first two fail at the link lookup, since "s3" and the empty id match no session of
  // FakeSessionLinks. The other four get a stream and are refused at the hello, taking peer-1 to
  // peer-4. The code is right in "session:s2", but it was issued for kViewer in "s1".
  const Case refused[] = {
      {"a session without a file link", "session:s3", code.token, std::string(kNoFileLinkText)},
      {"no session id", "session:", code.token, std::string(kNoFileLinkText)},
      {"the service's own token", "session:s1", own, "bad session token or version"},
      {"the code in another device's session", "session:s2", code.token, "bad session token or version"},
      {"a wrong code", "session:s1", std::string(64, '0'), "bad session token or version"},
      {"no code at all", "session:s1", "", "bad session token or version"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(err("peer_connect", {{"address", c.address}, {"token", c.token}}), c.error) << c.name;
  // Only the four that reached the other computer used numbers.
  auto peer = ok("peer_connect", {{"address", "session:s1"}, {"token", code.token}});
  EXPECT_EQ(peer["peer"], "peer-5");
  EXPECT_EQ(peer["isSelf"], false);
  EXPECT_EQ(base::dump_json(peer["roots"]), R"([{"id":"photos","label":"Photos","writable":true}])");
  auto listed = ok("fs_list", {{"peer", "peer-5"}, {"root", photos}, {"path", ""}});
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["name"], "p.jpg");
  // The count is exactly one: the refused attempts left no connection behind, and the second code
  // issued above was not used to connect.
  EXPECT_EQ(carried_connections(), 1u) << "the peer's idle connection is served over the session";
  EXPECT_EQ(grants->connections(), 1u) << "and listed under its grant";

  // Changing what is shared ends the connections of the old service; the
  // grant stands, and the peer's next request finds the folders as they are now.
  auto client = find_peer(*slot_->get(), "peer-5");
  ASSERT_TRUE(client.ok());
  // Taking the idle connection out of the client lets the test watch that very connection. It also
  // leaves the client with none, so its next request has to open a new one through the connector
  // and say hello again with the same code.
  auto held = (*client)->take_idle();
  ASSERT_TRUE(held.has_value());
  const std::string more = share("More");
  EXPECT_FALSE(files::file_connection_exchange(*held, files::Roots{}).ok()) << "the carried connection was ended";
  EXPECT_EQ(ok("fs_list", {{"peer", "peer-5"}, {"root", more}, {"path", ""}})["entries"], Json::array());

  // Without a file service this computer serves nothing over the session.
  auto other = std::make_shared<FilesStateSlot>();
  // The slot is empty here. The socket pair opens all the same, so connect() succeeds, and the
  // hello fails as a Connection error and not as a refused token, even though the code is a valid
  // one for kViewer.
  CarriedConnector to_nothing(other, kViewer);
  auto stream = to_nothing.connect();
  ASSERT_TRUE(stream.ok());
  auto hello = files::client_hello(std::move(*stream), code.token);
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(hello.error().kind, files::FileClientError::Kind::Connection) << hello.error().message();
}

// A grant ends when its giver takes it back, when its session ends, or when
// the person denies that device again; what it opened closes with it, and
// the page hears of every change.
TEST_F(FilesCommandsTest, AGrantEndsWithItsSessionOrWhenTakenBackClosingWhatItOpened) {
  const std::string photos = share("Photos");
  const auto grants = slot_->get()->grants;
  struct Case {
    const char* name;
    std::function<void(const std::string& grant)> end;
  };
  // One way goes through the page's command and two through the grants object directly. The
  // returned 1 is the number of grants ended: only the first grant belongs to "s1", while the
  // other sits in "s2" and is not counted.
  const Case cases[] = {
      {"withdrawn by its giver",
       [&](const std::string& grant) {
         EXPECT_TRUE(ok("files_share_revoke", {{"grant", grant}}).is_null());
       }},
      {"its session ended", [&](const std::string&) { EXPECT_EQ(grants->end_session("s1"), 1u); }},
      {"denied again", [&](const std::string&) { EXPECT_EQ(grants->revoke_peer("s1", kViewer.device_id), 1u); }},
  };
  // Each pass ends by revoking the second grant as well, so the next one again starts with an
  // empty list and can expect exactly two entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up over the passes, so each pass counts from here.
    const auto before = events_->events().size();
    const auto code = grants->issue(kViewer);
    const auto other = grants->issue(kOtherDevice);  // untouched by the end of the first
    auto listed = ok("files_share_grants");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["grant"], code.id);
    EXPECT_EQ(listed[0]["sessionId"], "s1");
    EXPECT_EQ(listed[0]["deviceId"], "111111111");
    EXPECT_EQ(listed[0]["deviceName"], "Viewer");
    EXPECT_GT(listed[0]["grantedAt"].get<std::int64_t>(), 1'600'000'000'000);
    EXPECT_EQ(listed[1]["grant"], other.id);
    EXPECT_EQ(base::dump_json(listed[0]).find(code.token), std::string::npos) << "the list never shows a code";

    const std::string peer = ok("peer_connect", {{"address", "session:s1"}, {"token", code.token}})["peer"];
    auto client = find_peer(*slot_->get(), peer);
    ASSERT_TRUE(client.ok());
    auto held = (*client)->take_idle();
    ASSERT_TRUE(held.has_value());
    // Shows that the connection works before the grant ends, so that the failed exchange after
    // c.end can be put down to the end of the grant.
    ASSERT_TRUE(files::file_connection_exchange(*held, files::Roots{}).ok());

    c.end(code.id);
    EXPECT_FALSE(files::file_connection_exchange(*held, files::Roots{}).ok()) << "the open connection was closed";
    // The error speaks of the token and not of an unknown peer: the peer stays in the table after
    // its grant ends, but a new connection for it is refused.
    EXPECT_EQ(err("fs_list", {{"peer", peer}, {"root", photos}, {"path", ""}}), "bad session token or version");
    EXPECT_EQ(err("peer_connect", {{"address", "session:s1"}, {"token", code.token}}), "bad session token or version");
    listed = ok("files_share_grants");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["grant"], other.id);
    EXPECT_TRUE(ok("peer_connect", {{"address", "session:s2"}, {"token", other.token}})["peer"].is_string());

    // Made, made, ended: three events, each with the list as it then was.
    const auto events = events_->events();
    // Exactly three also means that connecting a peer, reading the list and being refused send no
    // such event. The snapshot was taken before the two revokes below, so those fall under the
    // next pass's starting count.
    ASSERT_EQ(events.size(), before + 3);
    for (std::size_t i = before; i < events.size(); ++i) EXPECT_EQ(events[i].name, kShareGrantsEvent);
    EXPECT_EQ(events.back().payload, base::dump_json(listed));
    EXPECT_TRUE(ok("files_share_revoke", {{"grant", other.id}}).is_null());
    EXPECT_TRUE(ok("files_share_revoke", {{"grant", other.id}}).is_null()) << "ending it twice is harmless";
    // Revoking the second grant also closed the connection that the peer_connect to "session:s2"
    // had opened.
    EXPECT_EQ(grants->connections(), 0u);
  }
}

// Each yes to a device's ask makes another code, but the uploads it leaves
// unfinished count as that device's however many codes it holds: the host's
// own token and another device still begin theirs.
TEST_F(FilesCommandsTest, OneDeviceWithManyCodesCannotFillTheUploadTable) {
  const std::string drop = share("Drop");
  const auto grants = slot_->get()->grants;
  // Default limits, taken to be those the running service uses; the test reads the number from
  // here so that it need not repeat it.
  const files::UploadLimits limits;
  auto hello = [](files::StreamResult stream, const std::string& token) {
    EXPECT_TRUE(stream.ok());
    auto c = files::client_hello(std::move(*stream), token);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
  };
  // Each call issues a new grant and opens a new connection with it, so calling it twice for one
  // peer gives two codes of the same device.
  auto over_session = [&](const SharePeer& peer) {
    return hello(CarriedConnector(slot_, peer).connect(), grants->issue(peer).token);
  };
  // "" when begun, else the refusal.
  auto begin = [&](files::FileConnection& c, const std::string& path) -> std::string {
    // Only the begin is sent and no data follows, so an upload that is accepted stays unfinished
    // and keeps its place in the table.
    auto r = files::file_connection_exchange(
        c, files::PutBegin{files::PutSpec{drop, path, 3 * 65536, 0, 65536, files::ConflictPolicy::Overwrite, false}});
    return r ? std::string() : r.error().message();
  };

  std::size_t begun = 0;
  std::string refused;
  std::vector<files::FileConnection> codes;
  // Four codes try max_per_holder uploads each. If the limit were 8, that would be 32 attempts
  // with 8 begun, all by the first code, and 24 refused. The paths differ in each attempt because
  // a repeated path would count as a resume. The connections are kept in codes so that they stay
  // open.
  for (int code = 0; code < 4; ++code) {
    codes.push_back(over_session(kViewer));
    for (std::size_t i = 0; i < limits.max_per_holder; ++i) {
      const std::string r = begin(codes.back(), "viewer/" + std::to_string(code) + "-" + std::to_string(i));
      if (r.empty()) ++begun;
      if (!r.empty()) refused = r;
    }
  }
  EXPECT_EQ(begun, limits.max_per_holder) << "one device's share, however many codes";
  EXPECT_EQ(refused,
            "too many unfinished uploads for this device (at most " + std::to_string(limits.max_per_holder) + ")");

  // Connects by TCP with the service's own token, so these uploads are counted for a different
  // holder than the viewer's.
  auto own =
      hello(files::TcpConnector(base::SocketAddr::v4({127, 0, 0, 1}, service_port())).connect(), service_token());
  auto other = over_session(kOtherDevice);
  EXPECT_EQ(begin(own, "host/0"), "") << "the host's own token";
  EXPECT_EQ(begin(other, "other/0"), "") << "another device";
  // The path "viewer/0-0" was the first one begun. Beginning it again succeeds although the device
  // is at its limit, because it takes no further place.
  EXPECT_EQ(begin(codes[0], "viewer/0-0"), "") << "a resume is no new upload";
}

TEST_F(FilesCommandsTest, AFailedConnectIsNotAPeerAndHoldsNoLock) {
  // A port where nothing listens: bind one and close it again.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one at bind and getsockname tells which.
  // After the close nothing listens there, and a connect is refused at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string own = "127.0.0.1:" + std::to_string(service_port());
  // The first failure is in reaching the port and takes peer-1; the second reaches the service, is
  // refused for its token and takes peer-2.
  EXPECT_EQ(err("peer_connect", {{"address", closed}, {"token", "t"}}), "connection: Connection refused");
  EXPECT_EQ(err("peer_connect", {{"address", own}, {"token", std::string(64, '0')}}), "bad session token or version");
  // Both failures used their numbers; neither is a peer.
  EXPECT_EQ(err("fs_list", {{"peer", "peer-1"}, {"root", "x"}, {"path", ""}}), "unknown peer peer-1");
  EXPECT_EQ(err("fs_list", {{"peer", "peer-2"}, {"root", "x"}, {"path", ""}}), "unknown peer peer-2");

  // A peer that accepts but never answers: other file commands go on while
  // the handshake waits.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The system completes the TCP connection for a listening socket before accept is called. The
  // client therefore connects and then waits for an answer to its hello, which is the state this
  // part needs.
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  len = sizeof s;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&s), &len);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(ntohs(s.sin_port));
  auto pending = std::async(std::launch::async, [&] {
    return call("peer_connect", {{"address", silent_addr}, {"token", "t"}});
  });
  // Gives the other thread time to get into the handshake; the commands below would otherwise
  // prove nothing about a lock held there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  ok("files_link");
  ok("files_local_roots");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Still waiting after both commands have answered, so they ran during the handshake and not
  // after it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Closing the listener resets the connection it never accepted.
  ::close(silent);
  auto r = pending.get();
  EXPECT_FALSE(r.ok) << r.json;
  // The closed port, the wrong token and the silent peer took 1, 2 and 3.
  EXPECT_EQ(connect_loopback(), "peer-4");
  EXPECT_EQ(err("fs_list", {{"peer", "peer-3"}, {"root", "x"}, {"path", ""}}), "unknown peer peer-3");
}

// At the program's end a handshake with a peer that took the connection and
// never answers gives up at once, as does one begun afterwards.
TEST_F(FilesCommandsTest, TheEndAbortsHandshakesWithAPeerThatNeverAnswers) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof s;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&s), &len);
  const base::Json args = {{"address", "127.0.0.1:" + std::to_string(ntohs(s.sin_port))}, {"token", "t"}};
  auto pending = std::async(std::launch::async, [&] { return call("peer_connect", args); });
  // Taken, and kept open: the listener's end says nothing.
  const int accepted = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // Time for the call to settle into waiting for the answer, so that the abort meets a handshake
  // already under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  abort_peer_handshakes(*slot_);
  // The accepted socket is still open and silent, so the abort is what ends the wait. The limit of
  // five seconds leaves room for a slow machine.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the handshake waited on";
  EXPECT_FALSE(pending.get().ok);
  const auto t0 = std::chrono::steady_clock::now();
  // The listener still takes connections, so without the abort this call would wait as the first
  // one did. Its quick failure shows that the abort also holds for handshakes begun later.
  EXPECT_FALSE(call("peer_connect", args).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ::close(accepted);
  ::close(silent);
}

TEST_F(FilesCommandsTest, RemoteBrowsingAndEditing) {
  const std::string id = share("share");
  const fs::path root = base_ / "share";
  write_file(root / "docs/a.txt", "alpha");
  write_file(root / "docs/sub/b.txt", "bravo!");
  write_file(root / "docs/sub/c.txt", "c");
  write_file(root / "top.bin", "0123456789");
  const std::string peer = connect_loopback();
  // Adds the peer and the folder id that each remote command needs to the arguments of the single
  // call.
  auto args = [&](Json extra) {
    extra["peer"] = peer;
    extra["root"] = id;
    return extra;
  };

  // Only direct children are listed, so docs gives "sub" and "a.txt" and not the files inside sub;
  // the folder comes first.
  auto listed = ok("fs_list", args({{"path", "docs"}}));
  ASSERT_EQ(listed["entries"].size(), 2u);
  // Finding the text at position 0 compares the beginning only, because the modification time that
  // follows differs from run to run.
  EXPECT_EQ(
      base::dump_json(listed["entries"][0]).find(R"({"name":"sub","path":"docs/sub","kind":"dir","size":0,"mtimeMs":)"),
      0u);
  EXPECT_EQ(listed["truncated"], false);

  // Three files match: a.txt, b.txt and c.txt. A max of 2 cuts the answer and sets truncated,
  // while 10 holds them all.
  auto found = ok("fs_search", args({{"path", ""}, {"query", ".txt"}, {"max", 2}}));
  EXPECT_EQ(found["entries"].size(), 2u);
  EXPECT_EQ(found["truncated"], true) << "a cut search must say so";
  EXPECT_EQ(ok("fs_search", args({{"path", ""}, {"query", ".txt"}, {"max", 10}}))["truncated"], false);

  EXPECT_EQ(ok("fs_stat", args({{"path", "top.bin"}}))["size"], 10);
  EXPECT_TRUE(ok("fs_stat", args({{"path", "nothing"}})).is_null());
  EXPECT_TRUE(ok("fs_mkdir", args({{"path", "made"}})).is_null());
  EXPECT_TRUE(fs::is_directory(root / "made"));
  EXPECT_TRUE(ok("fs_rename", args({{"from", "made"}, {"to", "moved"}})).is_null());
  EXPECT_TRUE(fs::is_directory(root / "moved"));
  EXPECT_NE(err("fs_rename", args({{"from", "absent"}, {"to", "x"}})), "");

  struct Case {
    const char* name;
    std::string path;
    std::string answer;  // JSON, or the error
    bool ok;
  };
  // For docs the five entries are docs, a.txt, sub, b.txt and c.txt, and the bytes are 5 + 6 + 1 =
  // 12. The order matters little, as the paths do not overlap. For the missing path the error text
  // is not compared, only that the call fails.
  const Case cases[] = {
      {"folder: entries below plus itself", "docs", R"({"deleted":true,"entries":5,"bytes":12})", true},
      {"file: one entry and its size", "top.bin", R"({"deleted":true,"entries":1,"bytes":10})", true},
      {"missing: the delete's own error", "gone", "", false},
  };
  for (const auto& c : cases) {
    auto r = call("fs_delete", args({{"path", c.path}}));
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.json;
    if (c.ok) {
      EXPECT_EQ(r.json, c.answer) << c.name;
    }
    EXPECT_FALSE(fs::exists(root / c.path)) << c.name;
  }
}

TEST_F(FilesCommandsTest, SharedFoldersGetIdsAndRevokingClosesTheOldService) {
  struct Case {
    std::string folder;
    std::string id, label;
  };
  // The id comes from the folder's name in lower case with a hyphen for the space. The second
  // "Photos" gets "-2" to keep ids unique, while its label stays the same.
  const Case cases[] = {
      {"a/Photos", "photos", "Photos"}, {"b/Photos", "photos-2", "Photos"}, {"My Files", "my-files", "My Files"}};
  for (const auto& c : cases) {
    fs::create_directories(base_ / c.folder);
    auto roots = ok("files_add_root", {{"dir", (base_ / c.folder).string()}, {"writable", true}});
    EXPECT_EQ(roots.back()["id"], c.id);
    EXPECT_EQ(roots.back()["label"], c.label);
  }
  // The same folder under another path text changes nothing.
  fs::create_symlink(base_ / "a", base_ / "alias");
  const auto before = ok("files_local_roots");
  // Both spellings lead to a/Photos, the second only by following the link. The request for
  // writable false is not applied to the folder already shared, so the whole list equals the
  // earlier one.
  EXPECT_EQ(ok("files_add_root", {{"dir", (base_ / "alias/../a/Photos").string()}, {"writable", false}}), before);
  EXPECT_EQ(ok("files_add_root", {{"dir", (base_ / "alias/Photos").string()}, {"writable", false}}), before);
  EXPECT_EQ(err("files_add_root", {{"dir", (base_ / "none").string()}, {"writable", false}}),
            (base_ / "none").string() + ": No such file or directory");
  write_file(base_ / "plain", "x");
  EXPECT_EQ(err("files_add_root", {{"dir", (base_ / "plain").string()}, {"writable", false}}),
            "root is not a directory");
  // The repeated and failed adds wrote nothing more to the settings file: it holds the three
  // folders.
  auto saved = files::read_files_settings(read_file(data_ / "files.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->roots.size(), 3u);

  // A peer holds a connection to the current service; removing a folder
  // (even one that does not exist) restarts the service and ends it.
  const auto old_token = service_token();
  const auto old_port = service_port();
  auto client = files::FileClient::make(
      std::make_shared<files::TcpConnector>(base::SocketAddr::v4({127, 0, 0, 1}, old_port)), old_token);
  ASSERT_TRUE(files::file_client_request(*client, files::Roots{}).ok());
  auto held = client->take_idle();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(ok("files_remove_root", {{"id", "no-such-id"}}), before);
  EXPECT_NE(service_token(), old_token);
  EXPECT_NE(service_port(), old_port);
  EXPECT_FALSE(files::file_connection_exchange(*held, files::Roots{}).ok()) << "the old connection was closed";
  // The client's idle connection was taken out above, so this request must connect anew, to the
  // old port, and is refused there before a token is looked at.
  auto again = files::file_client_request(*client, files::Roots{});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "connection: Connection refused") << "the old listener is gone";

  EXPECT_EQ(ok("files_remove_root", {{"id", "photos"}}).size(), 2u);
}

TEST_F(FilesCommandsTest, SavingSettingsRestartsOnlyWhenSharingChanges) {
  share("s");
  auto current = ok("files_state");
  EXPECT_EQ(current["roots"][0]["id"], "s");
  const auto token = service_token();

  // Values outside the range are brought to its nearest end and not refused: 0 becomes 1, and 1000
  // becomes 64. The stored settings are what the command answers, so the page sees the corrected
  // numbers.
  current["maxActive"] = 0;
  current["defaultChunkMb"] = 1000;
  auto stored = ok("files_save_settings", {{"settings", current}});
  EXPECT_EQ(stored["maxActive"], 1);
  EXPECT_EQ(stored["defaultChunkMb"], 64);
  EXPECT_EQ(service_token(), token) << "transfer defaults alone keep the service";
  auto on_disk = files::read_files_settings(read_file(data_ / "files.json"));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->max_active, 1u);

  // The right to write belongs to what is shared, so this save restarts the service, which shows
  // as a new token. The folder was shared as writable; the answer combines its own flag with the
  // general right.
  current["perms"]["write"] = false;
  ok("files_save_settings", {{"settings", current}});
  EXPECT_NE(service_token(), token);
  EXPECT_EQ(ok("files_local_roots")[0]["writable"], false) << "no write right: no folder is writable";

  // Missing keys take the defaults; a duplicate is refused.
  EXPECT_EQ(ok("files_save_settings", {{"settings", Json::object()}})["roots"], Json::array());
  // Sent as raw text because a Json object cannot hold the same key twice, so the duplicate would
  // be lost before it reached the command.
  auto r = call_raw("files_save_settings", R"({"settings":{"maxActive":1,"maxActive":2}})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("duplicate field `maxActive`"), std::string::npos) << r.json;
}

TEST_F(FilesCommandsTest, LocalFoldersAndPlaces) {
  write_file(home_ / "b", "bb");
  write_file(home_ / "A", "a");
  fs::create_directories(home_ / "c");
  fs::create_symlink("b", home_ / "link");
  // An empty path means the home folder, which SetUp has pointed into the temporary folder.
  // Folders come first, then the rest by name.
  auto listed = ok("files_list_local", {{"path", ""}});
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "A", "b", "link"}));
  EXPECT_EQ(listed[2]["path"], (home_ / "b").string());
  EXPECT_EQ(listed[2]["size"], 2);
  // The link is described as itself and not followed: its size is 0 although the file it points to
  // has 2 bytes.
  EXPECT_EQ(listed[3]["kind"], "symlink");
  EXPECT_EQ(listed[3]["size"], 0);
  EXPECT_EQ(err("files_list_local", {{"path", (home_ / "nope").string()}}),
            (home_ / "nope").string() + ": No such file or directory");

  fs::create_directories(home_ / "Desktop");
  fs::create_directories(home_ / "Downloads");
  auto places = ok("files_local_places");
  // A place's id is its full path, so it can be passed on as the path of files_list_local.
  EXPECT_EQ(base::dump_json(places),
            "[{\"id\":\"" + home_.string() + "\",\"label\":\"Home\",\"writable\":true},{\"id\":\"" +
                (home_ / "Desktop").string() + "\",\"label\":\"Desktop\",\"writable\":true},{\"id\":\"" +
                (home_ / "Downloads").string() +
                "\",\"label\":\"Downloads\",\"writable\":true},{\"id\":\"/\",\"label\":\"/\",\"writable\":false}]");
}

TEST_F(FilesCommandsTest, StartUpReadsTheSettingsFileAndSharesNothingByDefault) {
  EXPECT_EQ(ok("files_local_roots"), Json::array()) << "a fresh start shares nothing";
  fs::create_directories(base_ / "kept");
  // The second folder in the file, "/no/such", does not exist. It is left out at start and the
  // first one is kept, so one missing folder does not spoil the rest.
  write_file(data_ / "files.json",
             R"({"roots":[{"id":"k","label":"K","dir":")" + (base_ / "kept").string() +
                 R"(","writable":true},{"id":"g","label":"G","dir":"/no/such","writable":true}]})");
  // A slot of its own, so the settings file just written is read as at a fresh start while the
  // fixture's service goes on undisturbed.
  FilesStateSlot slot;
  setup_file_service(slot, data_, events_);
  auto state = slot.get();
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->settings.roots.size(), 1u);
  EXPECT_EQ(state->settings.roots[0].id, "k");
  // No peer has connected yet, so the first will be number 1.
  EXPECT_EQ(state->next_number, 1u);
}

TEST(ClipboardFilesEvent, WritesSessionAndOffer) {
  ipc::RecordingEventSink sink;
  // The offer is passed on whole under "offer", beside the session id. The payload is compared as
  // text, so the order of the keys counts too: they come out as they were put in, not sorted.
  emit_clipboard_files(sink, "s1", Json{{"offerId", "o1"}, {"files", Json::array()}, {"totalBytes", 0}});
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].name, "clipboard://files");
  EXPECT_EQ(sink.events()[0].payload, R"({"sessionId":"s1","offer":{"offerId":"o1","files":[],"totalBytes":0}})");
}

}  // namespace
}  // namespace tr::filecmds
