/*
 * Turns audit reports, session summaries and search documents into JSON text and back, and keeps
 * records as sealed attachments of a recording. Stored bytes pass through parse_record_text, which
 * refuses repeated keys, then through a reader that picks its values by position with fields_of
 * and stops at the first one that does not fit. The writers build compact text by hand in a fixed
 * key order. That order matters beyond looks, because the audit chain hashes the text of entries
 * and of the narrative. An attachment is sealed under its recording id and kind, so reading it
 * back needs the same pair.
 */
#include "tr/record/audit.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <span>
#include <system_error>

#include "tr/base/json_record.hpp"
#include "tr/base/json_text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/record/container.hpp"

namespace tr::record {
namespace {

using base::Json;
using Text = base::Result<std::string, std::string>;

// One field of a record: its key, and whether a missing key refuses the record.
struct Field {
  std::string_view key;
  bool required;
};

// The values of a record's fields in declared order, from an object (unknown
// keys skipped) or an array (missing trailing fields only when optional);
// nullptr for an absent or null value.
template <std::size_t N>
base::Result<std::array<const Json*, N>, std::string> fields_of(const Json& v, const std::array<Field, N>& fields,
                                                                std::string_view record_name) {
  std::array<std::string_view, N> keys{};
  std::size_t min_values = 0;  // the array form may leave off optional fields after the last required one
  for (std::size_t i = 0; i < N; ++i) {
    keys[i] = fields[i].key;
    // Ends as the index after the last required field, so optional fields before it still need a
    // place in the array form. AuditReport has its last required field, entries, at index 13,
    // which makes 14 values the minimum even though recordingId at index 2 is optional.
    if (fields[i].required) min_values = i + 1;
  }
  auto record = base::JsonRecord::open(v, keys, min_values);
  if (!record) {
    return base::Err{record.error().message(record_name, N, "invalid type: expected " + std::string(record_name))};
  }
  std::array<const Json*, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const Json* value = record->get(i);
    // Reached when an object lacks a required key. A key that is present with null passes here and
    // is caught by the second loop with a different message.
    if (value == nullptr && fields[i].required) {
      return base::Err{"missing field `" + std::string(fields[i].key) + "`"};
    }
    // Null and absent are folded into nullptr, so the value readers below need just one test for a
    // field without a value.
    out[i] = value != nullptr && !value->is_null() ? value : nullptr;
  }
  // A null in a required place is a wrong type, not an absence.
  for (std::size_t i = 0; i < N; ++i) {
    // Runs after the first loop is done, so a missing field is reported ahead of an earlier null:
    // the flag {"category":null} fails with missing field `severity`, not with the null.
    if (fields[i].required && out[i] == nullptr) {
      return base::Err{"invalid type: null, expected a value for `" + std::string(fields[i].key) + "`"};
    }
  }
  // The pointers are borrowed, not copies. Callers must use them while the JSON value they passed
  // in is still alive.
  return out;
}

// An absent value becomes an empty string. For a required field that branch is not reached, since
// fields_of has already refused a missing or null value, so the default serves optional fields
// such as os or digest.
Text text(const Json* v, std::string_view key) {
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Err{"invalid type for `" + std::string(key) + "`, expected a string"};
  return v->get<std::string>();
}

// Keeps an absent value apart from an empty string, which text alone would merge: no value gives
// nullopt, while "" gives a set but empty string.
base::Result<std::optional<std::string>, std::string> optional_text(const Json* v, std::string_view key) {
  if (v == nullptr) return std::optional<std::string>();
  auto t = text(v, key);
  if (!t) return base::Err{t.error()};
  return std::optional<std::string>(std::move(*t));
}

// Accepts 0 up to and including max, and gives 0 for an absent value.
base::Result<std::uint64_t, std::string> unsigned_of(const Json* v, std::string_view key, std::uint64_t max) {
  if (v == nullptr) return std::uint64_t{0};
  // The sign is tested before the value is taken as unsigned. Without that, -1 would convert to
  // 18446744073709551615 and pass when max is UINT64_MAX. A fraction such as 5.5 is not an integer
  // and is refused too.
  const bool whole = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  if (!whole || v->get<std::uint64_t>() > max) {
    return base::Err{"invalid value for `" + std::string(key) + "`, expected an integer from 0 to " +
                     std::to_string(max)};
  }
  return v->get<std::uint64_t>();
}

base::Result<std::int32_t, std::string> i32_of(const Json* v, std::string_view key) {
  if (v == nullptr) return std::int32_t{0};
  if (!v->is_number_integer()) return base::Err{"invalid type for `" + std::string(key) + "`, expected an integer"};
  // Large unsigned numbers are refused before the signed conversion below, where
  // 18446744073709551615 would wrap to -1 and slip through the range test.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
    return base::Err{"invalid value for `" + std::string(key) + "`, out of range"};
  }
  const std::int64_t n = v->get<std::int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return base::Err{"invalid value for `" + std::string(key) + "`, out of range"};
  return static_cast<std::int32_t>(n);
}

