// Offers, pulls and pastes between two computers of one session.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handoff_fixture.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hex_id.hpp"
#include "tr/files/settings.hpp"
#include "tr/session_files/session_stream.hpp"

namespace tr::cliphandoff {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using session_files::handoff_connection_id;
using session_files::handoff_table_config;
using session_files::kOfferPrefix;
using session_files::kPullPrefix;
using session_files::SessionStream;

// Opens a stream on `table`, writes the prefix byte and one frame, and reads
// the Reply.
base::Result<Reply, IoError> raw_exchange(const std::shared_ptr<stream::StreamTable>& table, std::uint8_t prefix,
                                          const base::Json& body, SessionStream** keep = nullptr,
                                          std::unique_ptr<SessionStream>* owner = nullptr) {
  // Writes the frames directly, so a test can send bodies with bad ids or names. An error result
  // means the stream itself failed; a refusal by the other side is a successful result whose Reply
  // has ok false.
  auto opened = stream::rstream_open(table);
  if (!opened) return base::Err{opened.error()};
  auto s = std::make_unique<SessionStream>(std::move(*opened));
  if (auto w = write_all(*s, base::ByteView(&prefix, 1)); !w) return base::Err{w.error()};
  if (auto w = write_json_frame(*s, body); !w) return base::Err{w.error()};
  auto r = read_reply(*s);
  // The stream ends with this call unless the caller passes both pointers. `keep` is then a plain
  // pointer into the object that `owner` holds, and is valid only as long as `owner` is.
  if (keep && owner) {
    *keep = s.get();
    *owner = std::move(s);
  }
  return r;
}

// Builds the manifest an honest sender would give for these contents: true sizes, true digests and
// their sum. {"a.txt", "alpha"} adds 5 to total_bytes. An empty list gives a manifest without
// entries, which the tests use as a bad offer.
FileHandoff manifest_of(const std::vector<std::pair<std::string, std::string>>& files) {
  FileHandoff m{kHandoffKind, {}, 0};
  for (const auto& [name, bytes] : files) {
    m.entries.push_back({name, bytes.size(), digest_of(bytes), {}});
    m.total_bytes += bytes.size();
  }
  return m;
}

// The host is the side that copies and the viewer the side that pastes. Each test gets a fresh
// Session, so stored offers and events do not carry over.
class HandoffTest : public ::testing::Test {
 protected:
  Session session;
  fs::path src() { return session.host.dir.path(); }
  fs::path paste_dir() { return session.viewer.dir.path() / "Pasted"; }

  // The host copies these files and offers them; returns the offer id.
  std::string offer(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files) paths.push_back(write_file(src() / name, bytes));
    session.host.clipboard->paths = paths;
    auto sent = send_clipboard_files(*session.host.link(), *session.host.clipboard);
    EXPECT_TRUE(sent.ok()) << sent.error();
    // There is no wait here: the helper relies on the viewer having announced the offer by the
    // time send_clipboard_files returns. Without an event the id is empty, which the callers check
    // before they use it.
    auto events = session.viewer.events();
    return events.empty() ? "" : events.back().offer_id;
  }
};

