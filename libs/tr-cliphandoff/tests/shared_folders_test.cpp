// File peers over a session's link: the viewer's file client reaches the
// host's shared folders through the hand-off's reliable streams, and the
// host's file service checks the token as it does over TCP.

#include <gtest/gtest.h>

#include "handoff_fixture.hpp"
#include "tr/base/random.hpp"
#include "tr/files/client.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/transfer.hpp"
#include "tr/testsupport/eventually.hpp"

namespace tr::cliphandoff {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::string kToken(64, 'a');

std::shared_ptr<files::FileServer> share_folder(const fs::path& dir) {
  files::FileServerConfig config;
  config.roots = {files::Root{"share", "Share", fs::canonical(dir).string(), true, ""}};
  config.token = kToken;
  config.perms = files::Perms{true, true, true};
  return files::probe_case_sensitivity(std::move(config));
}

// Serves with `server`'s own token, noting who each connection came from.
struct Served {
  std::mutex mu;
  std::vector<std::pair<std::string, SessionPeer>> from;
};
SharedFolderServer serving(std::shared_ptr<files::FileServer> server, std::shared_ptr<Served> served = nullptr) {
  return [server, served](const std::string& session, const SessionPeer& peer,
                          std::unique_ptr<files::DuplexStream> stream) {
    if (served) {
      std::lock_guard lock(served->mu);
      served->from.emplace_back(session, peer);
    }
    return files::serve_files_conn(server, std::move(stream));
  };
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  base::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

TEST(SharedFoldersOverTheSession, TheHostsServiceAnswersOnlyTheRightToken) {
  testsupport::TempDir share;
  write_file(share.path() / "a.txt", "alpha");
  auto served = std::make_shared<Served>();
  Session session(serving(share_folder(share.path()), served));
  auto connector = shared_folders_connector(*session.viewer.state, Computer::kSession);
  ASSERT_TRUE(connector.ok()) << connector.error();

  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"the service's token", kToken, ""},
      {"another token", std::string(64, 'b'), "bad session token or version"},
      {"no token", "", "bad session token or version"},
  };
  for (const auto& c : cases) {
    auto stream = (*connector)->connect();
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
    auto hello = files::client_hello(std::move(*stream), c.token);
    if (!c.error.empty()) {
      ASSERT_FALSE(hello.ok()) << c.name;
      EXPECT_EQ(hello.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(hello.ok()) << c.name << ": " << hello.error().message();
    ASSERT_EQ(hello->roots.size(), 1u);
    EXPECT_EQ(hello->roots[0].id, "share");
  }
  auto client = files::FileClient::make(*connector, kToken);
  auto entry = files::file_client_stat(*client, "share", "a.txt");
  ASSERT_TRUE(entry.ok()) << entry.error().message();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->size, 5u);

  {
    // Every connection is served as coming from the session's other computer.
    std::lock_guard lock(served->mu);
    ASSERT_EQ(served->from.size(), 4u);
    for (const auto& [id, peer] : served->from) {
      EXPECT_EQ(id, Computer::kSession);
      EXPECT_EQ(peer, kViewerDevice);
    }
  }

  auto none = shared_folders_connector(*session.viewer.state, "another-session");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), session_files::kNoFileLink);
}

TEST(SharedFoldersOverTheSession, AHostThatSharesNothingClosesTheStream) {
  Session session;  // the host serves no shared folders
  auto connector = shared_folders_connector(*session.viewer.state, Computer::kSession);
  ASSERT_TRUE(connector.ok());
  auto stream = (*connector)->connect();
  ASSERT_TRUE(stream.ok());
  auto hello = files::client_hello(std::move(*stream), kToken);
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(hello.error().kind, files::FileClientError::Kind::Connection) << hello.error().message();
}