// Reads a list item by item with the given reader and gives up on the first item that fails,
// returning that item's message and no partial list. An absent list is an empty one. A null item
// is not skipped but handed to the reader.
template <class T, class F>
base::Result<std::vector<T>, std::string> list_of(const Json* v, std::string_view key, F&& read) {
  std::vector<T> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return base::Err{"invalid type for `" + std::string(key) + "`, expected a list"};
  for (const Json& item : *v) {
    auto r = read(item);
    if (!r) return base::Err{r.error()};
    out.push_back(std::move(*r));
  }
  return out;
}

// clang-format off
#define TR_READ(var, expr)            \
  auto var = (expr);                  \
  if (!var) return base::Err{var.error()}
// clang-format on

base::Result<AuditFlag, std::string> flag_from_json(const Json& v) {
  // The order here fixes the indices used with (*f)[i] below, and also the order of values in the
  // array form. Inserting a field in the middle shifts both, so the indices must be changed with
  // it.
  static constexpr std::array<Field, 4> kFields{
      {{"category", true}, {"severity", true}, {"rule", true}, {"by", false}}};
  // TR_READ declares a Result variable and returns from this function when it holds an error. That
  // is why the values are dereferenced when they are moved into the struct further down.
  TR_READ(f, fields_of(v, kFields, "struct AuditFlag"));
  AuditFlag flag;
  TR_READ(category, text((*f)[0], "category"));
  TR_READ(severity, text((*f)[1], "severity"));
  TR_READ(rule, text((*f)[2], "rule"));
  // A missing value reads as an empty string, and flag_json writes the key regardless, so after a
  // round trip a flag without "by" carries "by":"".
  TR_READ(by, text((*f)[3], "by"));
  flag.category = std::move(*category);
  flag.severity = std::move(*severity);
  flag.rule = std::move(*rule);
  flag.by = std::move(*by);
  return flag;
}

base::Result<AuditEntry, std::string> entry_from_json(const Json& v) {
  // The first four fields are required, so the array form needs at least four values and may leave
  // off actor and flags.
  static constexpr std::array<Field, 6> kFields{
      {{"at", true}, {"source", true}, {"kind", true}, {"text", true}, {"actor", false}, {"flags", false}}};
  TR_READ(f, fields_of(v, kFields, "struct AuditEntry"));
  AuditEntry e;
  TR_READ(at, unsigned_of((*f)[0], "at", UINT64_MAX));
  TR_READ(source, text((*f)[1], "source"));
  TR_READ(kind, text((*f)[2], "kind"));
  TR_READ(t, text((*f)[3], "text"));
  // Null and missing both give nullopt, and audit_entry_json then leaves the key out. An entry
  // read with "actor":null therefore hashes the same as one without the key.
  TR_READ(actor, optional_text((*f)[4], "actor"));
  TR_READ(flags, list_of<AuditFlag>((*f)[5], "flags", flag_from_json));
  e.at = *at;
  e.source = std::move(*source);
  e.kind = std::move(*kind);
  e.text = std::move(*t);
  e.actor = std::move(*actor);
  e.flags = std::move(*flags);
  return e;
}

