#pragma once
// The agent audit log: the append-only table fleet_audit in
// "agent-audit.sqlite", written by the agent bridge (a separate program) and
// read and checked here. Each row carries the previous row's hash and a
// SHA-256 chain hash over its own fields.
//
// The chain hash joins the fields without lengths, and anyone who can edit the
// file can recompute it. So beside the chain the writer signs the head with
// the device key, over a digest that does carry every field's length
// (fleet_audit_head); a chain without a valid signature of its last row is
// reported as unverified.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tr/base/result.hpp"

struct sqlite3;

namespace tr::mcp {

inline constexpr const char* kAuditOrg = "local-agents";
// 27 printable ASCII characters shared by every writer and reader of the log.
inline constexpr std::string_view kAuditChainLabel = "tovak-remote agent audit v1";
static_assert(kAuditChainLabel.size() == 27);
inline constexpr std::string_view kAuditDbFile = "agent-audit.sqlite";

struct FleetAuditRecord {
  std::int64_t seq = 0;
  std::string org_id;
  std::int64_t ts = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::string outcome;
  std::string detail;
  std::string prev_hash;  // lower-case hex
  std::string hash;
};

struct AuditQuery {
  std::optional<std::int64_t> from_ts;
  std::optional<std::int64_t> to_ts;
  std::optional<std::string> actor;
  std::optional<std::string> action;
  std::optional<std::int64_t> after_seq;
  std::optional<std::uint32_t> limit;
  bool newest_first = false;  // the newest rows (still returned lowest seq first)
};

inline constexpr std::uint32_t kAuditDefaultLimit = 1000;
inline constexpr std::uint32_t kAuditMaxLimit = 100000;

struct ChainError {
  enum class Kind { Broken, Tampered, Encoding };
  Kind kind;
  std::int64_t seq;
  // "Broken { seq: 7 }"
  std::string to_string() const;
};

// One connection, opened for one piece of work, behind a lock every query takes.
class FleetAuditStore {
 public:
  ~FleetAuditStore();
  FleetAuditStore(const FleetAuditStore&) = delete;
  FleetAuditStore& operator=(const FleetAuditStore&) = delete;

  // Creates the parent folders (0700), opens or creates the file, sets it to
  // 0600 and applies the schema.
  static base::Result<std::unique_ptr<FleetAuditStore>, std::string> open(const std::filesystem::path& path);

  base::Result<std::vector<FleetAuditRecord>, std::string> query(const AuditQuery& query);

  // Walks every row of the org in seq order, one at a time; `visit` returning
  // false stops the walk.
  base::Result<void, std::string> for_each_row(const std::function<bool(const FleetAuditRecord&)>& visit);

  // For writers (the agent bridge, and tests): appends one row after the
  // current head and, when a signer is given, signs the new head.
  using Signer = std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)>;
  base::Result<std::int64_t, std::string> append(std::int64_t ts, const std::string& actor, const std::string& action,
                                                 const std::string& target, const std::string& outcome,
                                                 const std::string& detail, const Signer& signer = {});

  struct SignedHead {
    std::int64_t seq = 0;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> framed;
    std::vector<std::uint8_t> sig;
  };
  // The open connection, for tools that inspect the file directly.
  sqlite3* raw() { return db_; }

  // The last signed head of the org, if any.
  base::Result<std::optional<SignedHead>, std::string> latest_signed_head();

 private:
  explicit FleetAuditStore(sqlite3* db) : db_(db) {}
  std::mutex mutex_;
  sqlite3* db_;
};

// Chain hash of one entry.
std::array<std::uint8_t, 32> audit_chain_hash(const std::array<std::uint8_t, 32>& prev, const FleetAuditRecord& row);

// The outcome of a full check: the rows covered (all of them, streamed), or
// the first bad row; and whether the device key's signature covers the head.
struct ChainVerdict {
  std::variant<std::uint64_t, ChainError> chain;
  bool signed_head = false;  // a valid device-key signature over the last row
};
// `device_key` is the 32-byte Ed25519 public key the head must be signed
// with; empty: the signature is not checked (signed_head stays false).
base::Result<ChainVerdict, std::string> verify_fleet_audit_chain(FleetAuditStore& store,
                                                                 std::span<const std::uint8_t> device_key = {});

// What the head signature covers (exposed for writers outside this program).
std::vector<std::uint8_t> audit_head_message(std::int64_t seq, std::uint64_t count,
                                             const std::array<std::uint8_t, 32>& head,
                                             const std::array<std::uint8_t, 32>& framed_digest);

}  // namespace tr::mcp
