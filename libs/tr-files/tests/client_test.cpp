/*
 * Tests the file client at three levels: the cancel token and TCP connect on their own, whole
 * requests against a real server on the loopback address, and retry and reply handling against
 * scripted streams. The scripted part encodes replies into bytes ahead of time and hands out one
 * script per connect, so a test decides exactly where a connection ends. The server part covers
 * what needs real sockets, such as idle connections closed by the other end and the limit on
 * pooled ones.
 */
#include "tr/files/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "mem_stream.hpp"
#include "server_fixture.hpp"
#include "tr/files/frame.hpp"

namespace tr::files {
namespace {

using namespace testing;

tr::base::SocketAddr loopback(std::uint16_t port) { return tr::base::SocketAddr::v4({127, 0, 0, 1}, port); }

// Frames as a server would send them, one canned reply stream per connection.
std::string frames(const std::vector<Msg>& replies) {
  // The replies go through the real frame writer, so the client decodes them just as it would from
  // a socket.
  MemStream s;
  for (const auto& m : replies) EXPECT_TRUE(write_frame(s, m).ok());
  return s.written();
}

// Reads are served from the script and run into its end once the replies are used up, which plays
// the part of a dropped connection. What the client writes is accepted and not checked. There is
// no abort handle, so a token can't interrupt this stream.
class CannedStream final : public DuplexStream {
 public:
  explicit CannedStream(std::string input) : inner_(std::move(input)) {}
  IoResult read_exact(std::span<std::uint8_t> out) override { return inner_.read_exact(out); }
  IoResult write_all(tr::base::ByteView b) override { return inner_.write_all(b); }
  IoResult flush() override { return {}; }
  void abort() override {}
  std::optional<AbortHandle> abort_handle() override { return std::nullopt; }

 private:
  MemStream inner_;
};

// Each connect hands out the next canned reply script.
class CannedConnector final : public StreamConnector {
 public:
  explicit CannedConnector(std::vector<std::vector<Msg>> scripts) : scripts_(std::move(scripts)) {}
  // Running out of scripts is a connect error and leaves connects_ as it was, so the counter holds
  // successful connects only.
  StreamResult connect() override {
    if (connects_ >= scripts_.size()) return tr::base::Err{FileIoError{IoKind::Other, "no more scripts"}};
    return std::unique_ptr<DuplexStream>(std::make_unique<CannedStream>(frames(scripts_[connects_++])));
  }
  std::size_t connects_ = 0;

 private:
  std::vector<std::vector<Msg>> scripts_;
};

// Walks a token through pause, cancel and registration in different orders. The counter shows when
// the handle fired: at registration if the token was already cancelled, otherwise at the cancel.
TEST(CancelToken, RegisterCancelAndPause) {
  struct Case {
    const char* name;
    bool pause_first;
    bool cancel_before_register;
    bool expect_called_at_register;
    bool expect_called_at_cancel;
  };
  const Case cases[] = {
      {"registered then cancelled", false, false, false, true},
      {"registered after cancel is called at once", false, true, true, false},
      {"pause fires nothing, a later cancel does", true, false, false, true},
  };
  for (const auto& c : cases) {
    CancelToken t;
    int calls = 0;
    if (c.pause_first) {
      EXPECT_TRUE(t.request_pause()) << c.name;
      EXPECT_FALSE(t.request_pause()) << c.name << ": only from active";
      EXPECT_EQ(t.state(), CancelToken::State::PauseRequested) << c.name;
    }
    if (c.cancel_before_register) t.cancel();
    t.register_abort(AbortHandle([&] { ++calls; }));
    EXPECT_EQ(calls, c.expect_called_at_register ? 1 : 0) << c.name;
    // Cancelled twice on purpose: the second call must find no handle left to fire.
    t.cancel();
    t.cancel();
    EXPECT_EQ(calls, 1) << c.name << ": each handle is called once in all";
    EXPECT_EQ(t.registered(), 0u) << c.name;
    EXPECT_FALSE(t.request_pause()) << c.name << ": a cancelled token stays cancelled";
    EXPECT_EQ(t.state(), CancelToken::State::Cancelled) << c.name;
  }
  CancelToken t;
  // A stream may have no handle to offer, as CannedStream does; registering that must add nothing.
  t.register_abort(std::nullopt);
  EXPECT_EQ(t.registered(), 0u);
}

// Races registration against one cancel. A handle added before the cancel is fired by it, one
// added after is fired at once, and none may fall between the two. So each round must count 4 × 50
// = 200 calls.
TEST(CancelToken, EveryHandleRegisteredDuringACancelIsCalled) {
  for (int round = 0; round < 50; ++round) {
    CancelToken t;
    constexpr int kThreads = 4, kPerThread = 50;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Spinning makes the threads start close together, so that their registrations overlap the
        // cancel.
        while (!go.load()) {}
        for (int k = 0; k < kPerThread; ++k) t.register_abort(AbortHandle([&] { calls.fetch_add(1); }));
      });
    }
    go = true;
    t.cancel();
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), kThreads * kPerThread) << "round " << round;
  }
}

