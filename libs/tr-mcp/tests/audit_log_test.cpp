/*
 * Checks the SQLite audit log: file modes, append-only triggers, query limits, the hash chain and
 * the signature over its head. Rows are appended through the store, then altered with raw SQL
 * after the update trigger is dropped, to see which row the verification blames. Each row's hash
 * covers its content and the hash before it, starting from 32 zero bytes. A valid chain alone does
 * not prove who wrote it, which is why the signature is judged separately.
 */
#include "tr/mcp/audit_log.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "tr/base/hex.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::mcp {
namespace {

// An assertion in a helper ends only the helper, so after a failure the calling test records it
// and carries on.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Runs a statement that is expected to fail and returns SQLite's message, or an empty string if it
// went through. The message is copied before its buffer is freed.
std::string exec_error(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string s = err ? err : "";
  sqlite3_free(err);
  return s;
}

// Member order matters: path is built from dir, and the store is destroyed first, so the database
// is closed before its folder is removed.
struct Log {
  testsupport::TempDir dir;
  std::filesystem::path path = dir.path() / "agents" / "agent-audit.sqlite";
  std::unique_ptr<FleetAuditStore> store;
  // The agents folder does not exist yet, so each Log also relies on open to create it.
  Log() {
    auto s = FleetAuditStore::open(path);
    if (!s) throw std::runtime_error(s.error());
    store = std::move(*s);
  }
  // Times restart at 1000 on each call, while sequence numbers continue. Without a signer the rows
  // are appended unsigned.
  void add(int n, const FleetAuditStore::Signer& signer = {}) {
    for (int i = 0; i < n; ++i) {
      auto seq = store->append(1000 + i, "agent-1", "click", "screen", "ok", "detail " + std::to_string(i), signer);
      if (!seq) throw std::runtime_error(seq.error());
    }
  }
  // Returns only the chain result, either the number of good rows or the first fault. Tests that
  // need the signature call the verification directly.
  std::variant<std::uint64_t, ChainError> verify() {
    auto v = verify_fleet_audit_chain(*store);
    if (!v) throw std::runtime_error(v.error());
    return v->chain;
  }
};

std::string chain_text(const std::variant<std::uint64_t, ChainError>& v) {
  if (const auto* e = std::get_if<ChainError>(&v)) return e->to_string();
  return std::to_string(std::get<std::uint64_t>(v));
}

TEST(AuditLogTest, OpenMakesOwnerOnlyFileAndFolderAndAppendOnlyTable) {
  Log log;
  struct stat st {};
  ASSERT_EQ(::stat(log.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  log.add(2);
  // The triggers hold even for raw SQL on the store's own connection, not just for callers of its
  // methods.
  EXPECT_NE(
      exec_error(log.store->raw(), "UPDATE fleet_audit SET detail='x' WHERE seq=1").find("audit log is append-only"),
      std::string::npos);
  EXPECT_NE(exec_error(log.store->raw(), "DELETE FROM fleet_audit").find("audit log is append-only"),
            std::string::npos);
  // Reopening an existing log changes nothing but its mode.
  ::chmod(log.path.c_str(), 0644);
  // Closes the first connection, so the log is really opened anew.
  log.store.reset();
  auto again = FleetAuditStore::open(log.path);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(::stat(log.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The helper verifies whatever store the Log holds, so the reopened one is moved in to show that
  // both rows survived.
  log.store = std::move(*again);
  EXPECT_EQ(chain_text(log.verify()), "2");
}

TEST(AuditLogTest, QueryLimitsAndOrder) {
  Log log;
  log.add(25);
  struct Case {
    std::optional<std::uint32_t> limit;
    bool newest;
    std::size_t count;
    std::int64_t first_seq;
  };
  // With 25 rows, a limit of 20 gives rows 1 to 20, or 6 to 25 when the newest are wanted. A limit
  // of 0 gives none, and one far above the row count gives all 25.
  const Case cases[] = {
      {20, false, 20, 1}, {0, false, 0, 0}, {250000, false, 25, 1}, {std::nullopt, false, 25, 1}, {20, true, 20, 6}};
  for (const Case& c : cases) {
    AuditQuery q;
    q.limit = c.limit;
    q.newest_first = c.newest;
    auto rows = log.store->query(q);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), c.count);
    // Nothing more to compare, and front() on an empty result would be undefined.
    if (c.count == 0) continue;
    EXPECT_EQ(rows->front().seq, c.first_seq);
    // Rows come back in ascending order even when the newest were asked for.
    for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].seq, (*rows)[i - 1].seq + 1);
  }
}

TEST(AuditLogTest, OtherOrgsAreNotRead) {
  Log log;
  // The zero hashes would not verify, so a count of 0 without a fault shows that the row was
  // skipped and not merely accepted.
  exec(log.store->raw(),
       "INSERT INTO fleet_audit(org_id,ts,actor,action,target,outcome,detail,prev_hash,hash) "
       "VALUES('other',1,'a','b','c','d','e',zeroblob(32),zeroblob(32))");
  EXPECT_EQ(chain_text(log.verify()), "0");
  auto rows = log.store->query({});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// Each kind of damage gets its own verdict. Tampered means the content no longer fits the stored
// hash, Broken that the link to the previous hash is wrong, and Encoding that a hash is not 32
// bytes long. The fault is placed at the altered row, not at the one after it.
TEST(AuditLogTest, ChainFaultsAreFoundAtTheirRow) {
  struct Case {
    const char* name;
    std::string sql;  // applied with the update trigger dropped
    std::string expected;
  };
  const Case cases[] = {
      {"edited detail", "UPDATE fleet_audit SET detail='changed' WHERE seq=3", "Tampered { seq: 3 }"},
      {"first prev_hash not zero", "UPDATE fleet_audit SET prev_hash=randomblob(32) WHERE seq=1", "Broken { seq: 1 }"},
      {"31-byte hash", "UPDATE fleet_audit SET hash=randomblob(31) WHERE seq=2", "Encoding { seq: 2 }"},
      {"33-byte prev_hash", "UPDATE fleet_audit SET prev_hash=randomblob(33) WHERE seq=4", "Encoding { seq: 4 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log per row, because the trigger stays dropped and the damage remains in the file.
    Log log;
    log.add(5);
    exec(log.store->raw(), "DROP TRIGGER fleet_audit_no_update");
    exec(log.store->raw(), c.sql);
    EXPECT_EQ(chain_text(log.verify()), c.expected);
  }
}

TEST(AuditLogTest, WrongStorageClassFailsTheQuery) {
  Log log;
  log.add(2);
  exec(log.store->raw(), "DROP TRIGGER fleet_audit_no_update");
  // A value with a fraction cannot be held as an integer, so the row now has a real number where
  // the reader expects a whole one. The query fails and names the column instead of rounding.
  exec(log.store->raw(), "UPDATE fleet_audit SET ts=1.5 WHERE seq=2");
  auto rows = log.store->query({});
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().find("ts"), std::string::npos);
}

TEST(AuditLogTest, VerificationCoversEveryRowNotOnlyTheFirstHundredThousand) {
  Log log;
  // One transaction around all the inserts, since committing 100005 rows one by one would be slow.
  exec(log.store->raw(), "BEGIN");
  // Rows written directly, as the bridge would, to keep the test quick.
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(log.store->raw(),
                               "INSERT INTO fleet_audit(org_id,ts,actor,action,target,outcome,detail,prev_hash,hash) "
                               "VALUES('local-agents',?1,'a','b','c','d','',?2,?3)",
                               -1, &ins, nullptr),
            SQLITE_OK);
  // The chain starts from 32 zero bytes, which become the first row's prev_hash.
  std::array<std::uint8_t, 32> head{};
  for (int i = 0; i < 100005; ++i) {
    // The sequence number is left at 0 although the database assigns 1 and up. The earlier rows
    // still verify, so the hash does not depend on it.
    const FleetAuditRecord r{0, kAuditOrg, i, "a", "b", "c", "d", "", "", ""};
    const auto h = audit_chain_hash(head, r);
    sqlite3_bind_int64(ins, 1, i);
    // SQLite is told to copy the bytes, as h ends with each pass and head is overwritten.
    sqlite3_bind_blob(ins, 2, head.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 3, h.data(), 32, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    // The statement has to be reset before new values can be bound to it.
    sqlite3_reset(ins);
    head = h;
  }
  sqlite3_finalize(ins);
  exec(log.store->raw(), "DROP TRIGGER fleet_audit_no_update");
  // Row 100004 lies beyond the first hundred thousand, so a verification that stopped there would
  // miss the edit.
  exec(log.store->raw(), "UPDATE fleet_audit SET detail='x' WHERE seq=100004");
  exec(log.store->raw(), "COMMIT");
  EXPECT_EQ(chain_text(log.verify()), "Tampered { seq: 100004 }");
}

TEST(AuditLogTest, SignedHeadIsVerifiedAndAnUnsignedOrRecomputedChainIsNot) {
  auto key = rdv_client::DeviceKey::generate();
  // Captures the key by reference, so the key has to outlive each append that signs with it.
  const auto signer = [&](std::span<const std::uint8_t> m) { return key.sign(base::ByteView(m.data(), m.size())); };
  const auto& pub = key.public_key();

  Log log;
  log.add(3, signer);
  auto v = verify_fleet_audit_chain(*log.store, pub);
  ASSERT_TRUE(v);
  EXPECT_EQ(chain_text(v->chain), "3");
  EXPECT_TRUE(v->signed_head);

  // A row appended without signing leaves the head unsigned.
  log.add(1);
  v = verify_fleet_audit_chain(*log.store, pub);
  // All four rows still form a valid chain, so only the signature reveals that the last append was
  // unsigned.
  EXPECT_EQ(chain_text(v->chain), "4");
  EXPECT_FALSE(v->signed_head);

  // Someone who edits a row and recomputes the whole chain gets a valid chain
  // but not a valid signature.
  Log forged;
  forged.add(2, signer);
  exec(forged.store->raw(), "DROP TRIGGER fleet_audit_no_update");
  auto rows = forged.store->query({});
  std::array<std::uint8_t, 32> head{};
  // The rows have to be handled in ascending order, because each new hash feeds the next row.
  for (auto& r : *rows) {
    if (r.seq == 1) r.actor = "someone else";
    // The record holds hashes as hex text, while the table stores raw bytes, hence the x'...'
    // literals in the update.
    r.prev_hash = base::to_hex(head);
    head = audit_chain_hash(head, r);
    exec(forged.store->raw(), "UPDATE fleet_audit SET actor='" + r.actor + "', prev_hash=x'" + r.prev_hash +
                                  "', hash=x'" + base::to_hex(head) + "' WHERE seq=" + std::to_string(r.seq));
  }
  v = verify_fleet_audit_chain(*forged.store, pub);
  // The rebuilt chain passes the hash check with both rows. The head hash has changed, though, so
  // the stored signature no longer fits.
  EXPECT_EQ(chain_text(v->chain), "2");
  EXPECT_FALSE(v->signed_head);

  // Another key's signature does not count.
  auto other = rdv_client::DeviceKey::generate();
  Log log2;
  log2.add(1, signer);
  // Signed with one key and checked against another's public key, so the head does not count as
  // signed.
  EXPECT_FALSE(verify_fleet_audit_chain(*log2.store, other.public_key())->signed_head);
}

// The start of the message tells the two stages apart: "audit dir: " when the folder cannot be
// made, "audit db: " when the database cannot be opened.
TEST(AuditLogTest, OpenFailures) {
  testsupport::TempDir dir;
  const auto blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  // A plain file stands where a parent folder is needed, so creating the folders fails before
  // SQLite is involved.
  auto under_file = FleetAuditStore::open(blocker / "agents" / "agent-audit.sqlite");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().rfind("audit dir: ", 0), 0u) << under_file.error();

  const auto folder = dir.path() / "db-folder";
  std::filesystem::create_directory(folder);
  auto folder_in_place = FleetAuditStore::open(folder);
  ASSERT_FALSE(folder_in_place);
  EXPECT_EQ(folder_in_place.error().rfind("audit db: ", 0), 0u) << folder_in_place.error();

  const auto not_db = dir.path() / "not.sqlite";
  { std::ofstream(not_db) << std::string(200, 'x'); }
  // SQLite can open a file lazily and notice bad content only on first use, so this shows that
  // open also touches the content. The wording of the error is left free.
  auto garbage = FleetAuditStore::open(not_db);
  ASSERT_FALSE(garbage);
}

TEST(AuditLogTest, UriFileNamesAreNotInterpreted) {
  testsupport::TempDir dir;
  // If SQLite read this as a URI, mode=memory would give a database that leaves no file behind.
  // Taken literally, it is a relative path with an odd first folder name.
  const std::string uri = "file:" + (dir.path() / "x.sqlite").string() + "?mode=memory";
  const auto cwd = std::filesystem::current_path();
  // The name is relative, so the working directory is moved into the temporary folder to keep the
  // new file there.
  std::filesystem::current_path(dir.path());
  auto store = FleetAuditStore::open(uri);
  // Restored before the assertion, so a failure cannot leave later tests in a folder that is about
  // to be deleted.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(store) << store.error();
  // The text named a file, not an in-memory database.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / uri));
}

}  // namespace
}  // namespace tr::mcp
