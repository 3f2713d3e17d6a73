// The two ends of one session's files channel joined by an in-memory
// datagram path, as both computers lay them over the session's link, the
// file streams one opens to the other, and the tables the channel makes
// anew when one fails.

#include "tr/session_files/endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tr/base/blake3.hpp"
#include "tr/files/client.hpp"
#include "tr/files/file_server.hpp"
#include "tr/session_files/session_stream.hpp"
#include "tr/session_files/testing.hpp"
#include "tr/testsupport/eventually.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/threads.hpp"

namespace tr::session_files {
namespace {

using testing::DatagramQueue;
using testing::QueueSink;
using testsupport::eventually;

// This process's pumps, named once their threads run: pumps that end and
// pumps that start are waited for.
bool pumps_become(std::size_t n) {
  return eventually([n] { return testsupport::threads_named("tr-files-chan") == n; });
}

constexpr const char* kSession = "session-1";
const std::string kToken(64, 'a');

SessionLinkEnds ends_of(std::shared_ptr<DatagramQueue> in, std::shared_ptr<DatagramQueue> out, bool initiator) {
  SessionLinkEnds ends;
  ends.make_sink = [out = std::move(out)] { return std::make_unique<QueueSink>(out); };
  ends.receive = [in = std::move(in)](std::vector<base::Bytes>& o, std::size_t max, std::chrono::milliseconds wait) {
    return in->pop(o, max, wait);
  };
  ends.initiator = initiator;
  return ends;
}

struct ChannelPair {
  std::shared_ptr<DatagramQueue> to_host = std::make_shared<DatagramQueue>();
  std::shared_ptr<DatagramQueue> to_viewer = std::make_shared<DatagramQueue>();
  std::shared_ptr<FileChannel> viewer, host;

  ChannelPair() {
    auto v = ends_of(to_viewer, to_host, true);
    auto h = ends_of(to_host, to_viewer, false);
    viewer = *start_file_channel(v, kSession);
    host = *start_file_channel(h, kSession);
  }
  ~ChannelPair() {
    viewer->close(kChannelClosed);
    host->close(kChannelClosed);
  }
};

std::shared_ptr<files::FileServer> server_for(const std::string& root, const std::filesystem::path& dir) {
  files::FileServerConfig config;
  config.roots = {files::Root{root, root, std::filesystem::canonical(dir).string(), true, ""}};
  config.token = kToken;
  config.perms = files::Perms{true, true, false};
  return files::probe_case_sensitivity(std::move(config));
}

// The host's side: accepts one stream on the channel's table of the moment,
// takes its prefix and serves it as a file stream; the outcome of
// serve_file_stream.
base::Result<void, IoError> serve_one(FileChannel& channel, const FileStreamServers& servers) {
  std::optional<stream::StreamHandle> h;
  const auto until = std::chrono::steady_clock::now() + testsupport::kBusyWait;
  while (!h && std::chrono::steady_clock::now() < until) {
    auto table = channel.current();
    if (stream::stream_table_closed_reason(*table)) {
      channel.next_table(table, std::chrono::milliseconds(200));
      continue;
    }
    h = stream::stream_table_accept(table);
  }
  if (!h) return base::Err{IoError(stream::IoErrorKind::TimedOut, "nothing opened")};
  auto s = std::make_unique<SessionStream>(std::move(*h));
  std::uint8_t prefix = 0;
  if (auto r = read_exact(*s, std::span(&prefix, 1)); !r) return r;
  if (prefix != kFilePrefix) return base::Err{IoError(stream::IoErrorKind::Other, "not a file stream")};
  return serve_file_stream(std::move(s), servers);
}

TEST(SessionFileEndpoint, ConnectionIdIsTheSameOnBothComputersAndPerSession) {
  EXPECT_EQ(handoff_connection_id("abc"), handoff_connection_id(std::string("abc")));
  EXPECT_NE(handoff_connection_id("abc"), handoff_connection_id("abd"));
  const std::string text = "tr-cliphandoff/abc";
  const auto hex =
      base::blake3_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).substr(0, 16);
  EXPECT_EQ(handoff_connection_id("abc"), std::stoull(hex, nullptr, 16));
}

TEST(SessionFileEndpoint, FileStreamsReachTheServerTheirIdNames) {
  testsupport::TempDir paste_dir, share_dir;
  auto paste = server_for("paste", paste_dir.path());
  auto share = server_for("share", share_dir.path());
  const std::string paste_id = "0123456789abcdef";

  FileStreamServers both;
  both.paste = [&](const std::string& id) { return id == paste_id ? paste : nullptr; };
  both.shared_folders = [&](std::unique_ptr<files::DuplexStream> s) {
    return files::serve_files_conn(share, std::move(s));
  };
  FileStreamServers pastes_only;
  pastes_only.paste = both.paste;

  struct Case {
    const char* name;
    std::string id;
    const FileStreamServers* servers;
    std::string root;  // empty: closed unserved
  };
  const Case cases[] = {
      {"a running paste", paste_id, &both, "paste"},
      {"a paste that is not running", "fedcba9876543210", &both, ""},
      {"the shared folders", std::string(kSharedFoldersId), &both, "share"},
      {"the shared folders of a computer that shares none", std::string(kSharedFoldersId), &pastes_only, ""},
  };
  ChannelPair pair;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void, IoError> served = base::ok_result;
    std::thread host([&] { served = serve_one(*pair.host, *c.servers); });
    auto stream = HandoffConnector(c.id, pair.viewer->table()).connect();
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    auto hello = files::client_hello(std::move(*stream), kToken);
    if (c.root.empty()) {
      ASSERT_FALSE(hello.ok());
      EXPECT_EQ(hello.error().kind, files::FileClientError::Kind::Connection) << hello.error().message();
    } else {
      ASSERT_TRUE(hello.ok()) << hello.error().message();
      ASSERT_EQ(hello->roots.size(), 1u);
      EXPECT_EQ(hello->roots[0].id, c.root);
      hello->stream.reset();  // ends the connection, and with it the serving
    }
    host.join();
    EXPECT_TRUE(served.ok()) << served.error().text;
  }
}