base::Result<AuditNarrative, std::string> narrative_from_json(const Json& v) {
  static constexpr std::array<Field, 4> kFields{{{"text", true}, {"model", true}, {"ms", false}, {"requestId", false}}};
  TR_READ(f, fields_of(v, kFields, "struct AuditNarrative"));
  AuditNarrative n;
  TR_READ(t, text((*f)[0], "text"));
  TR_READ(model, text((*f)[1], "model"));
  // Optional, so a narrative without a duration reads as 0 and is written back as "ms":0.
  TR_READ(ms, unsigned_of((*f)[2], "ms", UINT64_MAX));
  TR_READ(request, optional_text((*f)[3], "requestId"));
  n.text = std::move(*t);
  n.model = std::move(*model);
  n.ms = *ms;
  n.request_id = std::move(*request);
  return n;
}

base::Result<FlaggedAction, std::string> flagged_from_json(const Json& v) {
  static constexpr std::array<Field, 3> kFields{{{"atMs", true}, {"label", true}, {"category", true}}};
  TR_READ(f, fields_of(v, kFields, "struct FlaggedAction"));
  TR_READ(at, unsigned_of((*f)[0], "atMs", UINT64_MAX));
  TR_READ(label, text((*f)[1], "label"));
  TR_READ(category, text((*f)[2], "category"));
  // Filled by position: the values must stay in the member order of FlaggedAction, the same order
  // flagged_actions uses.
  return FlaggedAction{*at, std::move(*label), std::move(*category)};
}

// The key goes out without escaping, so it must be a plain literal as at the calls below. The
// value goes through append_json_string, which supplies its quotes as well.
void put_text(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  base::append_json_string(out, value);
}

void put_number(std::string& out, std::string_view key, std::uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

// An unset value is written as an explicit null, so the key is present either way. The actor of an
// entry differs: audit_entry_json drops its key when unset.
void put_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    put_text(out, key, *value);
  } else {
    out += '"';
    out += key;
    out += "\":null";
  }
}

std::string flag_json(const AuditFlag& f) {
  std::string out = "{";
  put_text(out, "category", f.category);
  out += ',';
  put_text(out, "severity", f.severity);
  out += ',';
  put_text(out, "rule", f.rule);
  out += ',';
  put_text(out, "by", f.by);
  return out + "}";
}

std::string text_list_json(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    base::append_json_string(out, list[i]);
  }
  return out + "]";
}

