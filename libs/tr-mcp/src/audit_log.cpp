/*
 * Keeps an append-only audit log in SQLite and checks whether it is intact. Each row's hash covers
 * the hash before it, so append first walks the table to find the last one, then inserts its row
 * and, given a signer, a signed head that sums up the chain. verify_fleet_audit_chain makes the
 * same walk, recomputing both digests, and compares the result with the newest head. Both sides
 * share the hashing and message helpers, whose byte layout must therefore stay in step with stored
 * data. One connection is shared, guarded by mutex_.
 */
#include "tr/mcp/audit_log.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tr/base/file.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/utf8.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::mcp {
namespace {

constexpr const char* kPragma = "PRAGMA busy_timeout=5000;";
// The table as the agent bridge and this program both know it, word for word.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS fleet_audit (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    org_id     TEXT NOT NULL,
    ts         INTEGER NOT NULL,
    actor      TEXT NOT NULL,
    action     TEXT NOT NULL,
    target     TEXT NOT NULL,
    outcome    TEXT NOT NULL,
    detail     TEXT NOT NULL,
    prev_hash  BLOB NOT NULL,
    hash       BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS fleet_audit_org ON fleet_audit(org_id, seq);
CREATE TRIGGER IF NOT EXISTS fleet_audit_no_update BEFORE UPDATE ON fleet_audit
BEGIN SELECT RAISE(ABORT, 'audit log is append-only'); END;
CREATE TRIGGER IF NOT EXISTS fleet_audit_no_delete BEFORE DELETE ON fleet_audit
BEGIN SELECT RAISE(ABORT, 'audit log is append-only'); END;
)";
// Signed heads, kept beside the chain and append-only like it.
constexpr const char* kHeadSchema = R"(
CREATE TABLE IF NOT EXISTS fleet_audit_head (
    org_id     TEXT NOT NULL,
    seq        INTEGER NOT NULL,
    count      INTEGER NOT NULL,
    head       BLOB NOT NULL,
    framed     BLOB NOT NULL,
    sig        BLOB NOT NULL
);
CREATE TRIGGER IF NOT EXISTS fleet_audit_head_no_update BEFORE UPDATE ON fleet_audit_head
BEGIN SELECT RAISE(ABORT, 'audit log is append-only'); END;
CREATE TRIGGER IF NOT EXISTS fleet_audit_head_no_delete BEFORE DELETE ON fleet_audit_head
BEGIN SELECT RAISE(ABORT, 'audit log is append-only'); END;
)";

// Column order matters: read_fleet_audit_row picks columns by number, and the other two queries
// list them alike. A NULL in ?4 or ?5 turns that filter off, and ?6 is exclusive, so a caller can
// page by passing the last seq it got.
constexpr const char* kSelect =
    "SELECT seq,org_id,ts,actor,action,target,outcome,detail,prev_hash,hash FROM fleet_audit\n"
    "         WHERE org_id=?1 AND ts>=?2 AND ts<=?3 AND (?4 IS NULL OR actor=?4) AND (?5 IS NULL OR action=?5) AND "
    "seq>?6\n"
    "         ORDER BY seq ASC LIMIT ?7";
// The inner query takes the highest seq values and the outer one puts them back in rising order:
// with rows 1 to 5 and a limit of 2 it gives 4, 5, where kSelect gives 1, 2.
constexpr const char* kSelectNewest =
    "SELECT * FROM (SELECT seq,org_id,ts,actor,action,target,outcome,detail,prev_hash,hash FROM fleet_audit\n"
    "         WHERE org_id=?1 AND ts>=?2 AND ts<=?3 AND (?4 IS NULL OR actor=?4) AND (?5 IS NULL OR action=?5) AND "
    "seq>?6\n"
    "         ORDER BY seq DESC LIMIT ?7) ORDER BY seq ASC";
// Every row, whatever its ts: the check must cover the whole chain.
constexpr const char* kSelectAll =
    "SELECT seq,org_id,ts,actor,action,target,outcome,detail,prev_hash,hash FROM fleet_audit "
    "WHERE org_id=?1 ORDER BY seq ASC";

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Finalizes its statement on every way out of a function. Pass it by reference, since a copy would
// finalize the same statement twice. Each user declares it after the lock, so the statement is
// gone before mutex_ is released.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

base::Result<void, std::string> prepare(sqlite3* db, const char* sql, Statement& out) {
  if (sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr) != SQLITE_OK) return base::Err{db_error(db)};
  return {};
}