TEST(SessionFileEndpoint, AnIdCutShortIsAnUnexpectedEnd) {
  ChannelPair pair;
  base::Result<void, IoError> served = base::ok_result;
  bool asked = false;
  FileStreamServers servers;
  servers.paste = [&](const std::string&) -> std::shared_ptr<files::FileServer> {
    asked = true;
    return nullptr;
  };
  std::thread host([&] { served = serve_one(*pair.host, servers); });
  auto opened = stream::rstream_open(pair.viewer->table());
  ASSERT_TRUE(opened.ok());
  SessionStream s(std::move(*opened));
  const std::string cut = "F0123";
  ASSERT_TRUE(write_all(s, base::ByteView(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size())).ok());
  s.close();
  host.join();
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().text, "unexpected end of file");
  EXPECT_FALSE(asked) << "no server is looked up for a partial id";
}

// Each side of a session can find the channel's table failed under it (no
// progress for 10 s, while the picture goes on): the side whose table failed
// makes the next one and tells the other, which gives its own up and
// follows. What waited on the old table ends instead of waiting out its
// hour, the streams opened next carry bytes both ways, and nothing of the
// old tables stays, nor a thread more.
TEST(SessionFileChannel, ATableThatFailedIsMadeAnewAndTheOtherComputerFollows) {
  struct Case {
    const char* name;
    bool viewer_fails, host_fails;
    const char* waiting_ends_with;  // what the viewer's waiting stream reads
  };
  const Case cases[] = {
      {"the viewer's table", true, false, stream::kPeerStoppedAnswering},
      {"the host's table", false, true, kChannelMadeAnew},
      {"both tables", true, true, stream::kPeerStoppedAnswering},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pumps_become(0)) << "the pumps of the case before end";
    ChannelPair pair;
    ASSERT_TRUE(pumps_become(2));
    auto viewer_first = pair.viewer->current();
    auto host_first = pair.host->current();

    // The viewer waits for an answer on the first table, as an ask does.
    auto opened = stream::rstream_open(pair.viewer->table());
    ASSERT_TRUE(opened.ok());
    auto waiting = std::make_unique<SessionStream>(std::move(*opened));
    const std::uint8_t prefix = kSharePrefix;
    ASSERT_TRUE(write_all(*waiting, base::ByteView(&prefix, 1)).ok());
    std::optional<IoError> ended;
    std::thread waiter([&] {
      auto frame = read_handoff_frame(*waiting);
      if (!frame) ended = frame.error();
    });

    if (c.viewer_fails) stream::rstream_fail(*pair.viewer->current(), stream::kPeerStoppedAnswering);
    if (c.host_fails) stream::rstream_fail(*pair.host->current(), stream::kPeerStoppedAnswering);
    const bool followed = eventually([&] { return pair.viewer->generation() == 1 && pair.host->generation() == 1; });
    if (!followed) pair.viewer->close("the test gave up");
    waiter.join();
    ASSERT_TRUE(followed) << "viewer " << pair.viewer->generation() << ", host " << pair.host->generation();
    ASSERT_TRUE(ended.has_value()) << "what waited on the old table ended";
    EXPECT_EQ(ended->kind, stream::IoErrorKind::ConnectionReset);
    EXPECT_EQ(ended->text, c.waiting_ends_with);
    waiting.reset();
    EXPECT_EQ(stream::stream_table_closed_reason(*viewer_first), ended->text);
    EXPECT_EQ(stream::stream_table_closed_reason(*host_first),
              c.host_fails ? stream::kPeerStoppedAnswering : kChannelMadeAnew);

    // A stream opened now goes over the new tables, both ways.
    std::string echoed;
    std::thread host([&] {
      auto table = pair.host->current();
      std::optional<stream::StreamHandle> h;
      for (int i = 0; i < 300 && !h; ++i) h = stream::stream_table_accept(table);
      if (!h) return;
      SessionStream s(std::move(*h));
      auto body = read_handoff_frame(s);
      if (body && write_handoff_frame(s, *body).ok()) s.close();
    });
    const std::string hello = "over the new table";
    std::optional<std::string> back;
    if (auto next = stream::rstream_open(pair.viewer->table())) {
      SessionStream s(std::move(*next));
      if (write_handoff_frame(s, base::ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()))
              .ok()) {
        if (auto frame = read_handoff_frame(s); frame.ok()) back.emplace(frame->begin(), frame->end());
      }
    } else {
      pair.host->close("the test gave up");
    }
    host.join();
    EXPECT_EQ(back, hello);

    const std::weak_ptr<stream::StreamTable> viewer_old = std::exchange(viewer_first, nullptr);
    const std::weak_ptr<stream::StreamTable> host_old = std::exchange(host_first, nullptr);
    EXPECT_TRUE(eventually([&] { return viewer_old.expired() && host_old.expired(); }))
        << "the old tables are let go once nothing holds them";
    EXPECT_EQ(testsupport::threads_named("tr-files-chan"), 2u) << "the same pumps feed the new tables";
  }
}

