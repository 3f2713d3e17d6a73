/*
 * Seals audit reports with a chain of SHA-256 hashes, stores them with an optional signature over
 * the final digest, and checks both again later. The seal command parses the report, sorts and
 * hashes it, writes the report, then the signature, and last refreshes the flagged actions of an
 * existing summary. The stored check runs the other way: it recomputes the chain from the report's
 * content before it looks at the signature. Hashes are taken over JSON text built by the record
 * writers, so sealing and checking depend on that text staying the same byte for byte.
 */
#include "tr/record/audit_seal.hpp"

#include <algorithm>

#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json_text.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::record {
namespace {

// Part of the signed bytes, so a changed label makes signatures stored earlier fail the check.
constexpr std::string_view kSignatureLabel = "tovak-remote audit digest\n";

std::string invalid(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Null means that no recording was named, which the seal command takes as a request to seal
// without storing. Other types that are not strings are refused.
base::Result<std::optional<std::string>, std::string> optional_id(std::string_view command, const base::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return base::Err{invalid(command, "recordingId", "invalid type: expected a string")};
  return std::optional<std::string>(v.get<std::string>());
}

// The digest goes in as its hex text, 64 characters for SHA-256, and not as the 32 raw bytes.
// Signing and checking both build the message here.
std::vector<std::uint8_t> signature_message(std::string_view digest) {
  std::vector<std::uint8_t> m(kSignatureLabel.begin(), kSignatureLabel.end());
  m.insert(m.end(), digest.begin(), digest.end());
  return m;
}

}  // namespace

// An array has no keys, so meaning rests on position. An unset recording id therefore writes null
// to hold its place.
std::string audit_header_json(const AuditReport& r) {
  std::string out = "[";
  base::append_json_string(out, r.session_id);
  out += ',';
  if (r.recording_id) {
    base::append_json_string(out, *r.recording_id);
  } else {
    out += "null";
  }
  out += ',';
  base::append_json_string(out, r.device_id);
  out += ',';
  base::append_json_string(out, r.device_name);
  out += ',' + std::to_string(r.started_at) + ',' + std::to_string(r.ended_at) + ']';
  return out;
}

// Starts from the hash of label and header, then hashes the previous hash with the JSON of the
// next entry, so a change in one entry alters its link and those after it. The digest closes the
// chain with the narrative. Raw hash bytes are fed forward; the hex forms are for the result.
AuditChain compute_audit_chain(const AuditReport& report) {
  AuditChain result;
  base::Sha256 first;
  first.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(kAuditChainLabel.data()), kAuditChainLabel.size()));
  first.update(base::as_bytes(audit_header_json(report)));
  // This starting hash is not put in the chain, so the chain has one item per entry. With no
  // entries it is empty, and the digest still covers header and narrative.
  base::Sha256Digest h = first.finish();
  for (const AuditEntry& e : report.entries) {
    base::Sha256 step;
    step.update(h);
    step.update(base::as_bytes(audit_entry_json(e)));
    h = step.finish();
    result.chain.push_back(base::to_hex(h));
  }
  base::Sha256 last;
  last.update(h);
  last.update(base::as_bytes(audit_narrative_json(report.narrative)));
  result.digest = base::to_hex(last.finish());
  return result;
}

void seal_audit_report(AuditReport& report) {
  // Sorting has to come before hashing because the chain depends on order. The stable sort keeps
  // entries with equal times as given: times 5, 3, 5 become 3, then the first 5, then the second.
  std::stable_sort(report.entries.begin(), report.entries.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.at < b.at; });
  AuditChain c = compute_audit_chain(report);
  report.chain = std::move(c.chain);
  report.digest = std::move(c.digest);
}

// Recomputes from the entries in their stored order, without sorting, so entries that were swapped
// after sealing no longer match.
bool audit_report_intact(const AuditReport& report) {
  const AuditChain c = compute_audit_chain(report);
  return c.chain == report.chain && c.digest == report.digest;
}