base::Result<std::string, std::string> text_column(sqlite3_stmt* stmt, int col, const char* name) {
  // SQLite lets a column hold other types than the declared one, so the type is checked before
  // reading, when no conversion has happened yet.
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) {
    return base::Err{std::string("invalid column type for `") + name + "`: expected TEXT"};
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  // Valid UTF-8 only, as the bridge writes it.
  if (base::utf8_lossy(s) != s) return base::Err{std::string("invalid UTF-8 in column `") + name + "`"};
  return s;
}

base::Result<std::int64_t, std::string> int_column(sqlite3_stmt* stmt, int col, const char* name) {
  if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) {
    return base::Err{std::string("invalid column type for `") + name + "`: expected INTEGER"};
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
}

base::Result<std::string, std::string> blob_hex_column(sqlite3_stmt* stmt, int col, const char* name) {
  if (sqlite3_column_type(stmt, col) != SQLITE_BLOB) {
    return base::Err{std::string("invalid column type for `") + name + "`: expected BLOB"};
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
  // Hashes travel through the program as hex text; an empty blob gives an empty string, which
  // decode32 later refuses.
  return base::to_hex(std::span<const std::uint8_t>(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))));
}

base::Result<FleetAuditRecord, std::string> read_fleet_audit_row(sqlite3_stmt* stmt) {
  FleetAuditRecord r;
  auto seq = int_column(stmt, 0, "seq");
  if (!seq) return base::Err{seq.error()};
  r.seq = *seq;
  auto ts = int_column(stmt, 2, "ts");
  if (!ts) return base::Err{ts.error()};
  r.ts = *ts;
  struct TextCol {
    int col;
    const char* name;
    std::string* dest;
  };
  for (const TextCol& t :
       {TextCol{1, "org_id", &r.org_id}, TextCol{3, "actor", &r.actor}, TextCol{4, "action", &r.action},
        TextCol{5, "target", &r.target}, TextCol{6, "outcome", &r.outcome}, TextCol{7, "detail", &r.detail}}) {
    auto v = text_column(stmt, t.col, t.name);
    if (!v) return base::Err{v.error()};
    *t.dest = std::move(*v);
  }
  auto prev = blob_hex_column(stmt, 8, "prev_hash");
  if (!prev) return base::Err{prev.error()};
  r.prev_hash = std::move(*prev);
  auto hash = blob_hex_column(stmt, 9, "hash");
  if (!hash) return base::Err{hash.error()};
  r.hash = std::move(*hash);
  return r;
}

void put_u64be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Highest byte first: 258 becomes six zero bytes, then 1, then 2. The order is part of the
  // stored hashes.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (i * 8)));
}

// The length goes in before the text, so "ab" then "c" and "a" then "bc" give different input.
void put_framed(base::Sha256& h, std::string_view s) {
  std::vector<std::uint8_t> len;
  put_u64be(len, s.size());
  h.update(len);
  h.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Running digest in which every field carries its length, so two different
// row sets can never share it.
std::array<std::uint8_t, 32> framed_step(const std::array<std::uint8_t, 32>& prev, const FleetAuditRecord& row) {
  base::Sha256 h;
  h.update(prev);
  std::vector<std::uint8_t> nums;
  put_u64be(nums, static_cast<std::uint64_t>(row.seq));
  put_u64be(nums, static_cast<std::uint64_t>(row.ts));
  h.update(nums);
  // prev_hash and hash enter as hex text, not raw bytes, so append must fill them with the same
  // to_hex form that reading yields.
  for (std::string_view s : {std::string_view(row.org_id), std::string_view(row.actor), std::string_view(row.action),
                             std::string_view(row.target), std::string_view(row.outcome), std::string_view(row.detail),
                             std::string_view(row.prev_hash), std::string_view(row.hash)}) {
    put_framed(h, s);
  }
  return h.finish();
}

bool decode32(std::string_view hex, std::array<std::uint8_t, 32>& out) {
  return hex.size() == 64 && base::from_hex_exact(hex, out);
}

std::string errno_text(int e) { return std::system_category().message(e); }

}  // namespace

std::string ChainError::to_string() const {
  const char* name = kind == Kind::Broken ? "Broken" : kind == Kind::Tampered ? "Tampered" : "Encoding";
  return std::string(name) + " { seq: " + std::to_string(seq) + " }";
}

FleetAuditStore::~FleetAuditStore() { sqlite3_close(db_); }