TEST_F(ServerFixture, CancelBreaksABlockedReadAndConnectErrorsAreTheSystemsText) {
  start();
  auto s = connect_tcp(loopback(listener_->port()), kPeerConnectTimeout);
  ASSERT_TRUE(s.ok()) << s.error().text;
  auto stream = std::move(*s);
  CancelToken token;
  token.register_abort(stream->abort_handle());
  EXPECT_EQ(token.registered(), 1u);
  std::thread canceller([&] {
    // The pause gives the main thread time to block in the read first, so that the cancel has to
    // break a read under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  std::uint8_t byte = 0;
  // The server never speaks first: only the cancel ends this read.
  auto r = stream->read_exact({&byte, 1});
  // The thread uses token by reference and has to end before token does.
  canceller.join();
  EXPECT_FALSE(r.ok());

  // The port is read before the listener goes; with nothing listening there, the system refuses
  // the next connect.
  const auto port = listener_->port();
  listener_.reset();
  auto refused = connect_tcp(loopback(port), kPeerConnectTimeout);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Connection refused");
  EXPECT_EQ(FileClientError::connection(refused.error()).message(), "connection: Connection refused");
}

TEST(ConnectTcp, ASilentAddressTimesOut) {
  // A listener whose accept queue is full drops further handshakes, which
  // then never complete.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, and getsockname below reads
  // which.
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const auto addr = loopback(ntohs(a.sin_port));
  // Holds the successful connections open. Nobody accepts them, so they keep their places in the
  // queue.
  std::vector<std::unique_ptr<DuplexStream>> fillers;
  std::optional<FileIoError> failure;
  // How many connections fit with a backlog of 0 is up to the kernel, so the loop goes on until
  // one fails, with at most 8 tries of 300 ms.
  for (int i = 0; i < 8 && !failure; ++i) {
    auto s = connect_tcp(addr, std::chrono::milliseconds(300));
    if (s) {
      fillers.push_back(std::move(*s));
    } else {
      failure = s.error();
    }
  }
  ::close(l);
  ASSERT_TRUE(failure.has_value()) << "the accept queue never filled";
  EXPECT_EQ(failure->text, "connection timed out");
  EXPECT_EQ(failure->kind, IoKind::TimedOut);
}

class ClientFixture : public ServerFixture {
 protected:
  // An empty token stands for the fixture's own valid one; a test passes another to be refused.
  std::shared_ptr<FileClient> client(std::string token = {}) {
    return FileClient::make(std::make_shared<TcpConnector>(loopback(listener_->port())),
                            token.empty() ? token_ : token);
  }
};

TEST_F(ClientFixture, BrowsesAndEditsARealServer) {
  write_file(root_ + "/docs/a.txt", "alpha");
  write_file(root_ + "/docs/sub/b.txt", "bravo!");
  start();
  auto c = client();

  auto listed = file_client_request(*c, List{"r1", "docs"});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  auto* entries = std::get_if<Entries>(&*listed);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->entries.size(), 2u);
  // "sub" comes ahead of "a.txt", so folders are listed before files and not in plain name order.
  EXPECT_EQ(entries->entries[0].name, "sub");

  auto st = file_client_stat(*c, "r1", "docs/a.txt");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->size, 5u);
  // A missing file is a successful answer without a value, not an error.
  auto absent = file_client_stat(*c, "r1", "docs/none.txt");
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_FALSE(absent->has_value());

  auto tree = file_client_tree(*c, "r1", "docs", 100);
  ASSERT_TRUE(tree.ok());
  // The three are a.txt, sub and sub/b.txt: the walk counts folders as well as files and leaves
  // out the starting folder.
  EXPECT_EQ(tree->entries.size(), 3u);
  EXPECT_FALSE(tree->truncated);
  // A limit below the real count returns that many entries and sets the flag.
  auto cut = file_client_tree(*c, "r1", "docs", 1);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->entries.size(), 1u);
  EXPECT_TRUE(cut->truncated);

  // The search starts at the root of the share and must find b.txt two folders down by part of its
  // name.
  auto found = file_client_request(*c, Search{"r1", "", "b.t", 10});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(std::get<Entries>(*found).entries.size(), 1u);

  ASSERT_TRUE(file_client_mkdir(*c, "r1", "new").ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/new"));
  ASSERT_TRUE(file_client_request(*c, Rename{"r1", "new", "renamed"}).ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/renamed"));
  ASSERT_TRUE(file_client_delete(*c, "r1", "docs").ok());
  EXPECT_FALSE(fs::exists(root_ + "/docs")) << "delete through the client is recursive";
  EXPECT_TRUE(c->has_idle());
}

TEST_F(ClientFixture, ErrorsShowTheirDisplayTexts) {
  write_file(root_ + "/f.txt", "x");
  // Without the write right, the Mkdir case below has to fail on the server.
  start(Perms{true, false, false});
  auto c = client();
  struct Case {
    const char* name;
    Msg request;
    std::string text;
  };
  // An empty text means that only the kind of error is checked, since the server's wording is not
  // fixed by this test.
  const Case cases[] = {
      {"missing folder", List{"r1", "nope"}, "not found: nope"},
      {"unknown root", List{"zz", ""}, ""},
      {"no write right", Mkdir{"r1", "d"}, ""},
      {"path escape", Stat{"r1", "../outside"}, ""},
  };
  for (const auto& k : cases) {
    auto r = file_client_request(*c, k.request);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().kind, FileClientError::Kind::Remote) << k.name;
    if (!k.text.empty()) {
      EXPECT_NE(r.error().message().find(k.text), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(r.error().message(), r.error().text) << k.name << ": a server's message is shown as it is";
    EXPECT_TRUE(c->has_idle()) << k.name << ": an error reply leaves the connection idle for reuse";
  }

  // As long as a real token but wrong, so it is the value that gets refused. The refusal comes at
  // the hello, which is why no idle connection may remain.
  auto wrong = client(std::string(64, 'f'));
  auto refused = file_client_stat(*wrong, "r1", "f.txt");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "bad session token or version");
  EXPECT_FALSE(wrong->has_idle());

  const struct {
    FileClientError e;
    const char* text;
  } texts[] = {
      {FileClientError::unexpected_reply(), "unexpected reply from the remote file service"},
      {FileClientError::cancelled(), "cancelled"},
      {FileClientError::other("hash mismatch after 3 tries"), "hash mismatch after 3 tries"},
      {FileClientError::connection({IoKind::TimedOut, "Resource temporarily unavailable"}),
       "connection: Resource temporarily unavailable"},
      // The stream's own time-out: a peer that took the connection and never answered.
      {FileClientError::connection(errno_error(EAGAIN)), "The other computer did not answer within 30 s."},
      // The connect's time-out keeps its own text.
      {FileClientError::connection({IoKind::TimedOut, "connection timed out", ETIMEDOUT}),
       "connection: connection timed out"},
  };
  // The time-out kind alone does not bring up the 30 s sentence: two rows carry IoKind::TimedOut
  // and keep their own text.
  for (const auto& t : texts) EXPECT_EQ(fmt_files_client_error(t.e), t.text);
}

TEST_F(ClientFixture, ADeadIdleConnectionCostsOneReconnectInsideTheRequest) {
  write_file(root_ + "/f.txt", "x");
  ListenerOptions opts;
  // Short enough for the server to drop the idle connection while the test waits; the loop below
  // allows it up to 100 × 20 ms = 2 s.
  opts.idle_timeout = std::chrono::milliseconds(150);
  start({true, true, true}, SymlinkPolicy::Deny, true, opts);
  auto c = client();
  ASSERT_TRUE(file_client_stat(*c, "r1", "f.txt").ok());
  ASSERT_TRUE(c->has_idle());
  // The server ends the idle connection; the next request must not see it.
  for (int i = 0; i < 100 && listener_->active_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(listener_->active_connections(), 0u);
  // The pool still holds the ended connection, so this passes only if the client replaces it
  // without showing an error.
  auto again = file_client_stat(*c, "r1", "f.txt");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->has_value());
}

// Six threads send 20 requests each through one client. A reply that reached the wrong thread or
// was cut short would show up as a failed call, a missing value or a size other than 5.
TEST_F(ClientFixture, ManyThreadsShareOneClient) {
  write_file(root_ + "/f.txt", "hello");
  start();
  auto c = client();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = file_client_stat(*c, "r1", "f.txt");
        if (!r || !r->has_value() || (*r)->size != 5) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(c->has_idle()) << "one connection stays idle for the next request";
}

TEST_F(ClientFixture, ThePoolIsBoundedKeepsTheNewestAndNeverHandsOutAnEndedConnection) {
  write_file(root_ + "/f.txt", "x");
  start();
  auto c = FileClient::make(std::make_shared<TcpConnector>(loopback(listener_->port())), token_, /*max_idle=*/2);
  // Opens an authenticated connection outside the pool, so the test can hold several at once and
  // decide the order in which they are returned.
  auto open = [&] {
    auto s = c->connector()->connect();
    EXPECT_TRUE(s.ok());
    auto conn = client_hello(std::move(*s), token_);
    EXPECT_TRUE(conn.ok());
    return std::move(*conn);
  };
  std::vector<FileConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(open());
  // The addresses are noted before the connections move into the pool. They serve for comparison
  // only, as two of the streams will be gone by then.
  std::vector<DuplexStream*> streams;
  for (auto& h : held) streams.push_back(h.stream.get());
  // Returned in the order 0 to 3 with room for two, so 0 and 1 are closed and 2 and 3 stay.
  for (auto& h : held) c->put_idle(std::move(h));
  EXPECT_EQ(c->idle_count(), 2u) << "the longest idle ones are closed";
  // The server notices the closed ends a little later, so its count is polled for up to 1 s.
  for (int i = 0; i < 100 && listener_->active_connections() > 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener_->active_connections(), 2u);
  auto newest = c->take_idle();
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->stream.get(), streams[3]) << "the most recently used one comes first";
  // Put back so that the pool holds two connections again when the service stops.
  c->put_idle(std::move(*newest));

  // The service goes away (as when its share is revoked): its ends of the
  // pooled connections close, and the pool hands none of them out.
  listener_->stop();
  // Looking for a live connection also throws out the dead ones, hence the count of 0 after it.
  EXPECT_FALSE(c->take_idle().has_value());
  EXPECT_EQ(c->idle_count(), 0u);
}