TEST(SharedFoldersOverTheSession, UploadsAndDownloadsRunOnLanesOfTheirOwnByteExact) {
  testsupport::TempDir share, local;
  Session session(serving(share_folder(share.path())));
  auto connector = shared_folders_connector(*session.viewer.state, Computer::kSession);
  ASSERT_TRUE(connector.ok());
  auto client = files::FileClient::make(*connector, kToken);
  // Five chunks and a tail, so that four lanes share them.
  const std::string bytes = random_bytes(5 * 65'536 + 777);
  const auto source = write_file(local.path() / "up.bin", bytes);
  files::TransferOpts opts;
  opts.chunk_size = 65'536;
  opts.lanes = 4;
  auto up = files::upload_job(client, "job-1", source, "share", "dir/up.bin", opts,
                              std::make_shared<files::CancelToken>(), [](const files::TransferJob&) {});
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->status, files::JobStatus::Done) << up->error.value_or("");
  EXPECT_EQ(up->lanes, 4u);
  EXPECT_EQ(read_file(share.path() / "dir/up.bin"), bytes);

  auto down = files::download_job(client, "job-2", "share", "dir/up.bin", (local.path() / "down.bin").string(), opts,
                                  std::make_shared<files::CancelToken>(), [](const files::TransferJob&) {});
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(down->status, files::JobStatus::Done) << down->error.value_or("");
  EXPECT_EQ(down->root_hash, up->root_hash);
  EXPECT_EQ(read_file(local.path() / "down.bin"), bytes);
}

// The session's files channel fails while the session goes on (its table
// saw no progress for 10 s): whichever computer's table failed, the next
// Open shared folders is answered over a table made anew, a client that
// kept a connection from before goes on, and the hand-off keeps the offer it
// had and pastes it over the new table.
TEST(SharedFoldersOverTheSession, TheNextOpenIsAnsweredAfterTheFilesChannelFailed) {
  struct Case {
    const char* name;
    bool viewer_fails, host_fails;
  };
  const Case cases[] = {
      {"the viewer's table", true, false},
      {"the host's table", false, true},
      {"both tables", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir share, copied, pasted;
    write_file(share.path() / "a.txt", "alpha");
    Session session(serving(share_folder(share.path())));
    auto connector = shared_folders_connector(*session.viewer.state, Computer::kSession);
    ASSERT_TRUE(connector.ok()) << connector.error();
    auto earlier = files::FileClient::make(*connector, kToken);
    ASSERT_TRUE(files::file_client_stat(*earlier, "share", "a.txt").ok());
    ASSERT_EQ(earlier->idle_count(), 1u) << "a connection from before, kept idle";
    session.host.clipboard->paths = {write_file(copied.path() / "b.txt", "bravo")};
    ASSERT_TRUE(send_clipboard_files(*session.host.link(), *session.host.clipboard).ok());

    auto viewer = session.viewer.link()->channel;
    auto host = session.host.link()->channel;
    // Both first tables, taken before either fails: once one fails, the other
    // computer may already have followed it onto the next table.
    const auto viewer_first = viewer->current();
    const auto host_first = host->current();
    if (c.viewer_fails) stream::rstream_fail(*viewer_first, stream::kPeerStoppedAnswering);
    if (c.host_fails) stream::rstream_fail(*host_first, stream::kPeerStoppedAnswering);
    ASSERT_TRUE(testsupport::eventually([&] { return viewer->generation() == 1 && host->generation() == 1; }))
        << "viewer " << viewer->generation() << ", host " << host->generation();

    // Open shared folders, as the page asks for it.
    auto stream = (*connector)->connect();
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    auto hello = files::client_hello(std::move(*stream), kToken);
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    ASSERT_EQ(hello->roots.size(), 1u);
    EXPECT_EQ(hello->roots[0].id, "share");

    auto entry = files::file_client_stat(*earlier, "share", "a.txt");
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    EXPECT_TRUE(entry->has_value());

    const auto offers = session.viewer.link()->service->pending_offers();
    ASSERT_EQ(offers.size(), 1u);
    auto done = paste_clipboard_files(*session.viewer.link(), *session.viewer.clipboard, offers[0].offer_id,
                                      pasted.path().string());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read_file(pasted.path() / "b.txt"), "bravo");
  }
}

}  // namespace
}  // namespace tr::cliphandoff