base::Result<AuditSignatureCheck, RecordError> check_audit_signature(const RecordingStore& store, std::string_view id,
                                                                     std::string_view digest) {
  auto bytes = read_attachment(store, id, kAuditSignatureKind);
  if (!bytes) return base::Err{std::move(bytes).error()};
  if (!*bytes) return AuditSignatureCheck{};
  auto json = parse_record_text(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  // Starts out as Invalid, so the early returns below report malformed signature data as a state.
  // A RecordError is kept for an attachment that could not be read.
  AuditSignatureCheck check{AuditSignatureState::Invalid, {}};
  if (!json || !json->is_object()) return check;
  const auto* key_hex = base::optional_field(*json, "publicKey");
  const auto* sig_hex = base::optional_field(*json, "signature");
  rdv_client::PublicKey key{};
  rdv_client::Signature sig{};
  if (!key_hex || !sig_hex || !key_hex->is_string() || !sig_hex->is_string() ||
      !base::from_hex_exact(key_hex->get<std::string>(), key) ||
      !base::from_hex_exact(sig_hex->get<std::string>(), sig)) {
    return check;
  }
  // Set before the signature is verified, so an Invalid result can carry a fingerprint too. It
  // stays empty when key or signature does not decode.
  check.key_fingerprint = base::to_hex(base::sha256(key));
  if (rdv_client::verify_signature(key, signature_message(digest), sig)) check.state = AuditSignatureState::Verified;
  return check;
}

// Returns nullopt when no report is stored. Otherwise problems of reading, chain or signature end
// up as Failed with a reason instead of an error for the caller.
std::optional<StoredAuditCheck> check_stored_audit(const RecordingStore& store, std::string_view id) {
  auto fail = [](std::string why) { return StoredAuditCheck{StoredAuditState::Failed, std::move(why)}; };
  auto report = read_audit_report(store, id);
  if (!report) return fail(report.error().message());
  if (!*report) return std::nullopt;
  // Comes before the signature check, because the signature covers just the digest. The digest has
  // to match the content first for the signature to say something about that content.
  if (!audit_report_intact(**report)) return fail(std::string(kAuditChainBroken));
  auto signature = check_audit_signature(store, id, (*report)->digest);
  if (!signature) return fail(signature.error().message());
  switch (signature->state) {
    case AuditSignatureState::Verified: return StoredAuditCheck{StoredAuditState::Verified, std::nullopt};
    case AuditSignatureState::Unsigned: return StoredAuditCheck{StoredAuditState::Unsigned, std::nullopt};
    case AuditSignatureState::Invalid: break;
  }
  return fail(std::string(kAuditSignatureBroken));
}

base::Json stored_audit_json(const StoredAuditCheck& check) {
  base::Json j = base::Json::object();
  j["state"] = check.state == StoredAuditState::Verified   ? "verified"
               : check.state == StoredAuditState::Unsigned ? "unsigned"
                                                           : "failed";
  // The key is present in either case, with null when there is nothing to report.
  j["problem"] = check.problem ? base::Json(*check.problem) : base::Json(nullptr);
  return j;
}

base::Result<base::Json, std::string> audit_seal_command(const RecordingStore* store, const base::Json& report_json,
                                                         const base::Json& recording_id, const AuditSigner* signer) {
  auto report = audit_report_from_json(report_json);
  if (!report) return base::Err{invalid("audit_seal", "report", report.error())};
  auto id = optional_id("audit_seal", recording_id);
  if (!id) return base::Err{id.error()};
  // Without a recording id the sealed report is returned and nothing is stored, so this path works
  // with a null store.
  if (!*id) {
    seal_audit_report(*report);
    return *base::parse_json(audit_report_json(*report));
  }
  if (store == nullptr) return base::Err{std::string(kNoRecordingStore)};
  // Must be set before sealing, since the recording id is part of the hashed header. It replaces
  // an id that came with the report.
  report->recording_id = **id;
  seal_audit_report(*report);
  const std::string json = audit_report_json(*report);
  if (auto put = put_attachment(*store, **id, kAuditKind, base::as_bytes(json)); !put) {
    return base::Err{put.error().message()};
  }
  // Signs the digest that was just stored with the report. If this write fails, the command
  // returns an error while the report stays stored.
  if (signer && signer->sign) {
    const auto sig = signer->sign(signature_message(report->digest));
    std::string record = "{\"digest\":";
    base::append_json_string(record, report->digest);
    record +=
        ",\"publicKey\":\"" + base::to_hex(signer->public_key) + "\",\"signature\":\"" + base::to_hex(sig) + "\"}";
    if (auto put = put_attachment(*store, **id, kAuditSignatureKind, base::as_bytes(record)); !put) {
      return base::Err{put.error().message()};
    }
  }
  auto summary = read_session_summary(*store, **id);
  if (!summary) return base::Err{summary.error().message()};
  if (*summary) {
    // flagged_actions needs the recording's start time to turn entry times into offsets, so
    // metadata that cannot be read is an error here, though put_attachment tolerates it.
    auto meta = read_recording_meta(*store, **id);
    if (!meta) return base::Err{meta.error().message()};
    (*summary)->flagged = flagged_actions(report->entries, meta->started_at);
    if (auto w = write_session_summary(*store, **id, **summary); !w) return base::Err{w.error().message()};
  }
  return *base::parse_json(json);
}

base::Result<base::Json, std::string> audit_get_command(const RecordingStore* store, const base::Json& recording_id) {
  if (!recording_id.is_string()) {
    return base::Err{invalid("audit_get", "recordingId", "invalid type: expected a string")};
  }
  if (store == nullptr) return base::Err{std::string(kNoRecordingStore)};
  auto report = read_audit_report(*store, recording_id.get<std::string>());
  if (!report) return base::Err{report.error().message()};
  // A recording without a report answers null, which is not an error.
  if (!*report) return base::Json(nullptr);
  // Built from the parsed struct and not from the stored text, so optional fields missing there
  // appear with their defaults.
  return *base::parse_json(audit_report_json(**report));
}

}  // namespace tr::record
