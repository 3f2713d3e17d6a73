/*
 * Checks audit reports from JSON parsing through sealing to storage beside a recording. One shared
 * report literal feeds the tests: it is parsed into a report, sealed, which sorts the entries and
 * fills a hash chain and a digest, and then stored, optionally with a device signature over the
 * result. The record and chain tests work purely in memory, while the store tests use a fixture
 * that creates recordings first, since attachments are refused for an unknown recording id. Later
 * checks read the stored files back and compare chain, digest and signature, so the tests damage
 * one of these at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "record_test_util.hpp"
#include "tr/base/file.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/record/audit.hpp"
#include "tr/record/audit_seal.hpp"
#include "tr/record/container.hpp"

namespace tr::record {
namespace {

using base::Json;
using namespace testing;

// Dereferences the result without checking it, so the text passed in must be valid JSON. Text that
// is meant to fail at the JSON level must not go through here.
Json parse(std::string_view s) { return *base::parse_json(s); }

// The gaps and the order matter to the tests below. The entries are out of time order (5000, 2000,
// 2000) so that sealing has something to sort, two of them share a time to show ties, the last has
// no "flags" key, and the one flag has no "by". Changing a text, time or flag here breaks
// expectations in several tests.
const char* kReport = R"({"version":1,"sessionId":"s1","deviceId":"123456789","deviceName":"Desk","startedAt":1000,
  "endedAt":9000,"generatedAt":9500,"entries":[
   {"at":5000,"source":"input","kind":"key","text":"typed \"x\"\n","actor":"ann","flags":[{"category":"secrets","severity":"high","rule":"r1"}]},
   {"at":2000,"source":"files","kind":"upload","text":"a.txt","flags":[]},
   {"at":2000,"source":"files","kind":"upload","text":"b.txt"}]})";

TEST(AuditRecordsTest, DefaultsAndOutputForm) {
  auto r = audit_report_from_json(parse(kReport));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->os, "");
  EXPECT_EQ(r->tz_offset_min, 0);
  EXPECT_TRUE(r->chain.empty());
  // The output is compared as exact text, so key order counts as well as content. The flag's
  // absent "by" is written out as an empty string, while the absent actor of the next entry is
  // left out altogether.
  EXPECT_EQ(
      audit_entry_json(r->entries[0]),
      R"({"at":5000,"source":"input","kind":"key","text":"typed \"x\"\n","actor":"ann","flags":[{"category":"secrets","severity":"high","rule":"r1","by":""}]})");
  EXPECT_EQ(audit_entry_json(r->entries[1]),
            R"({"at":2000,"source":"files","kind":"upload","text":"a.txt","flags":[]})");
  const std::string out = audit_report_json(*r);
  // At report level an absent optional value is written as null, unlike an entry's actor, which is
  // dropped.
  EXPECT_NE(out.find(R"("recordingId":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("tzOffsetMin":0,"narrative":null,)"), std::string::npos);
  EXPECT_EQ(audit_narrative_json(AuditNarrative{"t", "m", 5, std::nullopt}),
            R"({"text":"t","model":"m","ms":5,"requestId":null})");
  // Written and read back, the report is the same.
  auto again = audit_report_from_json(parse(out));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

TEST(AuditRecordsTest, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Each text breaks one rule of a small report. The expected error is only a fragment, enough to
  // show that the message names the offending field.
  const Case cases[] = {
      {"no entries",
       R"({"version":1,"sessionId":"s","deviceId":"d","deviceName":"n","startedAt":1,"endedAt":2,"generatedAt":3})",
       "missing field `entries`"},
      {"wrong type",
       R"({"version":"1","sessionId":"s","deviceId":"d","deviceName":"n","startedAt":1,"endedAt":2,"generatedAt":3,"entries":[]})",
       "version"},
      {"negative time",
       R"({"version":1,"sessionId":"s","deviceId":"d","deviceName":"n","startedAt":-1,"endedAt":2,"generatedAt":3,"entries":[]})",
       "startedAt"},
      {"flag without rule",
       R"({"version":1,"sessionId":"s","deviceId":"d","deviceName":"n","startedAt":1,"endedAt":2,"generatedAt":3,"entries":[{"at":1,"source":"a","kind":"b","text":"c","flags":[{"category":"x","severity":"low"}]}]})",
       "missing field `rule`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = audit_report_from_json(parse(c.text));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // Time-zone offsets: UTC-14:00 to UTC+14:00, nothing beyond.
  for (const auto& [offset, accepted] : std::vector<std::pair<std::int64_t, bool>>{
           {840, true}, {-840, true}, {-330, true}, {841, false}, {-841, false}, {2147483647, false}}) {
    SCOPED_TRACE(offset);
    Json report = parse(kReport);
    report["tzOffsetMin"] = offset;
    auto r = audit_report_from_json(report);
    ASSERT_EQ(r.ok(), accepted);
    if (!accepted) {
      EXPECT_NE(r.error().find("tzOffsetMin"), std::string::npos) << r.error();
    }
  }
  // The repeated key is handed over as raw text, not through parse(), so the refusal has to come
  // from the record reader's own parsing.
  auto dup = parse_record_text(R"({"text":"a","text":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `text`");
  // An array with its optional trailing fields left out.
  auto summary = session_summary_from_json(parse(R"(["t","m",5])"));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->flagged.empty());
  // Text, model and duration are required even in the positional form: three elements are enough,
  // two are not.
  EXPECT_FALSE(session_summary_from_json(parse(R"(["t","m"])")));
}

// With a start of 1000, times become offsets from the start. The entry at 500 is clamped to 0
// instead of going negative, the one at 3000 becomes 2000, and the entry without flags yields no
// action. An entry with two flags gives one action, labelled with the first flag's category.
TEST(AuditRecordsTest, FlaggedActions) {
  std::vector<AuditEntry> entries(4);
  entries[0] = {500, "s", "k", "before start", std::nullopt, {{"c0", "low", "r", ""}}};
  entries[1] = {2000, "s", "k", "no flags", std::nullopt, {}};
  entries[2] = {
      3000, "s", "k", std::string(121, 'x'), std::nullopt, {{"first", "high", "r", ""}, {"second", "low", "r", ""}}};
  std::string wide;
  // The label limit counts characters, not bytes: these 360 bytes are 120 characters and must
  // survive whole, while the 121 letters above lose one. A cut by bytes would shorten this label.
  for (int i = 0; i < 120; ++i) wide += "\xe6\xbc\xa2";  // 120 three-byte characters
  entries[3] = {4000, "s", "k", wide, std::nullopt, {{"c3", "low", "r", ""}}};
  const auto actions = flagged_actions(entries, 1000);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0], (FlaggedAction{0, "before start", "c0"}));
  EXPECT_EQ(actions[1], (FlaggedAction{2000, std::string(120, 'x'), "first"}));
  EXPECT_EQ(actions[2].label, wide);
}

TEST(AuditSealTest, ChainRules) {
  auto base = *audit_report_from_json(parse(kReport));
  AuditReport sealed = base;
  // Sorts in place by time, keeping ties in order, so the order becomes a.txt, b.txt, then the
  // typed text. The entry indexes in the table below refer to this sorted order; the flag case
  // relies on the only flagged entry now being at index 2.
  seal_audit_report(sealed);
  ASSERT_EQ(sealed.entries.size(), 3u);
  EXPECT_EQ(sealed.entries[0].text, "a.txt") << "equal times keep their order";
  EXPECT_EQ(sealed.entries[1].text, "b.txt");
  EXPECT_EQ(sealed.chain.size(), 3u);
  EXPECT_TRUE(audit_report_intact(sealed));
  AuditReport again = sealed;
  seal_audit_report(again);
  EXPECT_EQ(again, sealed) << "sealing is idempotent";

  struct Change {
    const char* name;
    std::function<void(AuditReport&)> apply;
    int first_changed;  // -1: no chain hash changes
    bool digest_changes;
  };
  // The table fixes what the hashes cover. An entry change alters its own hash and those after it,
  // and the recording id alters them from the first on. The narrative reaches only the digest.
  // Operator, version, generation time, locale and time zone are covered by neither, so they can
  // change without breaking the seal.
  const Change changes[] = {
      {"entry text", [](AuditReport& r) { r.entries[1].text += "!"; }, 1, true},
      {"flag field", [](AuditReport& r) { r.entries[2].flags[0].by = "x"; }, 2, true},
      {"actor", [](AuditReport& r) { r.entries[0].actor = "z"; }, 0, true},
      {"narrative",
       [](AuditReport& r) {
         r.narrative = AuditNarrative{"n", "m", 0, std::nullopt};
       },
       -1, true},
      {"operator", [](AuditReport& r) { r.operator_name = "other"; }, -1, false},
      {"version and generatedAt",
       [](AuditReport& r) {
         r.version = 9;
         r.generated_at = 1;
       },
       -1, false},
      {"locale and time zone",
       [](AuditReport& r) {
         r.locale = "zh";
         r.tz_offset_min = -300;
       },
       -1, false},
      {"recording id", [](AuditReport& r) { r.recording_id = "R"; }, 0, true},
  };
  const AuditChain original = compute_audit_chain(sealed);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    AuditReport changed = sealed;
    c.apply(changed);
    const AuditChain now = compute_audit_chain(changed);
    for (std::size_t i = 0; i < now.chain.size(); ++i) {
      // With first_changed 1, hash 0 must stay the same and hashes 1 and 2 must differ. The test
      // for >= 0 is needed because every index is greater than -1, which would otherwise demand a
      // change everywhere.
      const bool should_differ = c.first_changed >= 0 && static_cast<int>(i) >= c.first_changed;
      EXPECT_EQ(now.chain[i] != original.chain[i], should_differ) << i;
    }
    EXPECT_EQ(now.digest != original.digest, c.digest_changes);
  }
  // Reordered stored entries fail the check though sealing would sort them back.
  AuditReport reordered = sealed;
  std::swap(reordered.entries[0], reordered.entries[2]);
  EXPECT_FALSE(audit_report_intact(reordered));
  // No entries: an empty chain and a digest all the same.
  AuditReport empty = base;
  empty.entries.clear();
  seal_audit_report(empty);
  EXPECT_TRUE(empty.chain.empty());
  EXPECT_EQ(empty.digest.size(), 64u);
}

// GoogleTest builds a new fixture object for each test, so every test gets its own store member
// and recordings are shared only within a test.
class AuditStoreTest : public ::testing::Test {
 protected:
  // Creates the container file and its metadata under the same id and returns that id as text.
  // Calls within one test pass different seeds to get different recordings. EXPECT is used because
  // ASSERT can only appear in functions returning void.
  std::string make_recording(std::uint8_t seed, std::uint64_t started_at) {
    RecordingId id = test_id(seed);
    const std::string text = recording_id_text(id);
    auto path = ts.store.folder / (text + ".trrec");
    auto c = create_recording_file(path, ts.store.master_key, id, test_info());
    EXPECT_TRUE(c.ok());
    RecordingMeta meta;
    meta.id = text;
    meta.started_at = started_at;
    EXPECT_TRUE(write_recording_meta(ts.store, meta).ok());
    return text;
  }
  TestStore ts;
};

TEST_F(AuditStoreTest, AttachmentsAndTheAiList) {
  const std::string id = make_recording(1, 1000);
  auto missing = read_session_summary(ts.store, id);
  ASSERT_TRUE(missing);
  // Two layers: the outer result says the read worked, the inner optional says no summary is
  // stored. Absence is not an error.
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(write_session_summary(ts.store, id, SessionSummary{"sum", "m", 1, {}, {"s1"}}));
  ASSERT_TRUE(put_attachment(ts.store, id, "audit", base::as_bytes("{}")));
  // Writing an attachment also records its kind in the recording's metadata. The summary was
  // written first, yet "audit" leads, so the list is not in order of writing.
  EXPECT_EQ(read_recording_meta(ts.store, id)->ai, (std::vector<std::string>{"audit", "summary"}));
  auto bad_kind = put_attachment(ts.store, id, "a/b", base::as_bytes("x"));
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().message(), RecordError::policy("invalid attachment kind a/b").message());
  // Reading under an overlong kind gives an empty result, whereas writing under an invalid kind
  // above is an error.
  EXPECT_FALSE(*read_attachment(ts.store, id, std::string(33, 'a')));
  auto unknown = put_attachment(ts.store, "00112233445566778899aabbccddeeff", "audit", base::as_bytes("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "recording 00112233445566778899aabbccddeeff not found");

  // An attachment copied into another recording's folder does not open there.
  const std::string other = make_recording(2, 1000);
  // No attachment was written for this recording, so its folder has to be made by hand before the
  // copy.
  std::filesystem::create_directories(ts.store.folder / (other + ".ai"));
  std::filesystem::copy_file(ts.store.folder / (id + ".ai") / "summary.sealed",
                             ts.store.folder / (other + ".ai") / "summary.sealed");
  auto moved = read_session_summary(ts.store, other);
  ASSERT_FALSE(moved);
  // A Key error, not an empty result, shows that the file was found but could not be opened for
  // this recording.
  EXPECT_EQ(moved.error().kind(), RecordError::Kind::Key);
}

TEST_F(AuditStoreTest, SealStoresSignsAndUpdatesTheSummary) {
  const std::string id = make_recording(3, 1000);
  // The summary has to exist before sealing, because the test expects the seal command to fill in
  // its flagged list, which starts empty here.
  ASSERT_TRUE(write_session_summary(ts.store, id, SessionSummary{"sum", "m", 1, {}, {}}));
  auto key = rdv_client::DeviceKey::generate();
  // The lambda holds the key by reference, so the key must outlive the signer.
  AuditSigner signer{key.public_key(), [&](base::ByteView m) { return key.sign(m); }};

  auto sealed = audit_seal_command(&ts.store, parse(kReport), Json(id), &signer);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ((*sealed)["recordingId"], id);
  auto stored = audit_get_command(&ts.store, Json(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *sealed);
  auto summary = read_session_summary(ts.store, id);
  ASSERT_TRUE(summary && *summary);
  ASSERT_EQ((*summary)->flagged.size(), 1u);
  // The flagged entry at 5000, less the start of 1000, gives 4000.
  EXPECT_EQ((*summary)->flagged[0], (FlaggedAction{4000, "typed \"x\"\n", "secrets"}));

  const std::string digest = (*sealed)["digest"];
  auto check = check_audit_signature(ts.store, id, digest);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->state, AuditSignatureState::Verified);
  EXPECT_EQ(check->key_fingerprint.size(), 64u);
  // A digest recomputed after an edit does not carry the signature.
  EXPECT_EQ(check_audit_signature(ts.store, id, std::string(64, '0'))->state, AuditSignatureState::Invalid);

  const std::string unsigned_id = make_recording(4, 0);
  ASSERT_TRUE(audit_seal_command(&ts.store, parse(kReport), Json(unsigned_id)));
  // The state is Unsigned even though the digest passed in belongs to the other recording's
  // report: with no signature stored there is nothing to compare it with.
  EXPECT_EQ(check_audit_signature(ts.store, unsigned_id, digest)->state, AuditSignatureState::Unsigned);
}

// Counts from the end, so 1 is the last byte; from_end must lie between 1 and the file size.
// Flipping a bit guarantees that the byte changes. A failed ASSERT leaves only this helper, and
// the calling test carries on.
void flip_byte(const std::filesystem::path& file, std::size_t from_end) {
  auto bytes = base::read_file(file);
  ASSERT_TRUE(bytes.ok()) << file;
  std::string text = *bytes;
  text[text.size() - from_end] ^= 0x01;
  ASSERT_TRUE(base::write_file_atomic(file, text, 0600).ok());
}

// A report is shown sealed only while every check holds; each way of failing
// says why, and no answer marks it sealed or verified.
TEST_F(AuditStoreTest, AStoredReportIsSealedOnlyWhileEveryCheckHolds) {
  auto key = rdv_client::DeviceKey::generate();
  AuditSigner signer{key.public_key(), [&](base::ByteView m) { return key.sign(m); }};
  const std::string edited_report = std::string(kReport).replace(std::string(kReport).find("a.txt"), 5, "z.txt");
  struct Case {
    const char* name;
    // Runs after the recording is created and before the checks. A failed ASSERT inside returns
    // from the lambda only, so the loop still goes on to its checks.
    std::function<void(const std::string& id, const std::filesystem::path& folder)> arrange;
    std::optional<StoredAuditState> state;  // nullopt: no report
    std::string problem;
    std::string audit_get_error;  // empty: audit_get answers the report
  };
  const Case cases[] = {
      {"no report", [](const std::string&, const std::filesystem::path&) {}, std::nullopt, "", ""},
      {"sealed and signed",
       [&](const std::string& id, const std::filesystem::path&) {
         ASSERT_TRUE(audit_seal_command(&ts.store, parse(kReport), Json(id), &signer));
       },
       StoredAuditState::Verified, "", ""},
      {"sealed without a device key",
       [&](const std::string& id, const std::filesystem::path&) {
         ASSERT_TRUE(audit_seal_command(&ts.store, parse(kReport), Json(id)));
       },
       StoredAuditState::Unsigned, "", ""},
      {"the sealed file altered",
       [&](const std::string& id, const std::filesystem::path& folder) {
         ASSERT_TRUE(audit_seal_command(&ts.store, parse(kReport), Json(id), &signer));
         flip_byte(folder / "audit.sealed", 20);
       },
       StoredAuditState::Failed, "wrong key or tampered header", "wrong key or tampered header"},
      {"an entry changed after sealing",
       [&](const std::string& id, const std::filesystem::path&) {
         auto sealed = audit_seal_command(&ts.store, parse(kReport), Json(id), &signer);
         ASSERT_TRUE(sealed);
         // Edits the entry text but keeps the old chain and digest. Storing it through
         // put_attachment gives a file that opens normally, so the chain comparison is what has to
         // catch the change.
         std::string json = base::dump_json(*sealed);
         json.replace(json.find("a.txt"), 5, "z.txt");
         ASSERT_TRUE(put_attachment(ts.store, id, "audit", base::as_bytes(json)));
       },
       StoredAuditState::Failed, std::string(kAuditChainBroken), ""},
      {"resealed by someone without the device key",
       [&](const std::string& id, const std::filesystem::path&) {
         ASSERT_TRUE(audit_seal_command(&ts.store, parse(kReport), Json(id), &signer));
         // Sealed without a store, so the result carries no recording id. Once the id is set, the
         // report must be sealed again, because the id feeds every chain hash. The stored report
         // is then consistent in itself and conflicts only with the signature left by the first
         // seal.
         auto other = audit_seal_command(nullptr, parse(edited_report), Json());
         ASSERT_TRUE(other);
         (*other)["recordingId"] = id;
         record::AuditReport r = *audit_report_from_json(*other);
         seal_audit_report(r);
         ASSERT_TRUE(put_attachment(ts.store, id, "audit", base::as_bytes(audit_report_json(r))));
       },
       StoredAuditState::Failed, std::string(kAuditSignatureBroken), ""},
      {"the signature file altered",
       [&](const std::string& id, const std::filesystem::path& folder) {
         ASSERT_TRUE(audit_seal_command(&ts.store, parse(kReport), Json(id), &signer));
         // The report itself stays readable, so audit_get still answers while the stored check
         // fails.
         flip_byte(folder / "auditSignature.sealed", 20);
       },
       StoredAuditState::Failed, "wrong key or tampered header", ""},
  };
  std::uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each takes a fresh seed; otherwise files left by an earlier
    // case could affect the next.
    const std::string id = make_recording(seed++, 1000);
    c.arrange(id, ts.store.folder / (id + ".ai"));
    auto check = check_stored_audit(ts.store, id);
    ASSERT_EQ(check.has_value(), c.state.has_value());
    if (!check) continue;
    EXPECT_EQ(check->state, *c.state);
    EXPECT_EQ(check->problem.value_or(""), c.problem);
    const Json shown = stored_audit_json(*check);
    EXPECT_EQ(shown["state"], *c.state == StoredAuditState::Verified   ? "verified"
                              : *c.state == StoredAuditState::Unsigned ? "unsigned"
                                                                       : "failed");
    // Getting a report is not proof of its seal: it fails only in the case where the audit file
    // cannot be opened. A broken chain or signature still yields the report, and only
    // check_stored_audit tells of it.
    auto got = audit_get_command(&ts.store, Json(id));
    if (c.audit_get_error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.audit_get_error);
    }
  }
}

TEST_F(AuditStoreTest, CommandErrors) {
  EXPECT_EQ(audit_seal_command(nullptr, parse(kReport), Json("x")).error(), "Recording storage is not available.");
  EXPECT_TRUE(audit_seal_command(nullptr, parse(kReport), Json()));  // no id: sealed, nothing stored
  EXPECT_EQ(audit_get_command(nullptr, Json("x")).error(), "Recording storage is not available.");
  EXPECT_EQ(audit_seal_command(&ts.store, parse("{}"), Json()).error(),
            "invalid args `report` for command `audit_seal`: missing field `version`");
  // Null counts as no id, as above, but a value of another type is refused instead of being
  // treated as absent.
  EXPECT_EQ(audit_seal_command(&ts.store, parse(kReport), Json(5)).error(),
            "invalid args `recordingId` for command `audit_seal`: invalid type: expected a string");
  const std::string id = make_recording(5, 0);
  // A recording without an audit answers JSON null, not an error.
  EXPECT_EQ(*audit_get_command(&ts.store, Json(id)), Json(nullptr));
}

}  // namespace
}  // namespace tr::record