// Binds sealed bytes to their place: id "a" with kind "b" gives "a/b". put_attachment and
// read_attachment must build the same string, so a change of format here would make attachments
// already stored unreadable.
std::string attachment_aad(std::string_view id, std::string_view kind) {
  return std::string(id) + "/" + std::string(kind);
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence: below 0x80 one byte, top bits 110 two, 1110
    // three, otherwise four. For "é" the lead byte is 0xC3, and 0xC3 >> 5 is 6, so i moves by 2
    // while count grows by 1. A cut thus falls between characters and not inside one.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  // The last step can carry i past the end if the text stops within a sequence, hence the clamp.
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

// Checks the shape and ranges of a report but not its chain or digest; audit_report_intact does
// that. Reports without chain and digest are accepted with empty values, which lets a report be
// read before seal_audit_report fills them in.
base::Result<AuditReport, std::string> audit_report_from_json(const Json& v) {
  static constexpr std::array<Field, 16> kFields{{{"version", true},
                                                  {"sessionId", true},
                                                  {"recordingId", false},
                                                  {"deviceId", true},
                                                  {"deviceName", true},
                                                  {"os", false},
                                                  {"operator", false},
                                                  {"startedAt", true},
                                                  {"endedAt", true},
                                                  {"generatedAt", true},
                                                  {"locale", false},
                                                  {"tzOffsetMin", false},
                                                  {"narrative", false},
                                                  {"entries", true},
                                                  {"chain", false},
                                                  {"digest", false}}};
  TR_READ(f, fields_of(v, kFields, "struct AuditReport"));
  AuditReport r;
  // The UINT32_MAX limit is what makes the later narrowing cast to 32 bits lossless.
  TR_READ(version, unsigned_of((*f)[0], "version", UINT32_MAX));
  TR_READ(session, text((*f)[1], "sessionId"));
  TR_READ(recording, optional_text((*f)[2], "recordingId"));
  TR_READ(device, text((*f)[3], "deviceId"));
  TR_READ(device_name, text((*f)[4], "deviceName"));
  TR_READ(os, text((*f)[5], "os"));
  TR_READ(op, text((*f)[6], "operator"));
  TR_READ(started, unsigned_of((*f)[7], "startedAt", UINT64_MAX));
  TR_READ(ended, unsigned_of((*f)[8], "endedAt", UINT64_MAX));
  TR_READ(generated, unsigned_of((*f)[9], "generatedAt", UINT64_MAX));
  TR_READ(locale, text((*f)[10], "locale"));
  TR_READ(tz, i32_of((*f)[11], "tzOffsetMin"));
  // Both ends of the range are accepted. A missing offset was read as 0 and passes.
  if (*tz < -kMaxTzOffsetMin || *tz > kMaxTzOffsetMin)
    return base::Err{
        std::string("invalid value for `tzOffsetMin`, a time-zone offset lies within ±14 hours (-840 to 840 "
                    "minutes)")};
  std::optional<AuditNarrative> narrative;
  // Null and absent both leave the narrative unset, and audit_narrative_json turns that into null
  // again.
  if ((*f)[12]) {
    TR_READ(n, narrative_from_json(*(*f)[12]));
    narrative = std::move(*n);
  }
  TR_READ(entries, list_of<AuditEntry>((*f)[13], "entries", entry_from_json));
  // Passing the address of the item means text gets a real pointer, so a null in the list is
  // refused as a wrong type rather than read as an empty string.
  TR_READ(chain, list_of<std::string>((*f)[14], "chain", [](const Json& item) { return text(&item, "chain"); }));
  TR_READ(digest, text((*f)[15], "digest"));
  r.version = static_cast<std::uint32_t>(*version);
  r.session_id = std::move(*session);
  r.recording_id = std::move(*recording);
  r.device_id = std::move(*device);
  r.device_name = std::move(*device_name);
  r.os = std::move(*os);
  r.operator_name = std::move(*op);
  r.started_at = *started;
  r.ended_at = *ended;
  r.generated_at = *generated;
  r.locale = std::move(*locale);
  r.tz_offset_min = *tz;
  r.narrative = std::move(narrative);
  r.entries = std::move(*entries);
  r.chain = std::move(*chain);
  r.digest = std::move(*digest);
  return r;
}

// The first three fields are required. Missing flagged or sessionIds lists read as empty ones, and
// session_summary_json writes them out as [].
base::Result<SessionSummary, std::string> session_summary_from_json(const Json& v) {
  static constexpr std::array<Field, 5> kFields{
      {{"text", true}, {"model", true}, {"generatedAt", true}, {"flagged", false}, {"sessionIds", false}}};
  TR_READ(f, fields_of(v, kFields, "struct SessionSummary"));
  TR_READ(t, text((*f)[0], "text"));
  TR_READ(model, text((*f)[1], "model"));
  TR_READ(generated, unsigned_of((*f)[2], "generatedAt", UINT64_MAX));
  TR_READ(flagged, list_of<FlaggedAction>((*f)[3], "flagged", flagged_from_json));
  TR_READ(sessions,
          list_of<std::string>((*f)[4], "sessionIds", [](const Json& item) { return text(&item, "sessionIds"); }));
  return SessionSummary{std::move(*t), std::move(*model), *generated, std::move(*flagged), std::move(*sessions)};
}

base::Result<SearchDoc, std::string> search_doc_from_json(const Json& v) {
  static constexpr std::array<Field, 5> kFields{
      {{"recordingId", true}, {"startMs", true}, {"endMs", true}, {"text", true}, {"embedding", false}}};
  TR_READ(f, fields_of(v, kFields, "struct SearchDoc"));
  SearchDoc d;
  TR_READ(rec, text((*f)[0], "recordingId"));
  TR_READ(start, unsigned_of((*f)[1], "startMs", UINT64_MAX));
  TR_READ(end, unsigned_of((*f)[2], "endMs", UINT64_MAX));
  TR_READ(t, text((*f)[3], "text"));
  d.recording_id = std::move(*rec);
  d.start_ms = *start;
  d.end_ms = *end;
  d.text = std::move(*t);
  // An unset embedding and an empty one stay different: null or a missing key leaves it unset,
  // while [] gives an empty vector. search_docs_json keeps that difference by leaving the key out
  // just for the unset case.
  if (const Json* e = (*f)[4]) {
    if (!e->is_array()) return base::Err{std::string("invalid type for `embedding`, expected a list")};
    std::vector<float> values;
    values.reserve(e->size());
    for (const Json& x : *e) {
      // A null item takes its place as NaN instead of being dropped, so the length and the
      // positions of the vector hold: [1, null, 3] gives three floats.
      if (x.is_null()) {
        values.push_back(std::nanf(""));
        continue;
      }
      if (!x.is_number()) return base::Err{std::string("invalid type for `embedding`, expected numbers")};
      values.push_back(static_cast<float>(x.get<double>()));
    }
    d.embedding = std::move(values);
  }
  return d;
}

base::Result<std::vector<SearchDoc>, std::string> search_docs_from_json(const Json& v) {
  // Tested here so that a value that is not a list, null included, gets a message that names
  // SearchDoc instead of the one from list_of.
  if (!v.is_array()) return base::Err{std::string("invalid type: expected a list of SearchDoc")};
  return list_of<SearchDoc>(&v, "searchIndex", search_doc_from_json);
}

// Parses the text and refuses it if a key is repeated, so {"a":1,"a":2} is an error and neither
// value quietly wins. The message names the first duplicate noted.
base::Result<Json, std::string> parse_record_text(std::string_view bytes) {
  std::vector<base::JsonDuplicate> duplicates;
  auto parsed = base::parse_json_noting_duplicates(bytes, duplicates);
  if (!parsed) return base::Err{parsed.error().text};
  if (!duplicates.empty()) return base::Err{"duplicate field `" + duplicates.front().key + "`"};
  return std::move(*parsed);
}

// compute_audit_chain hashes this exact text. A change in key order, spacing, escaping or in which
// keys are written would alter the hashes, and reports sealed earlier would no longer match their
// stored chain.
std::string audit_entry_json(const AuditEntry& e) {
  std::string out = "{";
  put_number(out, "at", e.at);
  out += ',';
  put_text(out, "source", e.source);
  out += ',';
  put_text(out, "kind", e.kind);
  out += ',';
  put_text(out, "text", e.text);
  // The test is for a set value, not for a filled one: an empty actor is still written as
  // "actor":"".
  if (e.actor) {
    out += ',';
    put_text(out, "actor", *e.actor);
  }
  out += ",\"flags\":[";
  for (std::size_t i = 0; i < e.flags.size(); ++i) {
    if (i) out += ',';
    out += flag_json(e.flags[i]);
  }
  return out + "]}";
}

// This text is hashed into the digest as the last link, so its format is bound in the same way as
// that of an entry. A missing narrative contributes the text null, which means that adding one
// later changes the digest.
std::string audit_narrative_json(const std::optional<AuditNarrative>& n) {
  if (!n) return "null";
  std::string out = "{";
  put_text(out, "text", n->text);
  out += ',';
  put_text(out, "model", n->model);
  out += ',';
  put_number(out, "ms", n->ms);
  out += ',';
  put_optional_text(out, "requestId", n->request_id);
  return out + "}";
}

// Writes the report in the field order that audit_report_from_json declares, including unset
// values as null or empty strings, so its output can be read back by that function.
std::string audit_report_json(const AuditReport& r) {
  std::string out = "{";
  put_number(out, "version", r.version);
  out += ',';
  put_text(out, "sessionId", r.session_id);
  out += ',';
  put_optional_text(out, "recordingId", r.recording_id);
  out += ',';
  put_text(out, "deviceId", r.device_id);
  out += ',';
  put_text(out, "deviceName", r.device_name);
  out += ',';
  put_text(out, "os", r.os);
  out += ',';
  put_text(out, "operator", r.operator_name);
  out += ',';
  put_number(out, "startedAt", r.started_at);
  out += ',';
  put_number(out, "endedAt", r.ended_at);
  out += ',';
  put_number(out, "generatedAt", r.generated_at);
  out += ',';
  put_text(out, "locale", r.locale);
  // Written directly because put_number takes an unsigned value: an offset of -60 would come out
  // as 18446744073709551556.
  out += ",\"tzOffsetMin\":" + std::to_string(r.tz_offset_min);
  out += ",\"narrative\":" + audit_narrative_json(r.narrative);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    if (i) out += ',';
    out += audit_entry_json(r.entries[i]);
  }
  out += "],\"chain\":" + text_list_json(r.chain) + ',';
  put_text(out, "digest", r.digest);
  return out + "}";
}