TEST_F(HandoffTest, FilesArriveByteExactUnderFreeNamesAndLandOnTheClipboard) {
  ASSERT_TRUE(session.host.link() && session.viewer.link());
  fs::create_directories(paste_dir());
  // These files take the plain names, and "a (1).txt" the first numbered one, so a.txt must arrive
  // as "a (2).txt". README has no extension and the dot of .env does not start one, so their
  // numbers go at the end.
  write_file(paste_dir() / "a.txt", "old a");
  write_file(paste_dir() / "a (1).txt", "old a1");
  write_file(paste_dir() / "README", "old readme");
  write_file(paste_dir() / ".env", "old env");
  // 3,145,745 bytes, 17 past a whole number of MiB, so the last piece is a short one. Together
  // with the 5-byte and the empty file this covers small, many-piece and zero-length transfers.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  const std::string id = offer({{"a.txt", "alpha"}, {"README", big}, {".env", ""}});
  ASSERT_TRUE(base::is_lower_hex(id, 16));

  const auto events = session.viewer.events();
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dumped text pins the key names, their order and the form of the numbers, not
  // just the values.
  EXPECT_EQ(base::dump_json(offer_summary_json(events[0])),
            R"({"offerId":")" + id + R"(","files":[{"name":"a.txt","size":5},{"name":"README","size":)" +
                std::to_string(big.size()) + R"(},{"name":".env","size":0}],"totalBytes":)" +
                std::to_string(big.size() + 5) + "}");
  auto pending = clipboard_files_pending(*session.viewer.state, Computer::kSession);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->size(), 1u);

  auto pasted = paste_clipboard_files(*session.viewer.link(), *session.viewer.clipboard, id, paste_dir().string());
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  // The second raw string needs the x delimiter because the names contain a parenthesis followed
  // by a quote, which would end a plain R"( string early.
  EXPECT_EQ(base::dump_json(*pasted), R"({"offerId":")" + id +
                                          R"x(","files":["a (2).txt","README (1)",".env (1)"],"bytes":)x" +
                                          std::to_string(big.size() + 5) + "}");
  EXPECT_EQ(read_file(paste_dir() / "a (2).txt"), "alpha");
  EXPECT_EQ(read_file(paste_dir() / "README (1)"), big);
  EXPECT_EQ(read_file(paste_dir() / ".env (1)"), "");
  EXPECT_EQ(read_file(paste_dir() / "a.txt"), "old a");
  // The clipboard gets resolved paths, so the expected ones are built from the canonical folder;
  // the temporary folder may itself be reached through a link.
  const auto canonical = fs::canonical(paste_dir());
  EXPECT_EQ(session.viewer.clipboard->paths,
            (std::vector<std::string>{(canonical / "a (2).txt").string(), (canonical / "README (1)").string(),
                                      (canonical / ".env (1)").string()}));
  for (const auto& e : fs::directory_iterator(paste_dir())) {
    EXPECT_EQ(e.path().string().find(".trpart"), std::string::npos) << e.path();
  }

  // A paste that succeeds uses the offer up, so the same id is refused and the pending list is
  // empty. A failed paste keeps its offer, as PasteFailureTest shows.
  auto again = paste_clipboard_files(*session.viewer.link(), *session.viewer.clipboard, id, paste_dir().string());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "that clipboard offer is gone");
  EXPECT_TRUE(clipboard_files_pending(*session.viewer.state, Computer::kSession)->empty());
}

