// The two endpoints of one session joined by an in-memory datagram path, as
// both computers lay them over the session's link, and the file streams one
// opens to the other.

#include "tr/session_files/endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tr/base/blake3.hpp"
#include "tr/files/client.hpp"
#include "tr/files/file_server.hpp"
#include "tr/session_files/session_stream.hpp"
#include "tr/session_files/testing.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::session_files {
namespace {

using testing::DatagramQueue;
using testing::QueueSink;

constexpr const char* kSession = "session-1";
const std::string kToken(64, 'a');

SessionLinkEnds ends_of(std::shared_ptr<DatagramQueue> in, std::shared_ptr<DatagramQueue> out, bool initiator) {
  SessionLinkEnds ends;
  ends.sink = std::make_unique<QueueSink>(std::move(out));
  ends.receive = [in = std::move(in)](std::vector<base::Bytes>& o, std::size_t max, std::chrono::milliseconds wait) {
    return in->pop(o, max, wait);
  };
  ends.initiator = initiator;
  return ends;
}

struct EndpointPair {
  std::shared_ptr<DatagramQueue> to_host = std::make_shared<DatagramQueue>();
  std::shared_ptr<DatagramQueue> to_viewer = std::make_shared<DatagramQueue>();
  FileEndpoint viewer, host;

  EndpointPair() {
    auto v = ends_of(to_viewer, to_host, true);
    auto h = ends_of(to_host, to_viewer, false);
    viewer = *start_file_endpoint(v, kSession);
    host = *start_file_endpoint(h, kSession);
  }
  ~EndpointPair() {
    for (auto* e : {&viewer, &host}) {
      stream::rstream_fail(*e->table, kChannelClosed);
      e->stop->store(true);
    }
  }
};

std::shared_ptr<files::FileServer> server_for(const std::string& root, const std::filesystem::path& dir) {
  files::FileServerConfig config;
  config.roots = {files::Root{root, root, std::filesystem::canonical(dir).string(), true, ""}};
  config.token = kToken;
  config.perms = files::Perms{true, true, false};
  return files::probe_case_sensitivity(std::move(config));
}

// The host's side: accepts one stream, takes its prefix and serves it as a
// file stream; the outcome of serve_file_stream.
base::Result<void, IoError> serve_one(const std::shared_ptr<stream::StreamTable>& table,
                                      const FileStreamServers& servers) {
  std::optional<stream::StreamHandle> h;
  for (int i = 0; i < 50 && !h; ++i) h = stream::stream_table_accept(table);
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
  EndpointPair pair;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void, IoError> served = base::ok_result;
    std::thread host([&] { served = serve_one(pair.host.table, *c.servers); });
    auto stream = HandoffConnector(c.id, pair.viewer.table).connect();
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
  EndpointPair pair;
  base::Result<void, IoError> served = base::ok_result;
  bool asked = false;
  FileStreamServers servers;
  servers.paste = [&](const std::string&) -> std::shared_ptr<files::FileServer> {
    asked = true;
    return nullptr;
  };
  std::thread host([&] { served = serve_one(pair.host.table, servers); });
  auto opened = stream::rstream_open(pair.viewer.table);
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

TEST(SessionFileEndpoint, AFailedTableFailsNewFileStreamsWithItsReason) {
  EndpointPair pair;
  stream::rstream_fail(*pair.viewer.table, "clipboard hand-off closed");
  auto stream = shared_folders_connector(pair.viewer.table)->connect();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().text, "clipboard hand-off closed");
}

}  // namespace
}  // namespace tr::session_files