base::Result<std::unique_ptr<FleetAuditStore>, std::string> FleetAuditStore::open(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = base::create_private_directories(parent); !made) {
      return base::Err{"audit dir: " + errno_text(made.error().err)};
    }
  }
  sqlite3* db = nullptr;
  // No URI file names: the path comes from the environment and must stay a
  // path. SQLite may be built to read "file:" names as URIs whatever the open
  // flags say, so the name handed over is always absolute.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return base::Err{"audit db: " + ec.message()};
  const int rc =
      sqlite3_open_v2(absolute.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? db_error(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::Err{"audit db: " + why};
  }
  // From here the store owns db, so each early return below closes it through the destructor.
  std::unique_ptr<FleetAuditStore> store(new FleetAuditStore(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Runs on each open, so an existing file with a wider mode is narrowed to its owner as well.
  if (::chmod(absolute.c_str(), 0600) != 0) return base::Err{"audit db perms: " + errno_text(errno)};
  // The wait for locks is set before the schema batches, which may need to write while another
  // process holds the file. They use IF NOT EXISTS, so opening an existing log leaves its tables
  // alone.
  for (const char* batch : {kPragma, kSchema, kHeadSchema}) {
    if (sqlite3_exec(db, batch, nullptr, nullptr, nullptr) != SQLITE_OK) return base::Err{db_error(db)};
  }
  return store;
}

base::Result<std::vector<FleetAuditRecord>, std::string> FleetAuditStore::query(const AuditQuery& q) {
  // The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does no locking of its own on it
  // and mutex_ must be held for every use after opening.
  std::lock_guard lock(mutex_);
  Statement st;
  if (auto p = prepare(db_, q.newest_first ? kSelectNewest : kSelect, st); !p) return base::Err{p.error()};
  sqlite3_bind_text(st.stmt, 1, kAuditOrg, -1, SQLITE_STATIC);
  // Open ends default to 0 and INT64_MAX, so rows with a negative ts are left out unless from_ts
  // asks for them.
  sqlite3_bind_int64(st.stmt, 2, q.from_ts.value_or(0));
  sqlite3_bind_int64(st.stmt, 3, q.to_ts.value_or(INT64_MAX));
  if (q.actor) {
    sqlite3_bind_text(st.stmt, 4, q.actor->c_str(), static_cast<int>(q.actor->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st.stmt, 4);
  }
  if (q.action) {
    sqlite3_bind_text(st.stmt, 5, q.action->c_str(), static_cast<int>(q.action->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st.stmt, 5);
  }
  sqlite3_bind_int64(st.stmt, 6, q.after_seq.value_or(0));
  // A caller's limit is cut to kAuditMaxLimit, and 0 is kept and returns no rows; only a missing
  // limit gets the default.
  const std::uint32_t limit = q.limit ? std::min(*q.limit, kAuditMaxLimit) : kAuditDefaultLimit;
  sqlite3_bind_int64(st.stmt, 7, limit);
  std::vector<FleetAuditRecord> rows;
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::Err{db_error(db_)};
    auto row = read_fleet_audit_row(st.stmt);
    if (!row) return base::Err{row.error()};
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Calls visit for each row in rising seq while holding mutex_, so visit must not call back into
// the store. Returning false stops the walk but still counts as success; a visitor that stops
// because of a problem has to record it itself, as verify_fleet_audit_chain does with bad.
base::Result<void, std::string> FleetAuditStore::for_each_row(
    const std::function<bool(const FleetAuditRecord&)>& visit) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (auto p = prepare(db_, kSelectAll, st); !p) return base::Err{p.error()};
  sqlite3_bind_text(st.stmt, 1, kAuditOrg, -1, SQLITE_STATIC);
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return base::Err{db_error(db_)};
    auto row = read_fleet_audit_row(st.stmt);
    if (!row) return base::Err{row.error()};
    if (!visit(*row)) return {};
  }
}

// The order and form of the inputs fix the hash, so changing either would make existing rows fail
// as Tampered. seq is not included, which lets append compute the hash before the insert assigns
// the number.
std::array<std::uint8_t, 32> audit_chain_hash(const std::array<std::uint8_t, 32>& prev, const FleetAuditRecord& row) {
  base::Sha256 h;
  h.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(kAuditChainLabel.data()), kAuditChainLabel.size()));
  const std::uint8_t zero = 0;
  h.update(base::ByteView(&zero, 1));
  h.update(prev);
  auto bytes = [&](std::string_view s) {
    h.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  bytes(row.org_id);
  std::vector<std::uint8_t> ts;
  put_u64be(ts, static_cast<std::uint64_t>(row.ts));
  h.update(ts);
  bytes(row.actor);
  bytes(row.action);
  bytes(row.target);
  bytes(row.outcome);
  bytes(row.detail);
  return h.finish();
}

// Signing and checking both build their bytes here, so they agree. After the label come 8 bytes
// each for seq and count and 32 for each digest, 80 in all; the fixed sizes make separators
// needless.
std::vector<std::uint8_t> audit_head_message(std::int64_t seq, std::uint64_t count,
                                             const std::array<std::uint8_t, 32>& head,
                                             const std::array<std::uint8_t, 32>& framed_digest) {
  static constexpr std::string_view kLabel = "tovak-remote agent audit head\n";
  std::vector<std::uint8_t> m(kLabel.begin(), kLabel.end());
  put_u64be(m, static_cast<std::uint64_t>(seq));
  put_u64be(m, count);
  m.insert(m.end(), head.begin(), head.end());
  m.insert(m.end(), framed_digest.begin(), framed_digest.end());
  return m;
}

base::Result<std::int64_t, std::string> FleetAuditStore::append(std::int64_t ts, const std::string& actor,
                                                                const std::string& action, const std::string& target,
                                                                const std::string& outcome, const std::string& detail,
                                                                const Signer& signer) {
  // The current head and running digest come from a walk of the chain, so a
  // writer never extends a chain it has not read.
  std::array<std::uint8_t, 32> head{};
  std::array<std::uint8_t, 32> framed{};
  std::uint64_t count = 0;
  // After the walk head holds the last row's hash, or 32 zero bytes for an empty table, which
  // makes zeros the prev_hash of the first row. framed and count cover the same rows.
  if (auto walk = for_each_row([&](const FleetAuditRecord& r) {
        decode32(r.hash, head);
        framed = framed_step(framed, r);
        ++count;
        return true;
      });
      !walk) {
    return base::Err{walk.error()};
  }
  FleetAuditRecord row{0, kAuditOrg, ts, actor, action, target, outcome, detail, base::to_hex(head), ""};
  const auto hash = audit_chain_hash(head, row);
  row.hash = base::to_hex(hash);

  std::lock_guard lock(mutex_);
  Statement ins;
  if (auto p = prepare(db_,
                       "INSERT INTO fleet_audit(org_id,ts,actor,action,target,outcome,detail,prev_hash,hash) "
                       "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                       ins);
      !p) {
    return base::Err{p.error()};
  }
  sqlite3_bind_text(ins.stmt, 1, kAuditOrg, -1, SQLITE_STATIC);
  sqlite3_bind_int64(ins.stmt, 2, ts);
  int i = 3;
  for (const std::string* s : {&actor, &action, &target, &outcome, &detail}) {
    sqlite3_bind_text(ins.stmt, i++, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  }
  sqlite3_bind_blob(ins.stmt, 8, head.data(), 32, SQLITE_TRANSIENT);
  sqlite3_bind_blob(ins.stmt, 9, hash.data(), 32, SQLITE_TRANSIENT);
  if (sqlite3_step(ins.stmt) != SQLITE_DONE) return base::Err{db_error(db_)};
  // seq is the table's rowid, so this is the new row's number. It must be read before the insert
  // into fleet_audit_head, which would change the value.
  row.seq = sqlite3_last_insert_rowid(db_);
  // Without a signer no head is added, and the newest head then falls behind the last row, so
  // verify_fleet_audit_chain stops before the signature check.
  if (signer) {
    // The new row is folded in with its final seq and hash, just as a later walk will read it.
    // With two rows already stored, the head signs a count of 3.
    framed = framed_step(framed, row);
    ++count;
    const auto sig = signer(audit_head_message(row.seq, count, hash, framed));
    Statement hs;
    if (auto p = prepare(
            db_, "INSERT INTO fleet_audit_head(org_id,seq,count,head,framed,sig) VALUES(?1,?2,?3,?4,?5,?6)", hs);
        !p) {
      return base::Err{p.error()};
    }
    sqlite3_bind_text(hs.stmt, 1, kAuditOrg, -1, SQLITE_STATIC);
    sqlite3_bind_int64(hs.stmt, 2, row.seq);
    sqlite3_bind_int64(hs.stmt, 3, static_cast<std::int64_t>(count));
    sqlite3_bind_blob(hs.stmt, 4, hash.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(hs.stmt, 5, framed.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(hs.stmt, 6, sig.data(), 64, SQLITE_TRANSIENT);
    if (sqlite3_step(hs.stmt) != SQLITE_DONE) return base::Err{db_error(db_)};
  }
  return row.seq;
}

base::Result<ChainVerdict, std::string> verify_fleet_audit_chain(FleetAuditStore& store,
                                                                 std::span<const std::uint8_t> device_key) {
  std::array<std::uint8_t, 32> head{};
  std::array<std::uint8_t, 32> framed{};
  std::uint64_t count = 0;
  std::int64_t last_seq = 0;
  std::optional<ChainError> bad;
  auto walk = store.for_each_row([&](const FleetAuditRecord& row) {
    std::array<std::uint8_t, 32> prev{};
    std::array<std::uint8_t, 32> stored{};
    if (!decode32(row.prev_hash, prev) || !decode32(row.hash, stored)) {
      bad = ChainError{ChainError::Kind::Encoding, row.seq};
      return false;
    }
    // The stored prev_hash must equal the hash of the row before. If row 2 of three is missing,
    // row 3 still names the hash of row 2 while head is that of row 1, giving Broken at seq 3.
    if (prev != head) {
      bad = ChainError{ChainError::Kind::Broken, row.seq};
      return false;
    }
    if (audit_chain_hash(head, row) != stored) {
      bad = ChainError{ChainError::Kind::Tampered, row.seq};
      return false;
    }
    head = stored;
    framed = framed_step(framed, row);
    last_seq = row.seq;
    ++count;
    return true;
  });
  if (!walk) return base::Err{walk.error()};
  ChainVerdict verdict;
  if (bad) {
    verdict.chain = *bad;
    return verdict;
  }
  verdict.chain = count;
  // An empty log has no last row to compare with a head, and a key that is not 32 bytes cannot be
  // used; both leave the signature unchecked.
  if (count == 0 || device_key.size() != 32) return verdict;

  auto signed_head = store.latest_signed_head();
  if (!signed_head) return base::Err{signed_head.error()};
  const auto& h = *signed_head;
  // The head covers what the links cannot show: with row 3 of three gone, rows 1 and 2 still link,
  // but the newest head names seq 3 and count 3, so the comparison fails and the signature is not
  // checked. The size of sig is tested here because it is copied into a fixed array below.
  if (!h || h->seq != last_seq || h->count != count || h->sig.size() != 64 ||
      !std::equal(h->head.begin(), h->head.end(), head.begin(), head.end()) ||
      !std::equal(h->framed.begin(), h->framed.end(), framed.begin(), framed.end())) {
    return verdict;
  }
  rdv_client::PublicKey key{};
  std::copy(device_key.begin(), device_key.end(), key.begin());
  rdv_client::Signature sig{};
  std::copy(h->sig.begin(), h->sig.end(), sig.begin());
  // The message is built from the values just recomputed, not from the stored columns, so the
  // signature has to match the rows themselves.
  verdict.signed_head = rdv_client::verify_signature(key, audit_head_message(last_seq, count, head, framed), sig);
  return verdict;
}

// Picks the head inserted last, by rowid. No head at all is an empty optional, not an error, and
// the sizes of the blobs are left for the caller to check.
base::Result<std::optional<FleetAuditStore::SignedHead>, std::string> FleetAuditStore::latest_signed_head() {
  std::lock_guard lock(mutex_);
  Statement st;
  if (auto p = prepare(db_,
                       "SELECT seq,count,head,framed,sig FROM fleet_audit_head WHERE org_id=?1 "
                       "ORDER BY rowid DESC LIMIT 1",
                       st);
      !p) {
    return base::Err{p.error()};
  }
  sqlite3_bind_text(st.stmt, 1, kAuditOrg, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_DONE) return std::optional<SignedHead>{};
  if (rc != SQLITE_ROW) return base::Err{db_error(db_)};
  SignedHead h;
  h.seq = sqlite3_column_int64(st.stmt, 0);
  h.count = static_cast<std::uint64_t>(sqlite3_column_int64(st.stmt, 1));
  auto blob = [&](int col) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.stmt, col));
    return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(st.stmt, col));
  };
  h.head = blob(2);
  h.framed = blob(3);
  h.sig = blob(4);
  return std::optional<SignedHead>(std::move(h));
}

}  // namespace tr::mcp