TEST_F(HandoffTest, SendAnswersFalseOrTheClipboardsFault) {
  auto& clip = *session.host.clipboard;
  auto link = session.host.link();
  // An empty clipboard is no error: the call succeeds with false, which tells the caller that
  // nothing was offered.
  clip.paths = {};
  auto empty = send_clipboard_files(*link, clip);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);

  const auto file = write_file(src() / "a.txt", "a");
  write_file(src() / "b.txt", "b");
  fs::create_directory(src() / "folder");
  fs::create_directory(src() / "other");
  write_file(src() / "other" / "a.txt", "a2");
  fs::create_symlink(file, src() / "link.txt");
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<std::string> too_many(1025, file);
  // The last two cases stand one past their caps, 1025 files against 1024 and 1 + 16384 path bytes
  // against 16384. They also pin the order of checks: the 1025 entries are all the same file, yet
  // the count is reported and not the repeated name, and the long path is refused for its length
  // although no such file exists.
  const Case cases[] = {
      {"a folder",
       {(src() / "folder").string()},
       "file hand-off source is not a regular file: " + (src() / "folder").string()},
      {"a link to a file",
       {(src() / "link.txt").string()},
       "file hand-off source is not a regular file: " + (src() / "link.txt").string()},
      {"missing", {(src() / "gone").string()}, "file hand-off source could not be read: No such file or directory"},
      {"same name twice",
       {file, (src() / "other" / "a.txt").string()},
       "file-list clipboard items must be converted to an tr-files hand-off"},
      {"1025 files", too_many, "clipboard item is 1025 bytes, exceeding the 1024 byte cap"},
      {"path too long", {"/" + std::string(16384, 'p')}, "clipboard item is 16385 bytes, exceeding the 16384 byte cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clip.paths = c.paths;
    auto r = send_clipboard_files(*link, clip);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The failure is set after the table because it stays in force for later calls; the clipboard's
  // own error text comes back unchanged.
  clip.fail = ClipboardError::backend(kNoClipboard);
  auto backend = send_clipboard_files(*link, clip);
  ASSERT_FALSE(backend.ok());
  EXPECT_EQ(backend.error(), std::string("clipboard backend: ") + kNoClipboard);
  // None of the refused sends may have reached the other computer, not even as an announcement.
  EXPECT_TRUE(session.viewer.events().empty());
}

TEST_F(HandoffTest, ReceivedOffersAreCheckedBeforeTheyAreStored) {
  // Requests on the host's table are answered by the viewer, so this is the viewer's own check of
  // what arrives, whatever the sender checked before.
  const auto table = session.host.link()->channel->table();
  const std::string good_id = "0123456789abcdef";
  struct Case {
    const char* what;
    OfferMsg offer;
    std::string refusal;
  };
  // One bad entry refuses the whole offer: in the colon case "ok" comes first and is not kept. The
  // refusal quotes the offending name.
  const Case cases[] = {
      {"upper-case id", {"ABCDEF0123456789", manifest_of({{"a", "a"}})}, "bad offer id"},
      {"short id", {"0123", manifest_of({{"a", "a"}})}, "bad offer id"},
      {"device name", {good_id, manifest_of({{"CON", "a"}})}, R"(unsafe file name: "CON")"},
      {"colon", {good_id, manifest_of({{"ok", "x"}, {"a:b", "a"}})}, R"(unsafe file name: "a:b")"},
      {"no entries", {good_id, manifest_of({})}, "file-list clipboard items must be converted to an tr-files hand-off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = raw_exchange(table, kOfferPrefix, offer_msg_json(c.offer));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error.value_or(""), c.refusal);
  }
  EXPECT_TRUE(session.viewer.events().empty());
  EXPECT_TRUE(session.viewer.link()->service->pending_offers().empty());

  // The ninth stored offer pushes the first out; the same offer twice is
  // stored and announced twice.
  for (int i = 1; i <= 9; ++i) {
    // Fourteen zeros and two digits make the 16 characters an id must have, such as
    // 0000000000000001 for the first.
    const std::string id = "00000000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    auto r = raw_exchange(table, kOfferPrefix, offer_msg_json({id, manifest_of({{"f", "x"}})}));
    ASSERT_TRUE(r.ok() && r->ok);
  }
  // After nine offers the list holds 2 to 9. This repeat of 9 is a new entry and pushes 2 out,
  // which leaves 3 to 9 and 9 again: eight entries with 3 in front. Announcements are not taken
  // back, so there are ten events.
  ASSERT_TRUE(raw_exchange(table, kOfferPrefix, offer_msg_json({"0000000000000009", manifest_of({{"f", "x"}})}))->ok);
  auto pending = session.viewer.link()->service->pending_offers();
  ASSERT_EQ(pending.size(), 8u);
  EXPECT_EQ(pending.front().offer_id, "0000000000000003");
  EXPECT_EQ(pending.back().offer_id, "0000000000000009");
  EXPECT_EQ(session.viewer.events().size(), 10u);
}

TEST_F(HandoffTest, PullRequestsAreCheckedBeforeAnythingIsSent) {
  const auto source = write_file(src() / "a.txt", "alpha");
  const std::string id = offer({{"a.txt", "alpha"}});
  ASSERT_FALSE(id.empty());
  // The direction is reversed from the offer test: the viewer asks and the host, which holds the
  // offer, answers.
  const auto table = session.viewer.link()->channel->table();
  const std::string paste = "00112233445566aa", token(64, 'b');
  struct Case {
    const char* what;
    PullReq req;
    std::function<void()> before;
    std::string refusal;
  };
  // Each case departs from a good request in one point. The offer has one file, so an empty dest
  // list is one name short. The last case edits the source on disk; "ALPHA" is as long as "alpha",
  // so a comparison of sizes alone would not notice. The edit is not undone, so that case belongs
  // at the end.
  const Case cases[] = {
      {"unknown offer", {"ffffffffffffffff", paste, token, {"a.txt"}}, nullptr, "that offer is no longer available"},
      {"upper-case paste id", {id, "00112233445566AA", token, {"a.txt"}}, nullptr, "bad pull request"},
      {"short token", {id, paste, "abc", {"a.txt"}}, nullptr, "bad pull request"},
      {"one dest too few", {id, paste, token, {}}, nullptr, "bad pull request"},
      {"empty dest name", {id, paste, token, {""}}, nullptr, "bad pull request"},
      {"dest name over 255 bytes", {id, paste, token, {std::string(256, 'd')}}, nullptr, "bad pull request"},
      {"source edited since",
       {id, paste, token, {"a.txt"}},
       [&] { write_file(source, "ALPHA"); },
       "file hand-off source is not a regular file: " + source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    auto r = raw_exchange(table, kPullPrefix, pull_req_json(c.req));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error.value_or(""), c.refusal);
  }
}

TEST_F(HandoffTest, AFailedUploadIsReportedByNameAndStopsThePull) {
  const std::string id = offer({{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
  ASSERT_FALSE(id.empty());
  // The viewer serves a paste whose second target would leave the paste
  // folder, so the file service refuses the second upload.
  fs::create_directories(paste_dir());
  auto root = files::open_root("paste", "Clipboard paste", paste_dir(), true);
  ASSERT_TRUE(root.ok());
  const std::string paste = "00112233445566aa", token(64, 'b');
  files::FileServerConfig config;
  config.roots = {*root};
  config.token = token;
  config.perms = files::Perms{false, true, false};
  auto server = files::probe_case_sensitivity(std::move(config));
  auto svc = session.viewer.link()->service;
  {
    // The host's uploads come back to the viewer under this paste id, so the server has to be in
    // the map before the pull is sent. The lock is needed because the service's own threads may
    // use the map.
    std::lock_guard lock(svc->pastes_mu);
    svc->pastes[paste] = server;
  }
  // The stream is kept past the reply because the progress and error messages follow on it.
  SessionStream* s = nullptr;
  std::unique_ptr<SessionStream> owner;
  auto r = raw_exchange(svc->channel->table(), kPullPrefix,
                        pull_req_json({id, paste, token, {"a.txt", "../b.txt", "c.txt"}}), &s, &owner);
  // The pull is accepted even with "../b.txt" among its names; the refusal comes later, from the
  // upload itself.
  ASSERT_TRUE(r.ok() && r->ok) << (r.ok() ? r->error.value_or("") : r.error().text);
  auto first = read_pull_msg(*s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->kind, PullMsg::Kind::Progress);
  auto second = read_pull_msg(*s);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->kind, PullMsg::Kind::Error);
  // rfind with position 0 tests for a prefix. The message names the file as offered, b.txt, and
  // not by its destination.
  EXPECT_EQ(second->message.rfind("b.txt: ", 0), 0u) << second->message;
  // The file that was uploaded before the failure stays here, since the test made the paste by
  // hand and nothing cleans up after it. c.txt was never started.
  EXPECT_EQ(read_file(paste_dir() / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(paste_dir() / "c.txt"));
}

// The host's side played by the test: answers the viewer's pull with
// `reply`, and, after ok, runs `during` and sends `end`.
void fake_sender(const std::shared_ptr<stream::StreamTable>& table, Reply reply,
                 std::function<void(const PullReq&)> during, PullMsg end) {
  std::optional<stream::StreamHandle> h;
  // The viewer opens its stream from another thread and may not have done so yet, so accepting is
  // tried up to 50 times and stops at the first stream.
  for (int i = 0; i < 50 && !h; ++i) h = stream::stream_table_accept(table);
  ASSERT_TRUE(h.has_value());
  SessionStream s(std::move(*h));
  std::uint8_t prefix = 0;
  // The reads follow the order in which a pull is written: one prefix byte, then one frame with
  // the request. Only after both may the reply go out.
  ASSERT_TRUE(read_exact(s, std::span(&prefix, 1)).ok());
  ASSERT_EQ(prefix, kPullPrefix);
  auto body = read_handoff_frame(s);
  ASSERT_TRUE(body.ok());
  auto req = parse_pull_req(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(write_reply(s, reply.ok, reply.error).ok());
  if (!reply.ok) return;
  // The viewer has its ok but no closing message yet, so whatever `during` does to the paste
  // folder happens in the middle of the paste.
  if (during) during(*req);
  ASSERT_TRUE(write_pull_msg(s, end).ok());
  s.close();
}

class PasteFailureTest : public ::testing::Test {
 protected:
  // Only the viewer is attached; the test answers for the host.
  std::shared_ptr<DatagramQueue> to_host = std::make_shared<DatagramQueue>();
  std::shared_ptr<DatagramQueue> to_viewer = std::make_shared<DatagramQueue>();
  Computer viewer;
  std::shared_ptr<session_files::FileChannel> host_channel;
  std::shared_ptr<stream::StreamTable> host_table;
  fs::path folder() { return viewer.dir.path() / "in"; }

  void SetUp() override {
    viewer.links = std::make_shared<FakeLinks>(to_viewer, to_host, true, kHostDevice);
    attach_cliphandoff(viewer.env(), Computer::kSession);
    // This object lives only through SetUp; the ends it gives hold the queues themselves, so the
    // channel goes on working without it.
    FakeLinks host_links(to_host, to_viewer, false, kViewerDevice);
    auto ends = host_links.find(Computer::kSession);
    ASSERT_TRUE(ends.ok() && *ends);
    auto started = session_files::start_file_channel(**ends, Computer::kSession);
    ASSERT_TRUE(started.ok()) << started.error();
    host_channel = std::move(*started);
    host_table = host_channel->table();
    // The offer is put straight into the viewer's service, with no sender behind it. Both entries
    // announce 5 bytes and a real digest, which the tests can then fail to deliver.
    viewer.link()->service->push_incoming({"0123456789abcdef", manifest_of({{"a.txt", "alpha"}, {"b.txt", "bravo"}})});
  }
  // Runs even when an ASSERT in SetUp failed, so the host's channel may be null. The session may
  // also have been removed already by the test itself.
  void TearDown() override {
    viewer.state->remove(Computer::kSession);
    if (host_channel) host_channel->close(session_files::kChannelClosed);
  }
};

TEST_F(PasteFailureTest, RefusalsAndFailuresLeaveNoFileAndKeepTheOffer) {
  struct Case {
    const char* what;
    Reply reply;
    PullMsg end;
    std::string error;
  };
  // In the two refused cases `end` is never sent, as fake_sender returns after the reply. A
  // refusal without a text gets a stock sentence. In the last case the sender claims success, but
  // the reserved a.txt never received "alpha", so the viewer's own digest check must fail the
  // paste.
  const Case cases[] = {
      {"refused with a text", {false, "bad pull request"}, {}, "bad pull request"},
      {"refused without a text", {false, std::nullopt}, {}, "the other computer would not send the files"},
      {"sender failed",
       {true, std::nullopt},
       {PullMsg::Kind::Error, "b.txt: connection: reset"},
       "b.txt: connection: reset"},
      {"done without uploading",
       {true, std::nullopt},
       {PullMsg::Kind::Done, {}},
       "a.txt: received bytes do not match the announced BLAKE3, refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // paste_offer blocks until the sender answers, so the host's part needs its own thread.
    std::thread host([&] {
      fake_sender(
          host_table, c.reply,
          [&](const PullReq& req) {
            // A partial file and its log, as an interrupted upload leaves them.
            write_file(folder() / (req.dest[0] + ".trpart"), "al");
            write_file(folder() / (req.dest[0] + ".trpart.log"), "trpart1 5 65536 0\n");
          },
          c.end);
    });
    auto r = paste_offer(viewer.link()->service, "0123456789abcdef", folder());
    // The join comes before the first ASSERT: returning from the test with a joinable thread would
    // terminate the process.
    host.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
    // The folder itself stays; is_empty would throw if it were missing. Reserved names, partial
    // files and logs must all be gone.
    EXPECT_TRUE(fs::is_empty(folder())) << "nothing of the paste may remain";
    // The offer is still pending, which is also what lets the next case paste the same id again.
    EXPECT_EQ(viewer.link()->service->pending_offers().size(), 1u);
  }
}

TEST_F(PasteFailureTest, CleanUpRemovesOnlyWhatThisPasteCreated) {
  // A person's own files named like a partial file and its log stay too.
  fs::create_directories(folder());
  // Only the partial name is in use, so b.txt itself is still free and the paste reserves it. Its
  // clean-up then meets files that look like its own but were there before.
  write_file(folder() / "b.txt.trpart", "my own draft");
  write_file(folder() / "b.txt.trpart.log", "my own notes");
  // While the pull runs another program replaces the first reserved name
  // with its own file (as an editor's save does); the paste then fails.
  std::thread host([&] {
    fake_sender(host_table, {true, std::nullopt},
                [&](const PullReq& req) {
                  // The rename puts a different file under the reserved name, so a clean-up that
                  // went by name alone would delete the other program's data.
                  write_file(folder() / "theirs.tmp", "their data");
                  fs::rename(folder() / "theirs.tmp", folder() / req.dest[0]);
                },
                {PullMsg::Kind::Error, "b.txt: failed"});
  });
  auto r = paste_offer(viewer.link()->service, "0123456789abcdef", folder());
  host.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "b.txt: failed");
  EXPECT_EQ(read_file(folder() / "a.txt"), "their data");
  // b.txt was reserved by the paste and left alone by others, so it has to go, while its two
  // neighbours with longer names stay.
  EXPECT_FALSE(fs::exists(folder() / "b.txt"));
  EXPECT_EQ(read_file(folder() / "b.txt.trpart"), "my own draft");
  EXPECT_EQ(read_file(folder() / "b.txt.trpart.log"), "my own notes");
}

TEST_F(PasteFailureTest, SessionEndingDuringAPasteFailsItAndCleansUp) {
  // Table and service are fetched before the paste starts, because the session is removed from the
  // state while it runs and link() could then no longer provide them.
  auto table = viewer.link()->channel->table();
  auto service = viewer.link()->service;
  std::thread host([&] {
    fake_sender(host_table, {true, std::nullopt},
                [&](const PullReq& req) {
                  write_file(folder() / (req.dest[1] + ".trpart"), "br");
                  write_file(folder() / (req.dest[1] + ".trpart.log"), "trpart1 5 65536 0\n");
                  // Removing the session and failing the table end the viewer's side while the
                  // partial file for b.txt lies in the folder. The paste must return with the
                  // closing text and still clean up, although its session is gone.
                  viewer.state->remove(Computer::kSession);
                  stream::rstream_fail(*table, kHandoffClosed);
                },
                {PullMsg::Kind::Done, {}});
  });
  auto r = paste_offer(service, "0123456789abcdef", folder());
  host.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "clipboard hand-off closed");
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST(FreeNames, FirstFreeFormIsReservedExclusively) {
  testsupport::TempDir dir;
  for (const char* existing : {"a.txt", "a (1).txt", "README", ".env", "archive.tar.gz"})
    write_file(dir.path() / existing, "x");
  // The link's target does not exist, so a check that follows links would call the name free. The
  // link still holds it, hence "dangling (1)".
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::set<std::string> taken;
  struct Case {
    const char* name;
    const char* chosen;
  };
  // The cases share `taken` and the folder, so their order matters: the first new.txt gets its
  // plain name and the second finds it held and becomes "new (1).txt". New.txt differs in case and
  // counts as another name. Only the last extension is split off, which gives "archive.tar
  // (1).gz".
  const Case cases[] = {
      {"a.txt", "a (2).txt"},       {"README", "README (1)"},
      {".env", ".env (1)"},         {"archive.tar.gz", "archive.tar (1).gz"},
      {"dangling", "dangling (1)"}, {"new.txt", "new.txt"},
      {"new.txt", "new (1).txt"},   {"New.txt", "New.txt"},
  };
  for (const auto& c : cases) {
    auto r = reserve_free_name(fd, c.name, taken);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->name, c.chosen);
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so it proves that the reservation
    // really made an entry in the folder.
    ASSERT_EQ(::lstat((dir.path() / c.chosen).c_str(), &st), 0) << "the name is held by an empty file";
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(read_file(dir.path() / "a.txt"), "x");
  ::close(fd);
}

TEST(FreeNames, NoFreeNameAfterTenThousandForms) {
  testsupport::TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::set<std::string> taken = {"n"};
  // "n" and its forms 1 to 9999 make 10,000 names. They are listed only in `taken`, with no files
  // behind them, so this also shows that names in the set count as used.
  for (unsigned i = 1; i <= 9999; ++i) taken.insert(base::numbered_name("n", i));
  auto r = reserve_free_name(fd, "n", taken);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "no free name in the paste directory");
  // A search that finds no name must leave no reserved file behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tr::cliphandoff
