#include "tr/accounts/fleet_shell.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tr/base/base64.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/test/acct_test_service.hpp"

namespace tr::accounts {
namespace {

using base::Bytes;
using base::Json;

// Takes the kind as a plain number so that tests can also build frames of unknown kinds, such as 7
// and 9.
Bytes frame(std::uint8_t kind, const Bytes& payload) {
  return encode_shell_frame(static_cast<ShellFrameKind>(kind), payload);
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ShellFrames, EncodedForms) {
  // A frame is one kind byte, a four-byte length with the high byte first, then the payload. Here
  // the length is 9: two bytes each for 80 columns and 24 rows, then the 5 bytes of the ticket.
  EXPECT_EQ(base::base64_encode(ticket_frame(80, 24, "abcde")), "AQAAAAkAUAAYYWJjZGU=");
  EXPECT_EQ(base::base64_encode(frame(3, {'h', 'i'})), "AwAAAAJoaQ==");
  // Columns come before rows, each with the high byte first: 0x1234 becomes 0x12, 0x34.
  EXPECT_EQ(resize_frame(0x1234, 0x0102), (Bytes{4, 0, 0, 0, 4, 0x12, 0x34, 0x01, 0x02}));
}

TEST(ShellStreamDecoder, FramesToEvents) {
  using K = ShellEvent::Kind;
  const ShellEvent data_ab{K::Data, {'a', 'b'}, 0, {}};
  const ShellEvent data_c{K::Data, {'c'}, 0, {}};
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    std::vector<ShellEvent> events;
    bool finished;
  };
  const Bytes ab = frame(3, {'a', 'b'});
  // An exit code is a signed 32-bit number, so four bytes of 255 mean -1. The announced length 0,
  // 1, 0, 1 is 65537, one above the limit, and is refused from the header alone, before any
  // payload arrives. Once a terminal event has come, data later in the same piece is still
  // delivered, but a second terminal event is not, and later pieces are ignored. Bad UTF-8 is
  // repaired in an error text but makes a ticket frame invalid.
  const Case cases[] = {
      {"two data frames in one piece, in order", {concat(ab, frame(3, {'c'}))}, {data_ab, data_c}, false},
      {"a frame split across pieces is one event",
       {Bytes(ab.begin(), ab.begin() + 3), Bytes(ab.begin() + 3, ab.end())},
       {data_ab},
       false},
      {"ticket, keepalive and size frames are dropped",
       {concat(concat(frame(1, {0, 80, 0, 24, 'x'}), frame(2, {})), frame(4, {0, 1, 0, 2, 9}))},
       {},
       false},
      {"exit -1", {frame(5, {255, 255, 255, 255})}, {{K::Exit, {}, -1, {}}}, true},
      {"frames after exit in the same piece still count",
       {concat(frame(5, {0, 0, 0, 3}), ab)},
       {{K::Exit, {}, 3, {}}, data_ab},
       true},
      {"one terminal event only", {concat(frame(5, {0, 0, 0, 3}), frame(6, {'x'}))}, {{K::Exit, {}, 3, {}}}, true},
      {"error text with invalid UTF-8 repaired",
       {frame(6, {'n', 'o', 0xff})},
       {{K::Error, {}, 0, "no\xef\xbf\xbd"}},
       true},
      {"kind 7", {frame(7, {})}, {{K::Error, {}, 0, "bad shell frame"}}, true},
      {"short size frame", {frame(4, {0, 1})}, {{K::Error, {}, 0, "bad shell frame"}}, true},
      {"ticket frame that is not UTF-8", {frame(1, {0, 1, 0, 1, 0xc3})}, {{K::Error, {}, 0, "bad shell frame"}}, true},
      {"65537 bytes announced", {Bytes{3, 0, 1, 0, 1}}, {{K::Error, {}, 0, "shell frame too large"}}, true},
      {"65536 bytes accepted", {frame(3, Bytes(65536, 7))}, {{K::Data, Bytes(65536, 7), 0, {}}}, false},
      {"nothing after the end is read", {frame(5, {0, 0, 0, 0}), ab}, {{K::Exit, {}, 0, {}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new decoder, since one keeps partial frames and its finished state between
    // pushes.
    ShellStreamDecoder decoder;
    std::vector<ShellEvent> got;
    for (const auto& piece : c.pieces)
      for (auto& e : decoder.push(piece)) got.push_back(std::move(e));
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(decoder.finished(), c.finished);
  }
  // Bytes reach the page as an array of numbers, so values such as 0 and 255 need no text
  // encoding.
  EXPECT_EQ(base::dump_json(ShellEvent{K::Data, {0, 255}, 0, {}}.payload()), R"({"data":[0,255]})");
  EXPECT_EQ(base::dump_json(ShellEvent{K::Exit, {}, -1, {}}.payload()), R"({"exit":-1})");
}

TEST(PipeIds, PlainCharactersOnly) {
  // The id becomes part of the request path, as in /v1/fleet/pipe/<id>/send, so characters with a
  // meaning in a URL are refused. The length may be 1 to 64.
  const std::pair<std::string, bool> cases[] = {
      {"p", true},
      {"Pipe_01-x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"../x", false},
      {"a/b", false},
      {"a?b", false},
      {"a%2f", false},
      {"a b", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_pipe_id(id), ok) << id;
}

// Collects the page's events; shared with the reader thread.
struct EventLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;

  // Waits for at least n events in total since the log was made, not n new ones. Returns false on
  // timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return events.size() >= n; });
  }
  // Returns a copy, so the caller can look through it without the lock while the reader goes on
  // adding events.
  std::vector<std::pair<std::string, Json>> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class FleetShellCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to be running before its base URL is read below.
    ASSERT_TRUE(service.start());
    service.set_device_side(test::AcctTestService::DeviceSide::Script);
    service.set_recv_hold(std::chrono::milliseconds(100));
    config.base = service.base_url();
    // Reads the fixture's member at the time of the call, so a test can change or clear the token
    // after SetUp.
    config.read_token = [this] { return token; };
    // Copies the shared pointer rather than capturing the fixture, so the log lives as long as any
    // callback that writes to it.
    config.emit = [log = log](const std::string& name, const Json& payload) {
      std::lock_guard lock(log->mutex);
      log->events.emplace_back(name, payload);
      log->cv.notify_all();
    };
    config.first_backoff = std::chrono::milliseconds(5);
    config.max_backoff = std::chrono::milliseconds(40);
  }
  void TearDown() override {
    for (const auto& id : service.pipe_ids()) {
      // Fetched before the close, which drops the entry. Waiting for the reader keeps it from
      // running on while the fixture's members are destroyed. Pipes a test has already closed give
      // no shell here, and closing them again does no harm.
      auto shell = state.find(id);
      fleet_shell_close(state, config, id);
      if (shell) {
        EXPECT_TRUE(shell->wait_reader_done(std::chrono::seconds(10)));
      }
    }
  }

  test::AcctTestService service;
  std::string token = "tfm_fleet/member_1";
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  FleetShellState state;
  FleetShellConfig config;
};

TEST_F(FleetShellCalls, OpenSendsTheTicketFirstThenStreamsOutput) {
  service.set_next_ticket("abcde");
  auto id = fleet_shell_open(state, config, 42, 80, 24);
  ASSERT_TRUE(id.ok()) << id.error();
  auto log_requests = service.requests();
  // At least two, not exactly two: the reader may already have sent its first poll by now.
  ASSERT_GE(log_requests.size(), 2u);
  EXPECT_EQ(log_requests[0].target, "/v1/fleet/shell/42/open");
  EXPECT_EQ(log_requests[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(log_requests[1].target, "/v1/fleet/pipe/" + *id + "/send");
  EXPECT_EQ(log_requests[1].body, R"({"data":"AQAAAAkAUAAYYWJjZGU="})");

  ASSERT_TRUE(fleet_shell_write(state, config, *id, base::as_bytes(std::string_view("hi"))).ok());
  ASSERT_TRUE(fleet_shell_resize(state, config, *id, 100, 30).ok());
  auto frames = service.frames_sent(*id);
  // The ticket sent by the open is frame 0, so the input and the resize are frames 1 and 2.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(base::base64_encode(frames[1]), "AwAAAAJoaQ==");
  EXPECT_EQ(frames[2], resize_frame(100, 30));

  // A frame split across two recv replies reaches the page once.
  const Bytes out = frame(3, {'o', 'k'});
  // The cut after 4 bytes falls inside the 5-byte header, so the decoder has to keep even an
  // incomplete length for the next reply.
  service.push_piece(*id, Bytes(out.begin(), out.begin() + 4));
  service.push_piece(*id, Bytes(out.begin() + 4, out.end()));
  service.push_piece(*id, frame(5, {0, 0, 0, 7}));
  ASSERT_TRUE(log->wait_for(2));
  auto shell = state.find(*id);
  ASSERT_TRUE(shell);
  // With the reader done no further event can arrive, which makes the exact count below reliable.
  ASSERT_TRUE(shell->wait_reader_done(std::chrono::seconds(10))) << "an exit frame ends the reader";
  auto events = log->snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "fleet://shell/" + *id);
  EXPECT_EQ(base::dump_json(events[0].second), R"({"data":[111,107]})");
  EXPECT_EQ(base::dump_json(events[1].second), R"({"exit":7})");
  EXPECT_TRUE(state.find(*id)) << "the entry stays until closed";

  fleet_shell_close(state, config, *id);
  EXPECT_TRUE(service.pipe_closed(*id));
  EXPECT_EQ(fleet_shell_write(state, config, *id, base::as_bytes(std::string_view("x"))).error(), "no such shell");
  // Writing to a closed shell reports an error, but closing it again is accepted without one.
  fleet_shell_close(state, config, *id);  // a second close is fine
}

TEST_F(FleetShellCalls, ErrorFrameAndBadFrameEndTheReaderWithAnErrorEvent) {
  const std::pair<Bytes, std::string> cases[] = {
      {frame(6, {'g', 'o', 'n', 'e'}), "gone"},
      {Bytes{3, 0, 1, 0, 1}, "shell frame too large"},
      {frame(9, {}), "bad shell frame"},
  };
  for (const auto& [piece, text] : cases) {
    // The log is shared by all the cases, so each one counts from where the previous one stopped.
    const std::size_t before = log->snapshot().size();
    auto id = fleet_shell_open(state, config, 1, 80, 24);
    ASSERT_TRUE(id.ok()) << id.error();
    service.push_piece(*id, piece);
    auto shell = state.find(*id);
    ASSERT_TRUE(shell->wait_reader_done(std::chrono::seconds(10))) << text;
    auto events = log->snapshot();
    ASSERT_EQ(events.size(), before + 1) << text;
    EXPECT_EQ(events.back().second, Json({{"error", text}}));
  }
}

TEST_F(FleetShellCalls, EmptyPollsBackOff) {
  // With no hold, empty polls are answered at once, so the client's own growing pause is what
  // limits their number.
  service.set_recv_hold(std::chrono::milliseconds(0));
  auto id = fleet_shell_open(state, config, 1, 80, 24);
  ASSERT_TRUE(id.ok()) << id.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::size_t recvs = 0;
  for (const auto& r : service.requests()) recvs += r.target.ends_with("/recv") ? 1 : 0;
  // 5, 10, 20, 40, 40, ... ms apart: about a dozen in 400 ms, not hundreds.
  EXPECT_GE(recvs, 3u);
  EXPECT_LE(recvs, 20u);
}

TEST_F(FleetShellCalls, OpenFailures) {
  token.clear();
  EXPECT_EQ(fleet_shell_open(state, config, 1, 80, 24).error(), "not signed in to an organisation");
  EXPECT_TRUE(service.requests().empty()) << "no request without a token";

  token = "tfm_someone_else";
  EXPECT_EQ(fleet_shell_open(state, config, 1, 80, 24).error(), "not a fleet member");
  token = "tfm_fleet/member_1";

  // Each reply is a 200 whose body can't be used. A pipe id that is absent or not a string counts
  // as missing, while an empty one is present but invalid. The path-like id must be refused before
  // it is put into a request.
  const std::pair<std::string, std::string> replies[] = {
      {R"({"pipe_id":"p1"})", "no ticket"},
      {R"({"pipe_id":5,"ticket":"t"})", "no pipe id"},
      {R"([1,2])", "no pipe id"},
      {R"({"pipe_id":"../../v1/acct/x","ticket":"t"})", "invalid pipe id"},
      {R"({"pipe_id":"","ticket":"t"})", "invalid pipe id"},
  };
  for (const auto& [body, error] : replies) {
    service.queue_reply("/v1/fleet/shell/1/open", 200, body);
    EXPECT_EQ(fleet_shell_open(state, config, 1, 80, 24).error(), error) << body;
  }
  EXPECT_FALSE(state.find("p1"));

  // The first frame is refused: nothing is registered.
  service.queue_reply("/v1/fleet/shell/1/open", 200, R"({"pipe_id":"p2","ticket":"t"})");
  EXPECT_EQ(fleet_shell_open(state, config, 1, 80, 24).error(), "no such pipe");
  EXPECT_FALSE(state.find("p2"));
  EXPECT_EQ(fleet_shell_resize(state, config, "p2", 1, 1).error(), "no such shell");
}

TEST_F(FleetShellCalls, TheProgramsConfigurationReadsTheStoredToken) {
  auto keyring = std::make_shared<host_service::MemoryCredentialStore>();
  // Without a file path, the in-memory credential store is the only place for the token.
  auto tokens = std::make_shared<FleetTokenStore>(keyring, std::nullopt);
  auto program = make_fleet_shell_config(tokens, config.emit);
  program.base = service.base_url();
  EXPECT_EQ(fleet_shell_open(state, program, 1, 80, 24).error(), "not signed in to an organisation");
  ASSERT_TRUE(fleet_set_token(*tokens, token).ok());
  // The same configuration object fails before the token is stored and works afterwards, so the
  // token is read at each open and not when the configuration is made.
  auto id = fleet_shell_open(state, program, 1, 80, 24);
  ASSERT_TRUE(id.ok()) << id.error();
  // The first recorded request already carries the token, which shows that the failed open above
  // sent nothing.
  EXPECT_EQ(service.requests().front().header("authorization"), "Bearer " + token);
}

TEST_F(FleetShellCalls, LongInputGoesOutInFrameSizedPieces) {
  auto id = fleet_shell_open(state, config, 1, 80, 24);
  ASSERT_TRUE(id.ok()) << id.error();
  // 131082 bytes, two full payloads and 10 left over. With the ticket that makes 4 frames, each
  // with 5 bytes of header. Without the split, the frame would exceed the 65536 bytes that the
  // decoder accepts.
  const Bytes input(65536 * 2 + 10, 'x');
  ASSERT_TRUE(fleet_shell_write(state, config, *id, input).ok());
  auto frames = service.frames_sent(*id);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].size(), 5u + 65536);
  EXPECT_EQ(frames[2].size(), 5u + 65536);
  EXPECT_EQ(frames[3].size(), 5u + 10);
}

}  // namespace
}  // namespace tr::accounts
