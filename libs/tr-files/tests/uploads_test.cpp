/*
 * Drives a running file server through client connections and checks both its replies and what
 * ends up on disk under root_. An upload starts with PutBegin, which returns an upload id and the
 * chunks already held; PutChunk or CdcOffer then fills the gaps, and PutCommit or PutAbort ends
 * it. The id belongs to the server and not to a connection, so several connections can feed,
 * resume or commit one upload. While it is open, its bytes sit beside the destination in a .trpart
 * file, and its path stays reserved. Tests call start() before connecting, and set server_ fields
 * such as case_flags only after it.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>

#include "server_fixture.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::files {
namespace {

using namespace testing;

// Works out the expected root hash apart from the server: each chunk is hashed by itself, then
// root_hash_of combines the list in order. The last chunk may be short: 200,000 bytes in chunks of
// 65,536 give three full ones and one of 3,392. The chunk size must match the upload's, since
// other cuts give other hashes. Empty data gives an empty list, and a chunk of 0 would loop
// forever.
std::string root_hash_for(const std::string& data, std::uint32_t chunk) {
  std::vector<std::optional<std::string>> h;
  for (std::size_t off = 0; off < data.size(); off += chunk)
    h.push_back(
        tr::base::blake3_hex(tr::base::as_bytes(data).subspan(off, std::min<std::size_t>(chunk, data.size() - off))));
  return root_hash_of(h);
}

TEST_F(ServerFixture, UploadCommitsWithRootHashAndMtime) {
  start();
  auto cl = connect();
  std::string data = random_bytes(200'000, 1);
  auto m = upload(*cl, "dir/new.bin", data);
  auto* c = std::get_if<Committed>(&m);
  ASSERT_NE(c, nullptr) << err_text(m);
  EXPECT_TRUE(c->bad.empty());
  EXPECT_EQ(c->root_hash, root_hash_for(data, 65536));
  EXPECT_EQ(read_file(root_ + "/dir/new.bin"), data);
  EXPECT_FALSE(fs::exists(root_ + "/dir/new.bin.trpart"));
  EXPECT_FALSE(fs::exists(root_ + "/dir/new.bin.trpart.log"));
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/dir/new.bin").c_str(), &st), 0);
  // The destination carries the time the uploader gave, in milliseconds, and not the time of the
  // write.
  EXPECT_EQ(mtime_ms_of(st), 1'700'000'000'000);
  // An empty file: no chunks, the hash of no input.
  auto e = upload(*cl, "empty", "");
  // std::get throws if the reply is an error, so a refused upload fails the test here too.
  EXPECT_EQ(std::get<Committed>(e).root_hash, tr::base::blake3_hex({}));
}

// An upload that says what it expects at its destination replaces only that,
// checked as it begins and again as it commits: what is found instead is
// kept, the upload dropped with its partial file, and the answer says so.
// Without an expectation, it replaces only what the begin found there; with
// one from an older peer's listing (no identity), a rewrite that keeps size
// and time goes unseen.
TEST_F(ServerFixture, AnUploadReplacesOnlyTheDestinationItExpects) {
  start();
  auto cl = connect();
  // Four chunks: three full ones and a last one of 7 bytes.
  const std::string data = random_bytes(3 * 65536 + 7, 5);
  enum class Expect { None, Listed, ListedWithoutIdentity, Nothing };
  enum class Change { None, SavedBeforeBegin, SavedDuring, RewrittenKeepingSizeAndTimeDuring, MadeDuring };
  // Both refusals give the same error text; they differ in whether PutBegin answers with PutReady.
  enum class Outcome { Committed, RefusedAtBegin, RefusedAtCommit };
  struct Case {
    std::string name;
    bool had_file;
    Expect expect;
    Change change;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"as listed, unchanged", true, Expect::Listed, Change::None, Outcome::Committed},
      {"as listed, saved again before the begin", true, Expect::Listed, Change::SavedBeforeBegin,
       Outcome::RefusedAtBegin},
      {"as listed, saved during the upload", true, Expect::Listed, Change::SavedDuring, Outcome::RefusedAtCommit},
      {"as listed, rewritten during the upload keeping size and time", true, Expect::Listed,
       Change::RewrittenKeepingSizeAndTimeDuring, Outcome::RefusedAtCommit},
      {"nothing, and a file made during the upload", false, Expect::Nothing, Change::MadeDuring,
       Outcome::RefusedAtCommit},
      {"nothing, and still nothing", false, Expect::Nothing, Change::None, Outcome::Committed},
      {"an older listing without identity, rewritten keeping size and time", true, Expect::ListedWithoutIdentity,
       Change::RewrittenKeepingSizeAndTimeDuring, Outcome::Committed},
      {"no expectation, saved during the upload", true, Expect::None, Change::SavedDuring, Outcome::RefusedAtCommit},
      {"no expectation, made during the upload", false, Expect::None, Change::MadeDuring, Outcome::RefusedAtCommit},
      {"no expectation, unchanged", true, Expect::None, Change::None, Outcome::Committed},
  };
  // Each case has its own file name, so nothing left by one case can decide the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "c" + std::to_string(i) + ".bin";
    const std::string dest = root_ + "/" + path;
    if (c.had_file) write_file(dest, "the person's first version");
    std::optional<PutExpect> expect;
    // An empty PutExpect says that nothing should be there, while an unset optional says nothing
    // about the destination at all.
    if (c.expect == Expect::Nothing) expect = PutExpect{};
    if (c.expect == Expect::Listed || c.expect == Expect::ListedWithoutIdentity) {
      // The state is taken before any change below, so a save made before the begin already makes
      // it stale.
      const FileEntry e = *std::get<StatOk>(cl->must(Stat{"r1", path})).entry;
      expect = PutExpect{EntryState{EntryKind::File, e.size, e.mtime_ms, e.identity}};
      // Without the identity only kind, size and time are left to compare, and the
      // keeping-size-and-time rewrite leaves the last two equal.
      if (c.expect == Expect::ListedWithoutIdentity) expect->entry->identity.reset();
    }
    if (c.change == Change::SavedBeforeBegin) write_file(dest, "saved before the upload began");

    Msg reply = cl->must(
        PutBegin{PutSpec{"r1", path, data.size(), 1'700'000'000'000, 65536, ConflictPolicy::Overwrite, false, expect}});
    // A refused begin skips this block and leaves its error in reply, where the checks below read
    // it just as they would a commit's error.
    if (auto* ready = std::get_if<PutReady>(&reply)) {
      std::vector<std::string> hashes;
      for (std::size_t off = 0, k = 0; off < data.size(); off += 65536, ++k) {
        auto piece = tr::base::as_bytes(data).subspan(off, std::min<std::size_t>(65536, data.size() - off));
        hashes.push_back(tr::base::blake3_hex(piece));
        ASSERT_TRUE(std::holds_alternative<ChunkAck>(
            cl->must(PutChunk{ready->upload_id, static_cast<std::uint32_t>(k), hashes.back()}, piece)));
      }
      // The destination changes after the last chunk is acknowledged and before the commit, so the
      // check made at the begin has already passed and only the one at the commit can notice.
      if (c.change == Change::SavedDuring) write_file(dest, "saved during the upload");
      if (c.change == Change::MadeDuring) write_file(dest, "made during the upload");
      if (c.change == Change::RewrittenKeepingSizeAndTimeDuring) rewrite_keeping_size_and_time(dest);
      reply = cl->must(PutCommit{ready->upload_id, VerifyMode::Chunks, hashes});
      // Getting this far means that the begin was accepted, which is wrong for a case that should
      // have been refused there.
      EXPECT_NE(c.outcome, Outcome::RefusedAtBegin) << "begun";
    }
    const std::string kept = c.outcome == Outcome::Committed ? data : read_file(dest);
    if (c.outcome == Outcome::Committed) {
      EXPECT_TRUE(std::holds_alternative<Committed>(reply)) << err_text(reply);
    } else {
      EXPECT_EQ(err_text(reply), "exists: " + std::string(kRemoteChangedInTransfer));
    }
    EXPECT_EQ(read_file(dest), kept);
    // No partial file or log may stay behind, whether the upload was committed or refused.
    EXPECT_FALSE(fs::exists(dest + ".trpart"));
    EXPECT_FALSE(fs::exists(dest + ".trpart.log"));
  }
}

TEST_F(ServerFixture, PutBeginBoundsAndConflicts) {
  write_file(root_ + "/report.pdf", "old");
  write_file(root_ + "/report (1).pdf", "old1");
  write_file(root_ + "/.profile", "p");
  write_file(root_ + "/archive.tar.gz", "a");
  fs::create_directories(root_ + "/folder");
  start();
  auto cl = connect();
  auto begin = [&](std::string path, std::uint64_t size, std::uint32_t chunk, ConflictPolicy c,
                   std::int64_t mtime = 0) {
    // No expectation is passed, so the conflict policy alone decides what happens to an existing
    // destination.
    return cl->must(PutBegin{PutSpec{"r1", path, size, mtime, chunk, c, false}});
  };
  using C = ConflictPolicy;
  // Just outside both ends of the allowed range: one byte under 65,536 and one byte over
  // 67,108,864 (64 MiB).
  EXPECT_EQ(err_text(begin("x", 1, 65535, C::Overwrite)), "badRequest: bad chunk size");
  EXPECT_EQ(err_text(begin("x", 1, 67108865, C::Overwrite)), "badRequest: bad chunk size");
  EXPECT_EQ(err_text(begin("x", (1ull << 44) + 1, 67108864, C::Overwrite)), "badRequest: upload too large");
  // No chunk size lets a commit list the hashes of 2^44 bytes.
  EXPECT_EQ(err_text(begin("x", 1ull << 44, 67108864, C::Overwrite)), "badRequest: upload too large");
  // One byte over 2^38 makes 4,194,305 chunks of 65,536 bytes. The suggested size is 68 times
  // 65,536 and brings that down to 61,681 chunks.
  EXPECT_EQ(err_text(begin("x", 274877906945ull, 65536, C::Overwrite)),
            "badRequest: too many chunks to commit: use chunks of at least 4456448 bytes");
  // At the bound the request passes (the file system may still refuse so large a file).
  auto big = begin("big", kMaxCommittableSize, 67108864, C::Overwrite);
  EXPECT_TRUE(std::holds_alternative<PutReady>(big) || err_text(big).starts_with("io: ")) << err_text(big);
  // The folder is found although the path is written with "./", and the error repeats the path as
  // it was sent.
  EXPECT_EQ(err_text(begin("./folder", 1, 65536, C::Overwrite)), "exists: ./folder exists and is not a file");

  // A skip is a success and not an error: the reply has no upload id, so there is nothing to send,
  // commit or abort.
  auto skip = std::get<PutReady>(begin("report.pdf", 3, 65536, C::Skip));
  EXPECT_TRUE(skip.skipped);
  EXPECT_TRUE(skip.upload_id.empty());
  EXPECT_FALSE(fs::exists(root_ + "/report.pdf.trpart"));
  // The number goes before the extension and counts up past names in use, here (1). Only the last
  // dot starts an extension, so archive.tar.gz keeps "archive.tar" as its stem, and the leading
  // dot of .profile starts none.
  EXPECT_EQ(std::get<PutReady>(begin("report.pdf", 3, 65536, C::Rename)).path, "report (2).pdf");
  EXPECT_EQ(std::get<PutReady>(begin(".profile", 3, 65536, C::Rename)).path, ".profile (1)");
  EXPECT_EQ(std::get<PutReady>(begin("archive.tar.gz", 3, 65536, C::Rename)).path, "archive.tar (1).gz");

  // newerOnly decides by modification time alone.
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/report.pdf").c_str(), &st), 0);
  std::int64_t existing = mtime_ms_of(st);
  // Equal times count as not newer, so the upload is skipped; one millisecond more, as in the last
  // check, lets it go ahead.
  EXPECT_TRUE(std::get<PutReady>(begin("report.pdf", 3, 65536, C::NewerOnly, existing)).skipped);
  EXPECT_TRUE(std::get<PutReady>(begin("report.pdf", 999, 65536, C::NewerOnly, existing)).skipped)
      << "a newer destination is kept even when the sizes differ";
  EXPECT_FALSE(std::get<PutReady>(begin("report.pdf", 3, 65536, C::NewerOnly, existing + 1)).skipped);
}

TEST_F(ServerFixture, ResumeAcrossConnectionsAndCommitRules) {
  start();
  std::string data = random_bytes(3 * 65536 + 10, 2);
  std::vector<std::string> hashes;
  for (std::size_t off = 0; off < data.size(); off += 65536)
    hashes.push_back(
        tr::base::blake3_hex(tr::base::as_bytes(data).subspan(off, std::min<std::size_t>(65536, data.size() - off))));
  // Gives the bytes of chunk i, for i from 0 to 3. Chunk 3 starts at 196,608 and has just the 10
  // bytes left.
  auto chunk = [&](int i) {
    return tr::base::as_bytes(data).subspan(i * 65536, std::min<std::size_t>(65536, data.size() - i * 65536));
  };
  // Both connections send this same spec. A begin that differs, for instance in size, is refused
  // while the upload is active and does not resume it.
  PutSpec spec{"r1", "f.bin", data.size(), 5, 65536, ConflictPolicy::Overwrite, false};

  auto a = connect();
  auto ready = std::get<PutReady>(a->must(PutBegin{spec}));
  // The id is 32 characters of 4 bits each.
  EXPECT_EQ(ready.upload_id.size(), 32u) << "128 random bits";
  EXPECT_EQ(ready.have.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ChunkAck>(a->must(PutChunk{ready.upload_id, 1, hashes[1]}, chunk(1))));
  // Chunk 2 is sent with the hash of chunk 1. The server hashes what arrived, refuses it and does
  // not count it as stored, so the first commit below still lists 2 as bad.
  EXPECT_EQ(err_text(a->must(PutChunk{ready.upload_id, 2, hashes[1]}, chunk(2))),
            "hashMismatch: chunk 2 arrived corrupted (hash mismatch)");
  // Four chunks have indexes 0 to 3, so 4 is the first one out of range.
  EXPECT_EQ(err_text(a->must(PutChunk{ready.upload_id, 4, hashes[1]}, chunk(1))),
            "badRequest: chunk 4 is out of range");
  EXPECT_EQ(err_text(a->must(PutChunk{"nope", 0, hashes[0]}, chunk(0))),
            "notFound: unknown upload id (restart the file)");

  auto b = connect();
  // The first connection is still open, so resuming does not depend on it closing. The reply gives
  // the hash of each stored chunk, and the client can skip those that match its own.
  auto again = std::get<PutReady>(b->must(PutBegin{spec}));
  EXPECT_EQ(again.upload_id, ready.upload_id);
  EXPECT_EQ(again.have[1], hashes[1]);
  EXPECT_FALSE(again.have[0]);

  // A commit with chunks missing still answers Committed, but with their indexes in bad and no
  // root hash. The upload stays open, so the client sends just those chunks and commits again.
  auto bad = std::get<Committed>(b->must(PutCommit{ready.upload_id, VerifyMode::Chunks, hashes}));
  EXPECT_EQ(bad.bad, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_TRUE(bad.root_hash.empty());
  for (int i : {0, 2, 3})
    EXPECT_TRUE(std::holds_alternative<ChunkAck>(
        b->must(PutChunk{ready.upload_id, static_cast<std::uint32_t>(i), hashes[i]}, chunk(i))));
  auto done = std::get<Committed>(b->must(PutCommit{ready.upload_id, VerifyMode::Full, hashes}));
  EXPECT_TRUE(done.bad.empty());
  EXPECT_EQ(done.root_hash, root_hash_for(data, 65536));
  // Repeating a finished commit, even from another connection, returns the same answer. A client
  // that lost the first reply can therefore ask again.
  auto twice = std::get<Committed>(a->must(PutCommit{ready.upload_id, VerifyMode::Full, hashes}));
  EXPECT_EQ(twice, done);
  EXPECT_EQ(read_file(root_ + "/f.bin"), data);
  // Aborting an id the server does not know succeeds, so an abort can be repeated without harm.
  EXPECT_TRUE(std::holds_alternative<Ok>(a->must(PutAbort{"never-known"})));
}

TEST_F(ServerFixture, AbortRemovesPartialFiles) {
  start();
  auto cl = connect();
  auto ready =
      std::get<PutReady>(cl->must(PutBegin{PutSpec{"r1", "x", 10, 0, 65536, ConflictPolicy::Overwrite, false}}));
  EXPECT_TRUE(fs::exists(root_ + "/x.trpart"));
  EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(PutAbort{ready.upload_id})));
  EXPECT_FALSE(fs::exists(root_ + "/x.trpart"));
  EXPECT_FALSE(fs::exists(root_ + "/x.trpart.log"));
  // The abort also forgets the id, so later requests with it are told to start the file again.
  EXPECT_EQ(err_text(cl->must(PutFlush{ready.upload_id})), "notFound: unknown upload id (restart the file)");
}

TEST_F(ServerFixture, GetChunkClampsAndSkipsWhatThePeerHas) {
  std::string data = random_bytes(100'000, 3);
  write_file(root_ + "/f", data);
  fs::create_directories(root_ + "/d");
  start();
  auto cl = connect();
  // With chunks of 65,536 bytes, index 1 covers the last 34,464 of the 100,000 bytes. Had the size
  // of 1 been taken as given, the reply would hold a single byte.
  auto m = std::get<ChunkData>(cl->must(GetChunk{"r1", "f", 1, 1, {}}));
  EXPECT_EQ(cl->reply_payload.size(), 100'000u - 65'536u) << "chunk_size 1 reads 65,536-byte chunks";
  EXPECT_EQ(m.size, 100'000u);
  EXPECT_EQ(m.hash, tr::base::blake3_hex(tr::base::as_bytes(data).subspan(65536)));
  // Chunk 9 would start at byte 589,824, past the end. That is answered with empty data and its
  // hash, not with an error.
  auto past = std::get<ChunkData>(cl->must(GetChunk{"r1", "f", 9, 65536, {}}));
  EXPECT_EQ(past.hash, tr::base::blake3_hex({}));
  // The last field is the hash of the copy the peer holds. When it matches, the reply has no
  // payload and the bytes are not sent again.
  auto same = cl->must(GetChunk{"r1", "f", 1, 65536, m.hash});
  EXPECT_TRUE(std::holds_alternative<ChunkSame>(same));
  EXPECT_TRUE(cl->reply_payload.empty());
  EXPECT_EQ(err_text(cl->must(GetChunk{"r1", "d", 0, 65536, {}})), "badRequest: not a file");
  // Only the nine characters of the code and its colon are compared, so the rest of the message is
  // free to vary.
  EXPECT_EQ(err_text(cl->must(GetChunk{"r1", "missing", 0, 65536, {}})).substr(0, 9), "notFound:");
}

TEST_F(ServerFixture, CaseInsensitiveReservations) {
  start();
  server_->case_flags["r1"] = true;  // as on a case-insensitive file system
  auto cl = connect();
  auto first = cl->must(PutBegin{PutSpec{"r1", "docs/A.txt", 10, 0, 65536, ConflictPolicy::Overwrite, false}});
  ASSERT_TRUE(std::holds_alternative<PutReady>(first));
  // The folder and the file name both differ only in case, so the whole path is compared without
  // case.
  EXPECT_EQ(err_text(cl->must(PutBegin{PutSpec{"r1", "Docs/a.txt", 10, 0, 65536, ConflictPolicy::Overwrite, false}})),
            "exists: another upload is already active for this case-insensitive path");
  // The same path with size 11 instead of 10 is not the same upload, so it is refused and not
  // resumed.
  EXPECT_EQ(err_text(cl->must(PutBegin{PutSpec{"r1", "docs/A.txt", 11, 0, 65536, ConflictPolicy::Overwrite, false}})),
            "exists: an upload is already active for this path");
}

TEST_F(ServerFixture, CdcOfferReusesTheExistingDestination) {
  std::string old = random_bytes(6 << 20, 4);
  std::string changed = old;
  // One inserted byte shifts everything after it, so fixed 1 MiB chunks would no longer line up
  // with the old file. Cuts chosen by content fall into step again soon after the insertion.
  changed.insert(changed.begin() + 300'000, 'Z');
  write_file(root_ + "/big.bin", old);
  start();
  auto cl = connect();
  auto ready = std::get<PutReady>(
      cl->must(PutBegin{PutSpec{"r1", "big.bin", changed.size(), 1, 1 << 20, ConflictPolicy::Overwrite, false}}));
  int fd = memfd_create("new", 0);
  ASSERT_EQ(write(fd, changed.data(), changed.size()), static_cast<ssize_t>(changed.size()));
  // Writing left the offset at the end, so without this the chunker would read nothing.
  lseek(fd, 0, SEEK_SET);
  auto reader = buf_reader_1mib(fd);
  auto offered = cdc_chunks(reader, kUploadCdcParams);
  close(fd);
  ASSERT_TRUE(offered.ok());
  // A refused offer does not end the upload: the same id takes a valid offer further down.
  EXPECT_EQ(err_text(cl->must(CdcOffer{ready.upload_id, {63, 1 << 20, 4 << 20}, *offered})),
            "badRequest: bad CDC parameters");
  EXPECT_EQ(err_text(cl->must(CdcOffer{ready.upload_id, {64, 24u << 20, 64u << 20}, *offered})),
            "badRequest: bad CDC parameters");
  auto shorter = *offered;
  // The lengths now add up to one byte less than the declared size.
  shorter.back().length -= 1;
  EXPECT_EQ(err_text(cl->must(CdcOffer{ready.upload_id, kUploadCdcParams, shorter})),
            "badRequest: CDC offer does not cover the file");
  auto have = std::get<CdcHave>(cl->must(CdcOffer{ready.upload_id, kUploadCdcParams, *offered}));
  // At least 1,048,578 of the 6,291,457 bytes must come from the old file.
  EXPECT_GT(have.reused, changed.size() - (5u << 20));
  EXPECT_FALSE(have.have[0]) << "the chunk with the insertion is missing";
  // These indexes count the upload's 1 MiB chunks and not the offered ones. Index 5 is the last
  // full chunk, far behind the insertion in index 0.
  EXPECT_TRUE(have.have[5]);
  // Send only what is missing; the commit yields the new file.
  std::vector<std::string> hashes;
  // Seven rounds, the last for a single byte. Reused chunks are hashed as well, because the commit
  // needs the complete list in order.
  for (std::size_t i = 0; i * (1 << 20) < changed.size(); ++i) {
    auto piece =
        tr::base::as_bytes(changed).subspan(i << 20, std::min<std::size_t>(1 << 20, changed.size() - (i << 20)));
    hashes.push_back(tr::base::blake3_hex(piece));
    if (!have.have[i]) cl->must(PutChunk{ready.upload_id, static_cast<std::uint32_t>(i), hashes.back()}, piece);
  }
  auto done = std::get<Committed>(cl->must(PutCommit{ready.upload_id, VerifyMode::Full, hashes}));
  EXPECT_TRUE(done.bad.empty());
  EXPECT_EQ(read_file(root_ + "/big.bin"), changed);
}

TEST_F(ServerFixture, IdleConnectionsTimeOutAndTheCapHolds) {
  // Two connections at most, each closed after 300 ms without traffic.
  start({true, true, true}, SymlinkPolicy::Deny, true, ListenerOptions{2, std::chrono::milliseconds(300)});
  auto a = connect();
  auto b = connect();
  // Made by hand, because this test needs to see hello fail.
  Client c(listener_->port());
  EXPECT_FALSE(c.hello(token_)) << "a third connection is refused";
  // More than twice the idle limit, which leaves the server time to notice and close both
  // connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(a->exchange(Roots{}).ok()) << "the idle connection was closed";
  EXPECT_EQ(listener_->active_connections(), 0u);
  // The closed connections gave their places back, so a new one fits under the cap again.
  auto d = connect();
  EXPECT_TRUE(std::holds_alternative<RootsOk>(d->must(Roots{})));
}

}  // namespace
}  // namespace tr::files

namespace tr::files {
namespace {

using namespace testing;

// A commit that finds lanes still holding the upload gives up, and puts the
// upload back in both tables: the same path stays reserved and resumable.
TEST_F(ServerFixture, BusyCommitRestoresUploadAndReservation) {
  start();
  server_->case_flags["r1"] = true;
  // Shortens the time a commit waits for lanes to let go, so that the busy answer comes quickly.
  server_->commit_wait = std::chrono::milliseconds(100);
  auto cl = connect();
  // Size 0 means no chunks, so the commits can pass an empty hash list and only the held part
  // stands in their way.
  PutSpec spec{"r1", "Busy.txt", 0, 0, 65536, ConflictPolicy::Overwrite, false};
  auto ready = std::get<PutReady>(cl->must(PutBegin{spec}));
  PartPtr held;
  {
    std::lock_guard lock(server_->uploads_mu);
    // The table is shared with the server's threads, so it is read under its mutex. The lock
    // covers only this copy and is released before the commit is sent.
    held = server_->uploads.at(ready.upload_id).part;  // as a lane in the middle of a chunk would
  }
  EXPECT_EQ(err_text(cl->must(PutCommit{ready.upload_id, VerifyMode::Chunks, {}})),
            "io: upload still busy; retry the commit");
  // A name that differs only in case is still refused, which shows that the reservation came back
  // along with the upload.
  EXPECT_EQ(err_text(cl->must(PutBegin{PutSpec{"r1", "busy.TXT", 0, 0, 65536, ConflictPolicy::Overwrite, false}})),
            "exists: another upload is already active for this case-insensitive path");
  // Letting go of the part is all the retry needs; the same id then commits.
  held.reset();
  auto done = cl->must(PutCommit{ready.upload_id, VerifyMode::Chunks, {}});
  ASSERT_TRUE(std::holds_alternative<Committed>(done)) << err_text(done);
  EXPECT_TRUE(fs::exists(root_ + "/Busy.txt"));
}

// Listings that would not fit in one frame are cut and marked truncated.
TEST_F(ServerFixture, OversizedListingIsTruncatedToFitAFrame) {
  // Deep, long folder names make each entry's path about 3 KB, so a listing
  // outgrows a frame with few files.
  std::string deep;
  // Twelve names of 250 letters with 11 slashes make 3,011 characters. Each name stays under the
  // usual limit of 255, and the path leaves room for root_ within 4,096.
  for (int i = 0; i < 12; ++i) deep += (deep.empty() ? "" : "/") + std::string(250, static_cast<char>('a' + i));
  fs::create_directories(root_ + "/" + deep);
  for (int i = 0; i < 1600; ++i)
    close(open((root_ + "/" + deep + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  start();
  auto cl = connect();
  // The limit of 100,000 entries is far above the 1,600 files, so only the frame size can cut
  // these listings short.
  for (const Msg& req : {Msg{List{"r1", deep}}, Msg{Tree{"r1", deep, 100000}}, Msg{Search{"r1", deep, "f", 100000}}}) {
    auto m = cl->must(req);
    auto* e = std::get_if<Entries>(&m);
    ASSERT_NE(e, nullptr) << err_text(m);
    EXPECT_TRUE(e->truncated) << msg_tag(req);
    // The lower bound catches a listing cut much too early, the upper one a listing not cut at
    // all.
    EXPECT_GT(e->entries.size(), 1000u) << msg_tag(req);
    EXPECT_LT(e->entries.size(), 1600u) << msg_tag(req);
  }
}

TEST_F(ServerFixture, MalformedFrameEndsTheConnectionWithoutReply) {
  start();
  auto cl = connect();
  auto r = cl->exchange(Ok{});  // well-formed but not a request: answered
  ASSERT_TRUE(r.ok());
  Client raw(listener_->port());
  // The handshake must succeed first; otherwise the failure below could come from that and not
  // from the frame.
  ASSERT_TRUE(raw.hello(token_));
  // Hand-made frame with an unknown tag.
  std::string bad = frame_bytes_for_test("{\"t\":\"nope\"}");
  EXPECT_FALSE(raw.exchange_raw(bad).ok());
}

}  // namespace
}  // namespace tr::files

namespace tr::files {
namespace {

using namespace testing;

// The longest bad list a commit can get (here: a hash list of the wrong
// length makes every chunk of an upload with the most chunks bad) fits a frame.
TEST_F(ServerFixture, HugeBadListFitsAFrame) {
  start();
  auto cl = connect();
  // The most chunks a commit can list, each of the smallest size, keep the declared file as small
  // as this test allows.
  std::uint64_t chunks = kMaxCommitChunks;
  auto ready = std::get<PutReady>(
      cl->must(PutBegin{PutSpec{"r1", "huge", chunks * 65536, 0, 65536, ConflictPolicy::Overwrite, false}}));
  EXPECT_EQ(ready.have.size(), chunks);
  // No chunk was sent and the hash list is empty, so every index comes back as bad.
  auto c = std::get<Committed>(cl->must(PutCommit{ready.upload_id, VerifyMode::Chunks, {}}));
  EXPECT_EQ(c.bad.size(), chunks);
  EXPECT_EQ(c.bad.front(), 0u);
  // A commit with bad chunks leaves the upload open, so it has to be aborted to drop its partial
  // file.
  EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(PutAbort{ready.upload_id})));
}

}  // namespace
}  // namespace tr::files

namespace tr::files {
namespace {

using namespace testing;

// Lanes on four connections store chunks of one upload at once.
TEST_F(ServerFixture, ParallelLanesFeedOneUpload) {
  start();
  // 65 chunks, the last of 123 bytes. Lane 0 gets 17 of them, including the short one, and the
  // other lanes 16 each.
  std::string data = random_bytes(64 * 65536 + 123, 21);
  PutSpec spec{"r1", "lanes.bin", data.size(), 3, 65536, ConflictPolicy::Overwrite, false};
  auto first = connect();
  auto ready = std::get<PutReady>(first->must(PutBegin{spec}));
  const std::uint32_t count = static_cast<std::uint32_t>(ready.have.size());
  std::vector<std::string> hashes(count);
  for (std::uint32_t i = 0; i < count; ++i)
    hashes[i] = tr::base::blake3_hex(tr::base::as_bytes(data).subspan(
        std::size_t{i} * 65536, std::min<std::size_t>(65536, data.size() - std::size_t{i} * 65536)));
  std::vector<std::thread> lanes;
  // The lanes only count their failures, and the main thread checks the total once they are done.
  std::atomic<int> failures{0};
  for (int lane = 0; lane < 4; ++lane) {
    // The lane number is copied because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    lanes.emplace_back([&, lane] {
      Client c(listener_->port());
      if (!c.hello(token_)) {
        ++failures;
        return;
      }
      // Steps of 4 from a different start give each chunk to exactly one lane: lane 1 sends 1, 5,
      // 9 and so on up to 61.
      for (std::uint32_t i = static_cast<std::uint32_t>(lane); i < count; i += 4) {
        auto piece = tr::base::as_bytes(data).subspan(
            std::size_t{i} * 65536, std::min<std::size_t>(65536, data.size() - std::size_t{i} * 65536));
        auto r = c.exchange(PutChunk{ready.upload_id, i, hashes[i]}, piece);
        if (!r.ok() || !std::holds_alternative<ChunkAck>(*r)) ++failures;
      }
    });
  }
  // Each lane must have its last answer before the commit, or chunks could still be missing or in
  // use.
  for (auto& t : lanes) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto done = first->must(PutCommit{ready.upload_id, VerifyMode::Full, hashes});
  ASSERT_TRUE(std::holds_alternative<Committed>(done)) << err_text(done);
  EXPECT_TRUE(std::get<Committed>(done).bad.empty());
  EXPECT_EQ(read_file(root_ + "/lanes.bin"), data);
}

}  // namespace
}  // namespace tr::files
