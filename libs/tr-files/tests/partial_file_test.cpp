/*
 * Checks the storage behind a resumable upload: a partial file that receives chunks at their
 * places, and a log beside it that records which chunks arrived with which hash. The tests open a
 * part, put chunks, flush the log, drop the handle and open it again, because what survives that
 * cycle is what a resumed transfer may skip. Others spoil the files in between, or put foreign
 * files under the names the part would use, and check that only matching chunks are trusted and
 * that nothing foreign is changed. Verify, commit and remove close the cycle.
 */
#include "tr/files/partial_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "server_fixture.hpp"

namespace tr::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Gives each test a fresh directory and an open descriptor of it, since the part functions work on
// names relative to a directory descriptor. The directory is deleted in TearDown while the
// descriptor is still open, which POSIX allows.
class PartFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    fd_ = UniqueFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Name, second argument and chunk size are fixed, so two calls in one test mean the same part
  // unless size or mtime differ. Uses EXPECT and returns null on failure, because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  PartPtr open_part(std::uint64_t size, std::int64_t mtime = 7, bool delta = false) {
    auto p = part_open(fd_.get(), "f", "k", size, 65536, mtime, delta);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text);
    return p.ok() ? *p : nullptr;
  }
  std::string dir_;
  UniqueFd fd_;
};

// The last chunk may be shorter: with 6 * 65536 + 5 bytes, chunk 6 has 5. The index is widened
// before multiplying so that the offset cannot wrap in 32 bits. An index that starts beyond the
// end of the data makes substr throw.
std::string chunk_of(const std::string& d, std::uint32_t i) {
  return d.substr(std::size_t{i} * 65536, std::min<std::size_t>(65536, d.size() - std::size_t{i} * 65536));
}

TEST_F(PartFixture, ResumeKeepsFlushedChunksAndAnotherVersionStartsOver) {
  std::string data = random_bytes(6 * 65536 + 5, 9);
  {
    // The inner scope drops the handle, so the next opening has to rely on what is on disk.
    auto p = open_part(data.size());
    for (std::uint32_t i : {0u, 2u, 5u}) {
      std::string c = chunk_of(data, i);
      ASSERT_TRUE(part_put_chunk(*p, i, tr::base::blake3_hex(tr::base::as_bytes(c)), tr::base::as_bytes(c)).ok());
    }
    ASSERT_TRUE(part_log_flush(*p).ok());
  }
  auto p = open_part(data.size());
  auto have = part_have_list(*p);
  for (std::uint32_t i = 0; i < have.size(); ++i) EXPECT_EQ(have[i].has_value(), i == 0 || i == 2 || i == 5) << i;
  p.reset();
  // Same size but mtime 8 instead of 7: the header of the log no longer matches, so the old
  // records must not count for the new version. The log is cut back to a fresh header, here
  // "trpart1 393221 65536 8".
  auto other = open_part(data.size(), 8);
  for (const auto& h : part_have_list(*other)) EXPECT_FALSE(h);
  EXPECT_EQ(read_file(dir_ + "/f.trpart.log"), "trpart1 " + std::to_string(data.size()) + " 65536 8\n");
}

TEST_F(PartFixture, LogLinesThatDoNotFitAreIgnored) {
  // The hash the zeros of each chunk really have: a resume keeps only chunks
  // whose bytes still match their record.
  const std::string h = tr::base::blake3_hex(tr::base::as_bytes(std::string(65536, '\0')));
  write_file(dir_ + "/f.trpart", std::string(3 * 65536, '\0'));
  // The header ends in \r\n and is still accepted; 196608 is 3 * 65536, the size opened below. Of
  // the records, chunk 1 has a hash one character short, index 3 lies past the last chunk (2), and
  // the final line has a hash one character too long. A bad line is skipped on its own and does
  // not cancel the valid record for chunk 2 before it.
  write_file(dir_ + "/f.trpart.log", "trpart1 196608 65536 7\r\n0 " + h + "\n1 " + h.substr(1) + "\n+2 " + h + "\n3 " +
                                         h + "\ngarbage\n2 " + h + "a\n");
  auto p = open_part(3 * 65536);
  auto have = part_have_list(*p);
  EXPECT_EQ(have[0], h);
  EXPECT_FALSE(have[1]) << "63 characters";
  EXPECT_EQ(have[2], h) << "leading plus; the 65-character line after it is ignored";
}