// A computer that talks on an older table (its channel missed being told)
// is told again, and follows.
TEST(SessionFileChannel, AComputerStillOnTheOldTableIsToldAgain) {
  ChannelPair pair;
  pair.to_host->cut();  // the host hears nothing: it misses the first telling
  stream::rstream_fail(*pair.viewer->current(), stream::kPeerStoppedAnswering);
  ASSERT_TRUE(eventually([&] { return pair.viewer->generation() == 1; }));
  pair.to_host->uncut();
  EXPECT_EQ(pair.host->generation(), 0u);
  // The host opens a stream on its old table; the viewer, hearing it, tells
  // the host again; the host's stream ends and its channel follows.
  auto opened = stream::rstream_open(pair.host->table());
  ASSERT_TRUE(opened.ok());
  SessionStream s(std::move(*opened));
  const std::uint8_t prefix = kSharePrefix;
  ASSERT_TRUE(write_all(s, base::ByteView(&prefix, 1)).ok());
  auto frame = read_handoff_frame(s);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().text, kChannelMadeAnew);
  EXPECT_EQ(pair.host->generation(), 1u);
}

TEST(SessionFileChannel, AClosedChannelMakesNoTableAfterAndItsPumpEnds) {
  ASSERT_TRUE(pumps_become(0));
  {
    ChannelPair pair;
    ASSERT_TRUE(pumps_become(2));
    pair.viewer->close("clipboard hand-off closed");
    auto stream = shared_folders_connector(pair.viewer)->connect();
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().text, "clipboard hand-off closed");
    EXPECT_EQ(pair.viewer->generation(), 0u);
    EXPECT_TRUE(pair.viewer->closed());
    EXPECT_TRUE(pumps_become(1)) << "a closed channel's pump ends";
  }
  EXPECT_TRUE(pumps_become(0));
}

TEST(SessionFileChannel, AFailureTheLinkBrokeUnderIsSaidInTheProgramsWords) {
  const std::string words(kFileLinkBroke);
  struct Case {
    std::string text;
    std::string said;
  };
  const Case cases[] = {
      {"peer stopped answering", words + " Details: peer stopped answering"},
      {"connection: peer stopped answering", words + " Details: connection: peer stopped answering"},
      {"a.txt: connection: the other computer made the file link anew",
       words + " Details: a.txt: connection: the other computer made the file link anew"},
      {"clipboard hand-off closed", "clipboard hand-off closed"},
      {"bad session token or version", "bad session token or version"},
      {"the peer stopped answering", "the peer stopped answering"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_link_failure_text(c.text), c.said) << c.text;
}

}  // namespace
}  // namespace tr::session_files