std::string session_summary_json(const SessionSummary& s) {
  std::string out = "{";
  put_text(out, "text", s.text);
  out += ',';
  put_text(out, "model", s.model);
  out += ',';
  put_number(out, "generatedAt", s.generated_at);
  out += ",\"flagged\":[";
  for (std::size_t i = 0; i < s.flagged.size(); ++i) {
    if (i) out += ',';
    out += '{';
    put_number(out, "atMs", s.flagged[i].at_ms);
    out += ',';
    put_text(out, "label", s.flagged[i].label);
    out += ',';
    put_text(out, "category", s.flagged[i].category);
    out += '}';
  }
  out += "],\"sessionIds\":" + text_list_json(s.session_ids);
  return out + "}";
}

std::string search_docs_json(const std::vector<SearchDoc>& docs) {
  std::string out = "[";
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const SearchDoc& d = docs[i];
    if (i) out += ',';
    out += '{';
    put_text(out, "recordingId", d.recording_id);
    out += ',';
    put_number(out, "startMs", d.start_ms);
    out += ',';
    put_number(out, "endMs", d.end_ms);
    out += ',';
    put_text(out, "text", d.text);
    // The key is left out when there is no embedding, which the reader takes as unset.
    if (d.embedding) {
      out += ",\"embedding\":[";
      for (std::size_t k = 0; k < d.embedding->size(); ++k) {
        if (k) out += ',';
        base::append_json_f32(out, (*d.embedding)[k]);
      }
      out += ']';
    }
    out += '}';
  }
  return out + "]";
}