TEST_F(PartFixture, ARunningFlushHoldsUpNoRecorderAndMissesNoRecord) {
  std::string data = random_bytes(3 * 65536, 12);
  auto p = open_part(data.size());
  const std::string header = "trpart1 196608 65536 7\n";
  std::unique_lock flushing(p->flush_mu);  // a flush in progress on another lane
  {
    // The state is guarded by mu, a different mutex from flush_mu. Holding only flush_mu
    // afterwards leaves the recorder free to store its chunk and note the record.
    std::lock_guard lk(p->mu);
    p->state.last_flush_us = 0;  // the next record is due for a flush
  }
  const std::string c = chunk_of(data, 1);
  const std::string h = tr::base::blake3_hex(tr::base::as_bytes(c));
  // Runs on its own thread so that a recorder that blocks on flush_mu shows up as a timeout.
  auto put = std::async(std::launch::async, [&] { return part_put_chunk(*p, 1, h, tr::base::as_bytes(c)).ok(); });
  ASSERT_EQ(put.wait_for(5s), std::future_status::ready) << "the recorder waited for the running flush";
  EXPECT_TRUE(put.get());
  // The put has reported success, yet the log still holds only its header: a finished put does not
  // mean a durable record. Until the next flush the record exists in memory alone.
  EXPECT_EQ(read_file(dir_ + "/f.trpart.log"), header) << "the record waits for the next flush";
  flushing.unlock();
  ASSERT_TRUE(part_log_flush(*p).ok());
  EXPECT_EQ(read_file(dir_ + "/f.trpart.log"), header + "1 " + h + "\n");
  p.reset();
  auto again = open_part(data.size());
  EXPECT_EQ(part_have_list(*again)[1], h) << "a resume trusts it";
}

TEST_F(PartFixture, PutChunkChecksLengthAndHash) {
  std::string data = random_bytes(65536 + 100, 10);
  auto p = open_part(data.size());
  std::string last = chunk_of(data, 1);
  std::string h = tr::base::blake3_hex(tr::base::as_bytes(last));
  // Chunk 1 is the short last one with 100 bytes, so 101 and 99 bytes are both refused. The length
  // must match exactly, and it is checked before the hash is of any interest.
  auto longer = last + "x";
  EXPECT_EQ(part_put_chunk(*p, 1, h, tr::base::as_bytes(longer)).error().message(), "chunk 1 is out of range");
  EXPECT_EQ(part_put_chunk(*p, 1, h, tr::base::as_bytes(last.substr(1))).error().message(), "chunk 1 is out of range");
  std::string upper = h;
  // Hashes are compared as lower-case text. The same digest in capitals is treated as a mismatch,
  // although the bytes are right.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(part_put_chunk(*p, 1, upper, tr::base::as_bytes(last)).error().message(),
            "chunk 1 arrived corrupted (hash mismatch)");
  EXPECT_TRUE(part_put_chunk(*p, 1, h, tr::base::as_bytes(last)).ok());
  std::vector<std::string> expected{tr::base::blake3_hex(tr::base::as_bytes(chunk_of(data, 0))), h};
  // The list is one hash short on purpose. Chunk 0 was not stored, and chunk 1 is stored but has
  // no expected hash at its position, so both are reported. With the full list below, only chunk 0
  // remains.
  EXPECT_EQ(*part_verify(*p, {h}, false), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(*part_verify(*p, expected, false), (std::vector<std::uint32_t>{0}));
}