// Each row gives the reply scripts, one per connection, the call to make, the error text expected
// and the number of connects. A connection lost after the hello earns one new attempt; a refused
// hello or an unfitting reply earns none.
TEST(FileClient, RetriesOnceAndMapsRepliesByKind) {
  const HelloOk hello{7, {true, true, true}, {{"r", "R", true}}};
  struct Case {
    const char* name;
    std::vector<std::vector<Msg>> scripts;
    std::function<ClientResult<void>(FileClient&)> call;
    std::string error;  // empty: success
    std::size_t connects;
  };
  // Drops the stat value so that all three calls share one signature.
  auto stat = [](FileClient& c) -> ClientResult<void> {
    auto r = file_client_stat(c, "r", "x");
    if (!r) return tr::base::Err{r.error()};
    return {};
  };
  auto mkdir = [](FileClient& c) { return file_client_mkdir(c, "r", "x"); };
  auto del = [](FileClient& c) { return file_client_delete(c, "r", "x"); };
  // A script with only the hello ends just as the request waits for its answer. Two such scripts
  // in a row use up the single retry, and the end-of-file error comes through.
  const Case cases[] = {
      {"hello of another version is accepted", {{hello, StatOk{}}}, stat, "", 1},
      {"wrong reply kind to stat: the connection is kept",
       {{hello, Ok{}}},
       stat,
       "unexpected reply from the remote file service",
       1},
      {"connection dies, second connection answers", {{hello}, {hello, StatOk{}}}, stat, "", 2},
      {"connection dies twice", {{hello}, {hello}}, stat, "connection: unexpected end of file", 2},
      {"hello refused is not retried",
       {{Error{ErrorCode::Unauthorized, "bad session token or version"}}},
       stat,
       "bad session token or version",
       1},
      {"a reply to hello of another kind", {{Ok{}}}, stat, "unexpected reply from the remote file service", 1},
      {"mkdir succeeds on any reply but an error", {{hello, StatOk{}}}, mkdir, "", 1},
      {"delete succeeds on any reply but an error", {{hello, Entries{}}}, del, "", 1},
      {"delete fails on an error",
       {{hello, Error{ErrorCode::Forbidden, "no delete right"}}},
       del,
       "no delete right",
       1},
      {"connect failure", {}, stat, "connection: no more scripts", 1},
  };
  for (const auto& k : cases) {
    auto connector = std::make_shared<CannedConnector>(k.scripts);
    auto c = FileClient::make(connector, "tok");
    auto r = k.call(*c);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), k.error) << k.name;
    // With no scripts the connector fails before it counts, so that row is compared with 0.
    EXPECT_EQ(connector->connects_, k.scripts.empty() ? 0u : k.connects) << k.name;
  }
}

TEST(FileClient, TracesExchangesButNeverTheHello) {
  const HelloOk hello{1, {true, true, true}, {}};
  // The first connection answers one request with an error and then ends. The second offers only
  // the hello, so the retry of the second request fails too.
  auto connector = std::make_shared<CannedConnector>(
      std::vector<std::vector<Msg>>{{hello, Error{ErrorCode::NotFound, "gone"}}, {hello}});
  auto c = FileClient::make(connector, "secret-token");
  ::setenv("TR_FILES_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  auto r = file_client_request(*c, Stat{"r", "x"});
  auto second = file_client_request(*c, Stat{"r", "y"});  // idle connection is at its end: nothing traced
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TR_FILES_TRACE");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(second.ok());
  // Compares the whole output, so a line for the hello, the token or the unanswered second request
  // would fail the test.
  EXPECT_EQ(err, "cli -> Stat { root: \"r\", path: \"x\" } | <- Error { code: NotFound, message: \"gone\" }\n");
}

}  // namespace
}  // namespace tr::files
