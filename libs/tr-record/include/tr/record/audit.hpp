#pragma once
// The AI and audit records kept beside a recording: the audit report of a
// session, the AI summary with its flagged actions, and search passages.
// They arrive from the page as JSON and are stored as sealed attachments
// ("<id>.ai/<kind>.sealed", associated data "<id>/<kind>") in one compact
// form: no white space, keys in declared order, fixed escapes. The audit
// chain hashes exactly these bytes, so the writers below are the only ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/error.hpp"
#include "tr/record/store.hpp"

namespace tr::record {

// Local time zones lie within 14 hours of UTC; a report is refused beyond.
inline constexpr std::int32_t kMaxTzOffsetMin = 14 * 60;

struct AuditFlag {
  std::string category;
  std::string severity;  // "high", "medium", "low", or kept as given
  std::string rule;
  std::string by;
  bool operator==(const AuditFlag&) const = default;
};

struct AuditEntry {
  std::uint64_t at = 0;  // ms since the Unix epoch
  std::string source;
  std::string kind;
  std::string text;
  std::optional<std::string> actor;
  std::vector<AuditFlag> flags;
  bool operator==(const AuditEntry&) const = default;
};

struct AuditNarrative {
  std::string text;
  std::string model;
  std::uint64_t ms = 0;
  std::optional<std::string> request_id;
  bool operator==(const AuditNarrative&) const = default;
};

struct AuditReport {
  std::uint32_t version = 0;
  std::string session_id;
  std::optional<std::string> recording_id;
  std::string device_id;
  std::string device_name;
  std::string os;
  std::string operator_name;  // "operator"
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::uint64_t generated_at = 0;
  std::string locale;
  std::int32_t tz_offset_min = 0;  // within ±kMaxTzOffsetMin
  std::optional<AuditNarrative> narrative;
  std::vector<AuditEntry> entries;
  std::vector<std::string> chain;
  std::string digest;
  bool operator==(const AuditReport&) const = default;
};

struct FlaggedAction {
  std::uint64_t at_ms = 0;  // from the start of the recording
  std::string label;
  std::string category;
  bool operator==(const FlaggedAction&) const = default;
};

struct SessionSummary {
  std::string text;
  std::string model;
  std::uint64_t generated_at = 0;
  std::vector<FlaggedAction> flagged;
  std::vector<std::string> session_ids;
  bool operator==(const SessionSummary&) const = default;
};

struct SearchDoc {
  std::string recording_id;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::vector<float>> embedding;
  bool operator==(const SearchDoc&) const = default;
};

inline constexpr std::string_view kAuditKind = "audit";
inline constexpr std::string_view kSummaryKind = "summary";
inline constexpr std::string_view kSearchIndexKind = "searchIndex";
inline constexpr std::size_t kFlaggedLabelChars = 120;

// Readers of the page's JSON (an object, or an array of the values in
// declared order). Errors: "missing field `x`", "duplicate field `x`",
// "invalid type: …", "invalid length …".
base::Result<AuditReport, std::string> audit_report_from_json(const base::Json& value);
base::Result<SessionSummary, std::string> session_summary_from_json(const base::Json& value);
base::Result<SearchDoc, std::string> search_doc_from_json(const base::Json& value);
base::Result<std::vector<SearchDoc>, std::string> search_docs_from_json(const base::Json& value);
// The same from stored bytes (white space around the one value allowed);
// duplicate keys anywhere are refused.
base::Result<base::Json, std::string> parse_record_text(std::string_view text);

// Compact writers.
std::string audit_entry_json(const AuditEntry& entry);
std::string audit_narrative_json(const std::optional<AuditNarrative>& narrative);
std::string audit_report_json(const AuditReport& report);
std::string session_summary_json(const SessionSummary& summary);
std::string search_docs_json(const std::vector<SearchDoc>& docs);

// Attachments of a recording.
base::Result<void, RecordError> put_attachment(const RecordingStore& store, std::string_view id, std::string_view kind,
                                               base::ByteView bytes);
// nullopt when the recording has no such attachment (or the kind is one no
// writer accepts).
base::Result<std::optional<base::Bytes>, RecordError> read_attachment(const RecordingStore& store, std::string_view id,
                                                                      std::string_view kind);
base::Result<std::optional<AuditReport>, RecordError> read_audit_report(const RecordingStore& store,
                                                                        std::string_view id);
base::Result<std::optional<SessionSummary>, RecordError> read_session_summary(const RecordingStore& store,
                                                                              std::string_view id);
base::Result<void, RecordError> write_session_summary(const RecordingStore& store, std::string_view id,
                                                      const SessionSummary& summary);

// One action per flagged entry, timed from the recording's start.
std::vector<FlaggedAction> flagged_actions(const std::vector<AuditEntry>& entries, std::uint64_t recording_start);

}  // namespace tr::record