// Stores the sealed file first and then brings the attachment list in the recording's metadata up
// to date. If the metadata cannot be written, the caller gets an error although the attachment is
// already in place.
base::Result<void, RecordError> put_attachment(const RecordingStore& store, std::string_view id, std::string_view kind,
                                               base::ByteView bytes) {
  // Just the success of the lookup counts here; the path is dropped. An id that recording_path
  // refuses ends the call before a folder is created.
  if (auto p = recording_path(store, id); !p) return base::Err{std::move(p).error()};
  auto path = attachment_path(store, id, kind);
  if (!path) return base::Err{std::move(path).error()};
  std::error_code ec;
  // A folder that already exists is not an error for this call, so a second attachment passes
  // through the same line.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return base::Err{RecordError::io(ec.message())};
  if (auto w = write_sealed_file(store.master_key, *path, attachment_aad(id, kind), bytes); !w) return w;
  auto meta = read_recording_meta(store, id);
  if (!meta) return {};  // the attachment is stored; the list stays as it was
  // Must follow the write above, so that the list is taken from the folder with the new file in
  // it.
  meta->ai = list_attachments(store.folder, id);
  return write_recording_meta(store, *meta);
}

// Tells three outcomes apart: an error, nullopt for no such attachment, and the opened bytes.
base::Result<std::optional<base::Bytes>, RecordError> read_attachment(const RecordingStore& store, std::string_view id,
                                                                      std::string_view kind) {
  if (auto p = recording_path(store, id); !p) return base::Err{std::move(p).error()};
  // A kind that is not valid counts as an absent attachment, whereas an id that is refused is an
  // error.
  if (!is_valid_attachment_kind(kind)) return std::optional<base::Bytes>();
  auto path = attachment_path(store, id, kind);
  if (!path) return base::Err{std::move(path).error()};
  std::error_code ec;
  // symlink_status looks at the link itself and not at its target, so a dangling link counts as
  // present and goes on to read_sealed_file instead of being taken for a missing attachment.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return std::optional<base::Bytes>();
  auto bytes = read_sealed_file(store.master_key, *path, attachment_aad(id, kind));
  if (!bytes) return base::Err{std::move(bytes).error()};
  return std::optional<base::Bytes>(std::move(*bytes));
}

