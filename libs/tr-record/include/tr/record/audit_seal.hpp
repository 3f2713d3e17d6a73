#pragma once
// Sealing of audit reports: entries in time order, a SHA-256 chain over a
// header of the report's identity fields, each entry's compact JSON in turn,
// and the narrative last. Anyone holding the report can recompute it.
//
// The chain has no key, so whoever can edit a report can also recompute it.
// Where the report is stored with a recording, the digest is also signed with
// the device key (attachment "auditSignature"); a check reports whether that
// signature holds for the digest the report carries.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/audit.hpp"

namespace tr::record {

// 21 printable characters and a zero byte.
inline constexpr std::array<char, 22> kAuditChainLabel{'t', 'o', 'v', 'a', 'k', '-', 'r', 'e', 'm', 'o', 'v',
                                                       'e', ' ', 'a', 'u', 'd', 'i', 't', ' ', 'v', '1', '\0'};
inline constexpr std::string_view kAuditSignatureKind = "auditSignature";
inline constexpr std::string_view kNoRecordingStore = "Recording storage is not available.";

struct AuditChain {
  std::vector<std::string> chain;
  std::string digest;
  bool operator==(const AuditChain&) const = default;
};

std::string audit_header_json(const AuditReport& report);
AuditChain compute_audit_chain(const AuditReport& report);
// Sorts the entries by time (stable) and stores a fresh chain and digest.
void seal_audit_report(AuditReport& report);
// The chain recomputed over the entries as they stand matches the report's own.
bool audit_report_intact(const AuditReport& report);

// Signs with the device key.
struct AuditSigner {
  std::array<std::uint8_t, 32> public_key{};
  std::function<std::array<std::uint8_t, 64>(base::ByteView message)> sign;
};

enum class AuditSignatureState { Verified, Unsigned, Invalid };
struct AuditSignatureCheck {
  AuditSignatureState state = AuditSignatureState::Unsigned;
  std::string key_fingerprint;  // hex SHA-256 of the signing key, empty when unsigned
};
// What the signature attachment of a recording says about `digest`.
base::Result<AuditSignatureCheck, RecordError> check_audit_signature(const RecordingStore& store, std::string_view id,
                                                                     std::string_view digest);

// What the stored report of a recording proves, as the library shows it:
// "verified" when its sealed file opens, its chain and digest match its
// content and the device-key signature holds for that digest; "unsigned"
// when all but the signature hold and there is none; "failed" when any check
// fails, with the reason. No report: nothing to show.
enum class StoredAuditState { Verified, Unsigned, Failed };
inline constexpr std::string_view kAuditChainBroken = "the report's content does not match its hash chain";
inline constexpr std::string_view kAuditSignatureBroken = "the device-key signature does not match the report";
struct StoredAuditCheck {
  StoredAuditState state = StoredAuditState::Failed;
  std::optional<std::string> problem;  // why it failed
};
std::optional<StoredAuditCheck> check_stored_audit(const RecordingStore& store, std::string_view id);
// {"state": "verified" | "unsigned" | "failed", "problem": text or null}
base::Json stored_audit_json(const StoredAuditCheck& check);

// audit_seal: reads "report" and "recordingId"; without a recording id seals
// and returns; with one, stores the sealed report (and its signature) and
// refreshes the recording's summary's flagged actions.
base::Result<base::Json, std::string> audit_seal_command(const RecordingStore* store, const base::Json& report,
                                                         const base::Json& recording_id,
                                                         const AuditSigner* signer = nullptr);
// audit_get: the stored report, or null.
base::Result<base::Json, std::string> audit_get_command(const RecordingStore* store, const base::Json& recording_id);

}  // namespace tr::record