// A chunk found bad by a full verify is dropped from the log too, so the
// next opening asks for it again.
TEST_F(PartFixture, FullVerifyForgetsBadChunksDurably) {
  std::string data = random_bytes(2 * 65536, 11);
  std::vector<std::string> hashes;
  auto p = open_part(data.size());
  for (std::uint32_t i = 0; i < 2; ++i) {
    std::string c = chunk_of(data, i);
    hashes.push_back(tr::base::blake3_hex(tr::base::as_bytes(c)));
    ASSERT_TRUE(part_put_chunk(*p, i, hashes[i], tr::base::as_bytes(c)).ok());
  }
  // Puts both records on disk before the damage is done. Without this, the reopening below would
  // miss chunk 1 simply because it had not been logged.
  ASSERT_TRUE(part_log_flush(*p).ok());
  // Changes one byte, the eighth of chunk 1, behind the back of the open part. The recorded hash
  // still equals the expected one, so only reading the bytes again can reveal it.
  int f = openat(fd_.get(), "f.trpart", O_WRONLY);
  ASSERT_EQ(pwrite(f, "X", 1, 65536 + 7), 1);
  close(f);
  EXPECT_EQ(*part_verify(*p, hashes, true), (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(part_have_list(*p)[1]);
  p.reset();
  auto reopened = open_part(data.size());
  EXPECT_TRUE(part_have_list(*reopened)[0]);
  EXPECT_FALSE(part_have_list(*reopened)[1]) << "the log no longer vouches for the bad chunk";
  std::string c = chunk_of(data, 1);
  ASSERT_TRUE(part_put_chunk(*reopened, 1, hashes[1], tr::base::as_bytes(c)).ok());
  EXPECT_TRUE(part_verify(*reopened, hashes, true)->empty());
}

// A partial file that is a hard link to a file elsewhere is never written
// through, nor its name taken: the part goes to the next place.
TEST_F(PartFixture, HardLinkedPartialFileIsNeverWrittenThrough) {
  std::string other = make_temp_dir();
  write_file(other + "/victim", std::string(65536, 'v'));
  // The two names now share one inode, so a write through f.trpart would change the victim. Both
  // directories have to be on the same file system, or link fails.
  ASSERT_EQ(link((other + "/victim").c_str(), (dir_ + "/f.trpart").c_str()), 0);
  // The log fits the part opened below and claims chunk 0. That the chunk is still missing after
  // opening shows the pair was passed over as a whole.
  write_file(dir_ + "/f.trpart.log", "trpart1 65536 65536 7\n0 " + std::string(64, 'a') + "\n");
  auto p = open_part(65536);
  EXPECT_FALSE(part_have_list(*p)[0]);
  std::string c(65536, 'n');
  ASSERT_TRUE(part_put_chunk(*p, 0, tr::base::blake3_hex(tr::base::as_bytes(c)), tr::base::as_bytes(c)).ok());
  EXPECT_EQ(read_file(other + "/victim"), std::string(65536, 'v'));
  EXPECT_EQ(read_file(dir_ + "/f.trpart"), std::string(65536, 'v'));
  fs::remove_all(other);
}

// The program's working files never take or remove a file it did not make:
// a person's files under the partial file's or the log's name stay as they
// are, whatever they hold; the part goes to the next free place, is resumed
// there, commits, and leaves nothing of its own behind. part_remove removes
// the program's own pair and nothing else.
TEST_F(PartFixture, APersonsFilesUnderThePartialNamesAreNeverTaken) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> theirs;  // name -> contents ("/" for a folder)
  };
  // The last case also occupies the log name of the second place, f.trpart2, so a place counts as
  // free only if both of its names are.
  const Case cases[] = {
      {"a file named like the partial file", {{"f.trpart", "my draft"}}},
      {"a file named like the log", {{"f.trpart.log", "my notes"}}},
      {"both", {{"f.trpart", "my draft"}, {"f.trpart.log", "my notes"}}},
      {"a folder named like the partial file", {{"f.trpart", "/"}}},
      {"both, and the next place's log too",
       {{"f.trpart", "my draft"}, {"f.trpart.log", "my notes"}, {"f.trpart2.trpart.log", "notes 2"}}},
  };
  const std::string data = random_bytes(2 * 65536 + 3, 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    for (const auto& [name, contents] : c.theirs) {
      if (contents == "/")
        fs::create_directories(dir_ + "/" + name + "/inside");
      else
        write_file(dir_ + "/" + name, contents);
    }
    // Called after each phase, since placing, committing and removing could each damage a foreign
    // file. The folder is checked through its subfolder, which shows that its contents survived
    // too.
    auto kept = [&] {
      for (const auto& [name, contents] : c.theirs) {
        if (contents == "/")
          EXPECT_TRUE(fs::is_directory(dir_ + "/" + name + "/inside")) << name;
        else
          EXPECT_EQ(read_file(dir_ + "/" + name), contents) << name;
      }
    };
    std::vector<std::string> hashes;
    for (std::uint32_t i = 0; i < 3; ++i) hashes.push_back(tr::base::blake3_hex(tr::base::as_bytes(chunk_of(data, i))));
    {
      auto p = open_part(data.size());
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(part_put_chunk(*p, 1, hashes[1], tr::base::as_bytes(chunk_of(data, 1))).ok());
      ASSERT_TRUE(part_log_flush(*p).ok());
    }
    kept();
    auto p = open_part(data.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(part_have_list(*p)[1], hashes[1]) << "resumed where it was placed";
    for (std::uint32_t i : {0u, 2u})
      ASSERT_TRUE(part_put_chunk(*p, i, hashes[i], tr::base::as_bytes(chunk_of(data, i))).ok());
    ASSERT_TRUE(part_commit(*p).ok());
    p.reset();
    // Compared inside EXPECT_TRUE so that a failure does not print 128 KiB of random bytes.
    EXPECT_TRUE(read_file(dir_ + "/f") == data);
    kept();
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    std::set<std::string> want{"f"};
    for (const auto& [name, contents] : c.theirs) want.insert(name);
    EXPECT_EQ(names, want) << "nothing of the program's left";

    // A pair of its own left behind (a paused transfer), then removed.
    fs::remove(dir_ + "/f");
    // The returned handle is dropped at the end of the statement, which leaves the pair on disk as
    // an interrupted transfer would. part_remove must then find it at whichever place it was put,
    // given only the name "f".
    ASSERT_NE(open_part(data.size()), nullptr);
    part_remove(fd_.get(), "f");
    names.clear();
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    want.erase("f");
    EXPECT_EQ(names, want);
    kept();
  }
}

// With delta set, chunks are taken over from the existing file at the destination. It holds 2 *
// 65536 + 10 bytes, so chunks 0 and 1 are covered in full, while only 10 bytes of chunk 2 exist
// and it still has to be sent.
TEST_F(PartFixture, DeltaSeedsWholeChunksOfTheExistingDestination) {
  std::string old = random_bytes(2 * 65536 + 10, 12);
  write_file(dir_ + "/f", old);
  auto p = open_part(3 * 65536, 7, true);
  auto have = part_have_list(*p);
  EXPECT_EQ(have[0], tr::base::blake3_hex(tr::base::as_bytes(chunk_of(old, 0))));
  EXPECT_TRUE(have[1]);
  EXPECT_FALSE(have[2]) << "reaches beyond the existing file";
}

}  // namespace
}  // namespace tr::files