namespace {
// Shared path for records kept as JSON: open the attachment, parse the text, then apply the given
// reader. A missing attachment gives nullopt, while bad JSON and fields that do not fit both come
// back as RecordError::json.
template <class T, class Read>
base::Result<std::optional<T>, RecordError> read_record_attachment(const RecordingStore& store, std::string_view id,
                                                                   std::string_view kind, Read read) {
  auto bytes = read_attachment(store, id, kind);
  if (!bytes) return base::Err{std::move(bytes).error()};
  if (!*bytes) return std::optional<T>();
  // A view into bytes, not a copy; bytes lives until the function returns, which covers the parse.
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto json = parse_record_text(text);
  if (!json) return base::Err{RecordError::json(json.error())};
  auto record = read(*json);
  if (!record) return base::Err{RecordError::json(record.error())};
  return std::optional<T>(std::move(*record));
}
}  // namespace

// Success means that the report was opened and has the right shape. Whether its chain and
// signature hold is settled in check_stored_audit.
base::Result<std::optional<AuditReport>, RecordError> read_audit_report(const RecordingStore& store,
                                                                        std::string_view id) {
  return read_record_attachment<AuditReport>(store, id, kAuditKind, audit_report_from_json);
}

base::Result<std::optional<SessionSummary>, RecordError> read_session_summary(const RecordingStore& store,
                                                                              std::string_view id) {
  return read_record_attachment<SessionSummary>(store, id, kSummaryKind, session_summary_from_json);
}

base::Result<void, RecordError> write_session_summary(const RecordingStore& store, std::string_view id,
                                                      const SessionSummary& summary) {
  const std::string json = session_summary_json(summary);
  return put_attachment(store, id, kSummaryKind, base::as_bytes(json));
}

// Gives one action for an entry with flags, in entry order, labelled with the start of its text
// and the category of its first flag; further flags add nothing.
std::vector<FlaggedAction> flagged_actions(const std::vector<AuditEntry>& entries, std::uint64_t recording_start) {
  std::vector<FlaggedAction> out;
  for (const AuditEntry& e : entries) {
    if (e.flags.empty()) continue;
    // Turns an absolute time into an offset from the recording's start: with a start of 1000, an
    // entry at 4500 gives 3500. An entry at 900 gives 0, since the unsigned subtraction would
    // otherwise wrap to a huge number.
    out.push_back(FlaggedAction{e.at < recording_start ? 0 : e.at - recording_start,
                                first_chars(e.text, kFlaggedLabelChars), e.flags.front().category});
  }
  return out;
}

}  // namespace tr::record
