/*
 * Runs the recording library's commands by name against a store in a temporary folder and compares
 * answers, error texts and the files left on disk. The fixture writes small recordings, then tests
 * alter their metadata or damage their containers before calling the command. Clock, change
 * notice, user folders and running recordings come in through one environment object, whose
 * callbacks read fixture members at the time of the call, so a test steers them by plain
 * assignment. Two tests at the end cover the lookup of user folders and the time stamp used in
 * file names.
 */
#include "tr/record/library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "record_test_util.hpp"
#include "tr/base/file.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/record/audit_seal.hpp"
#include "tr/record/container.hpp"
#include "tr/record/names.hpp"
#include "tr/testsupport/file_rights.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::Json;
using namespace tr::record::testing;
namespace fs = std::filesystem;

// Stands in for the recorder. Tests fill in what is running and which sessions are being recorded,
// and read back the markers that the library handed over.
class FakeLive final : public LiveRecordings {
 public:
  // Id, duration in ms and bytes of recordings that count as running. An id listed here makes the
  // library treat that recording as still being written.
  std::vector<LiveFigures> figures;
  std::vector<std::string> recorded_sessions;
  struct Added {
    std::string session;
    MarkerKind kind;
    std::string label;
  };
  std::vector<Added> added;
  std::vector<LiveFigures> live_figures() override { return figures; }
  // Answers false for a session that is not being recorded and keeps nothing. The optional details
  // are dropped, so tests can check only session, kind and label.
  bool add_marker(std::string_view session_id, MarkerKind kind, std::string label, std::optional<Json>) override {
    if (std::find(recorded_sessions.begin(), recorded_sessions.end(), session_id) == recorded_sessions.end())
      return false;
    added.push_back({std::string(session_id), kind, std::move(label)});
    return true;
  }
};

// A file that cannot be read gives a marker text, so a comparison fails with a readable message
// instead of ending the test program.
std::string read_text(const fs::path& p) {
  auto r = tr::base::read_file(p);
  return r ? *r : std::string("<missing>");
}

Json png_json(const Bytes& b) { return Json(b); }

// Not a complete picture, only a beginning that the screenshot command accepts plus three more
// bytes. One test changes the last byte to tell files apart.
const Bytes kPng{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};

// Every test gets its own store, clock and counter. The callbacks in env capture this, so env must
// not be used after the fixture is gone.
class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() {
    // The environment holds its own copy of the store, while tests reach the same files through
    // ts.store. Setting env.store to null therefore takes storage from the commands without
    // touching the files.
    env.store = std::make_shared<const RecordingStore>(ts.store);
    env.policy = std::make_shared<PolicyFile>(ts.store.folder / kPolicyFile);
    env.live = live;
    // Reads the member at each call, so assigning to now moves the library's clock between two
    // commands.
    env.now_ms = [this] { return now; };
    env.emit_changed = [this] { ++changed; };
    // Both folders lie below the temporary directory, which keeps exports and screenshots out of
    // the real user's folders. A kind other than Videos gets Pictures.
    env.user_folder = [this](UserFolder kind) -> base::Result<fs::path, std::string> {
      return ts.dir.path() / (kind == UserFolder::Videos ? "Videos" : "Pictures");
    };
  }

  // A recording with `gops` groups of five frames, optionally with no frames at all.
  std::string record(std::uint8_t seed, int gops, Json info = {}) {
    // Each group lasts 200 ms, so two groups are listed with 400 ms. Tests pass a different seed
    // for each recording they need at the same time.
    const std::string text = write_test_recording(ts, seed, gops, true, std::move(info));
    auto meta = recording_meta_from_container(ts.store, text);
    EXPECT_TRUE(meta);
    // ASSERT macros need a function that returns void; this one returns the id, so the failure is
    // noted and the write is skipped.
    if (meta) {
      EXPECT_TRUE(write_recording_meta(ts.store, *meta).ok());
    }
    return text;
  }
  // Changes only the metadata file. The container's own Info record keeps its values, so the two
  // can differ afterwards. A failed ASSERT here leaves just this helper, and the test goes on.
  void set_meta(const std::string& id, std::uint64_t started_at, bool mandatory, std::string device = "Desk") {
    auto meta = read_recording_meta(ts.store, id);
    ASSERT_TRUE(meta.ok());
    meta->started_at = started_at;
    meta->mandatory = mandatory;
    meta->device_name = std::move(device);
    ASSERT_TRUE(write_recording_meta(ts.store, *meta).ok());
  }
  base::Result<Json, std::string> run(std::string_view name, std::vector<Json> args = {}) {
    return run_library_command(env, name, args);
  }
  // Success comes back as text too, so an unexpected success shows its answer in the failure
  // message, and "<ok null>" can be compared as the expected result.
  std::string error_of(std::string_view name, std::vector<Json> args = {}) {
    auto r = run(name, std::move(args));
    return r ? "<ok " + base::dump_json(*r) + ">" : r.error();
  }

  TestStore ts;
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  LibraryEnv env;
  // Milliseconds since 1970. Tests that check file names or ages set their own value first.
  std::uint64_t now = 1'800'000'000'000;
  // Number of change notices sent so far. Tests set it to zero, or remember it, before the step
  // they look at.
  int changed = 0;
};

// Commands that need the store must answer with one and the same text when it is null. A
// screenshot goes to the Pictures folder and so still works, and it sends no change notice.
TEST_F(LibraryTest, WithoutStorageOnlyTheScreenshotWorks) {
  env.store = nullptr;
  const std::string id = "00112233445566778899aabbccddeeff";
  // The arguments are well formed, so that the missing store is the only thing left to complain
  // about.
  const std::vector<std::pair<const char*, std::vector<Json>>> calls = {
      {"record_list", {}},
      {"record_storage", {}},
      {"record_delete", {id}},
      {"record_open", {id}},
      {"record_meta", {id}},
      {"record_export", {id, nullptr}},
      {"record_ai_digest", {id}},
      {"record_ai_put_summary",
       {id, Json::parse(R"({"text":"t","model":"m","generatedAt":1,"flagged":[],"sessionIds":[]})")}},
      {"record_ai_summary", {id}},
      {"record_ai_put_index", {id, Json::array()}},
      {"record_search", {""}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(error_of(name, args), "Recording storage is not available.") << name;
  auto shot = run("record_save_screenshot", {"s-1", "Desk", png_json(kPng)});
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_TRUE(fs::exists(shot->get<std::string>()));
  EXPECT_EQ(changed, 0);
}

// The message names both the argument and the command. The ids used here belong to no recording,
// so the wrong argument must be reported ahead of a failed lookup.
TEST_F(LibraryTest, ArgumentErrors) {
  // A missing argument reads like one of the wrong type. 256 is one more than a byte can hold, and
  // 1e300 is finite as a double but too large for a 32-bit float.
  const struct {
    const char* name;
    std::vector<Json> args;
    const char* error;
  } cases[] = {
      {"record_delete", {1}, "invalid args `id` for command `record_delete`: invalid type: expected a string"},
      {"record_export", {"x", 3}, "invalid args `dest` for command `record_export`: invalid type: expected a string"},
      {"record_search", {}, "invalid args `query` for command `record_search`: invalid type: expected a string"},
      {"record_save_screenshot",
       {nullptr, "D", Json::array({256})},
       "invalid args `png` for command `record_save_screenshot`: invalid type: expected a sequence of u8"},
      {"record_ai_put_index",
       {"x", Json::parse(R"([{"recordingId":"r","startMs":0,"endMs":1,"text":"t","embedding":[1e300]}])")},
       "invalid args `docs` for command `record_ai_put_index`: embedding values must be finite 32-bit numbers"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.name, c.args), c.error) << c.name;
}

TEST_F(LibraryTest, ListShowsLiveFiguresWhileMetaShowsTheStoredOnes) {
  const std::string older = record(1, 1);
  const std::string running = record(2, 2);
  set_meta(older, 1000, false);
  set_meta(running, 2000, false);
  // The figures differ from the stored ones on purpose: the list must show 4321 ms where the
  // metadata says 400.
  live->figures = {{running, 4321, 99999}};
  auto list = run("record_list");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], running);  // newest first
  EXPECT_EQ((*list)[0]["durationMs"], 4321);
  EXPECT_EQ((*list)[0]["bytes"], 99999);
  EXPECT_EQ((*list)[0]["finished"], false);
  EXPECT_EQ((*list)[0]["recording"], true);
  EXPECT_EQ((*list)[1]["id"], older);
  EXPECT_EQ((*list)[1]["finished"], true);
  EXPECT_EQ((*list)[1]["recording"], false);
  // The same recording asked for by itself answers from its metadata, so the live figures have no
  // part in it: two groups of 200 ms, finished.
  auto meta = run("record_meta", {running});
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ((*meta)["durationMs"], 400);
  EXPECT_EQ((*meta)["finished"], true);

  auto storage = run("record_storage");
  ASSERT_TRUE(storage.ok());
  // Compared as text, which fixes the order of the keys as well. With no policy saved the quota is
  // 20 GiB, 20 * 1024^3 = 21474836480, and the running recording is counted too.
  EXPECT_EQ(base::dump_json(*storage),
            "{\"usedBytes\":" + std::to_string(*storage_used_bytes(ts.store)) +
                ",\"quotaBytes\":21474836480,\"count\":2,\"dir\":" + Json(path_text(ts.store.folder)).dump() + "}");
}

// A recording cut or damaged after it was closed: opening it says that it is
// not whole, and from then on the library lists it as unfinished; one that
// is still being written is left to its recorder.
TEST_F(LibraryTest, OpeningACutRecordingSaysSoAndTheLibraryKeepsIt) {
  // Opens through a stream and adds up the pieces, so that the size in the answer is checked
  // against what really arrived. A failed open gives a null value, on which the later comparisons
  // fail.
  const auto open = [&](const std::string& id) {
    std::uint64_t received = 0;
    Mp4Stream out;
    // Returning true tells the sender to go on with the next piece.
    out.piece = [&](base::ByteView piece) {
      received += piece.size();
      return true;
    };
    auto answer = record_open_streamed(env, id, out);
    EXPECT_TRUE(answer.ok()) << answer.error();
    if (answer) {
      EXPECT_EQ((*answer)["bytes"], received);
    }
    return answer ? *answer : Json();
  };
  // Looks a recording up in the list by id, since its place there depends on the start times. Null
  // if it is not listed.
  const auto listed = [&](const std::string& id) {
    auto list = run("record_list");
    EXPECT_TRUE(list.ok());
    for (const auto& m : *list)
      if (m["id"] == id) return m;
    return Json();
  };
  const auto file_of = [&](const std::string& id) { return ts.store.folder / (id + ".trrec"); };

  // The measure for the cases below: opening a whole recording finds no bytes left over and sends
  // no change notice.
  const std::string whole = record(60, 3);
  const Json whole_answer = open(whole);
  EXPECT_GT(whole_answer["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(whole_answer["complete"], true);
  EXPECT_EQ(whole_answer["finished"], true);
  EXPECT_EQ(whole_answer["trailingBytes"], 0);
  EXPECT_EQ(listed(whole)["finished"], true);
  EXPECT_EQ(changed, 0);

  // A length field damaged in place: the file keeps its size, so the listing
  // cannot tell until the recording is opened.
  const std::string damaged = record(61, 3);
  auto file = tr::base::read_file(file_of(damaged));
  ASSERT_TRUE(file.ok());
  // The End record has a head and a tag but no content, so it starts exactly that far from the end
  // of the file.
  const std::size_t end_record = file->size() - kRecordHeadSize - kTagSize;
  // The length now points far beyond the end of the file, so reading has to stop here, while the
  // records before it stay readable.
  tr::base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(file->data()) + end_record, 0xFFFFFFFF);
  ASSERT_TRUE(tr::base::write_file_atomic(file_of(damaged), *file).ok());
  // Listing compares sizes and does not read the container again, so it still repeats what the
  // metadata says.
  EXPECT_EQ(listed(damaged)["finished"], true);
  const Json answer = open(damaged);
  EXPECT_EQ(answer["complete"], false);
  EXPECT_EQ(answer["finished"], false);
  // Exactly the End record is left over: everything ahead of it could still be read.
  EXPECT_EQ(answer["trailingBytes"], kRecordHeadSize + kTagSize);
  // What opening found was written to the metadata and announced once; the list and the metadata
  // answer below rely on that.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(listed(damaged)["finished"], false);
  EXPECT_EQ(run("record_meta", {damaged})->at("finished"), false);

  // Cut short: the listing sees the size change and reads it again.
  const std::string cut = record(62, 3);
  // Thirty bytes less than the metadata remembers is enough for the listing to notice, without the
  // recording being opened first.
  ASSERT_EQ(::truncate(file_of(cut).c_str(), static_cast<off_t>(fs::file_size(file_of(cut)) - 30)), 0);
  const Json cut_entry = listed(cut);
  EXPECT_EQ(cut_entry["finished"], false);
  EXPECT_EQ(cut_entry["recording"], false);  // interrupted, not being written
  EXPECT_EQ(cut_entry["bytes"], fs::file_size(file_of(cut)));
  // The duration is that of the records still there, hence shorter than that of the whole
  // recording with the same three groups.
  EXPECT_EQ(cut_entry["durationMs"], read_recording_summary(ts.store, cut).value().duration_ms);
  EXPECT_LT(cut_entry["durationMs"].get<std::uint64_t>(), listed(whole)["durationMs"].get<std::uint64_t>());
  // Without a channel the answer is the bytes; the library is told all the same.
  const std::string lost_end = record(63, 3);
  const auto lost_end_size = fs::file_size(file_of(lost_end));
  // Takes away exactly the End record. The file stops cleanly between two records, yet without
  // that record it does not count as finished.
  ASSERT_EQ(::truncate(file_of(lost_end).c_str(), static_cast<off_t>(lost_end_size - kRecordHeadSize - kTagSize)), 0);
  ASSERT_TRUE(run("record_open", {lost_end}).ok());
  EXPECT_EQ(run("record_meta", {lost_end})->at("finished"), false);

  // Still being written: no End record yet, and its metadata is not touched.
  const std::string running = record(64, 2);
  const auto running_size = fs::file_size(file_of(running));
  ASSERT_EQ(::truncate(file_of(running).c_str(), static_cast<off_t>(running_size - kRecordHeadSize - kTagSize)), 0);
  // On disk this looks just like the recording cut above. Only the live figures tell that it is
  // still being written.
  live->figures = {{running, 80, 1000}};
  const int before = changed;
  EXPECT_EQ(open(running)["complete"], false);
  EXPECT_EQ(changed, before);
  live->figures.clear();
  // Read after the live figures are gone, so this is the stored value, which opening must have
  // left as it was.
  EXPECT_EQ(run("record_meta", {running})->at("finished"), true);
}

// A recording damaged after it was closed, its size unchanged: exporting it
// finds out, and from then on the list says it is not whole and how long
// the part that can be played lasts, not how long it was recorded.
TEST_F(LibraryTest, ExportingACutRecordingListsTheDurationThatIsThere) {
  const std::string id = record(70, 4);
  const auto path = ts.store.folder / (id + ".trrec");
  const Json before = run("record_meta", {id}).value();
  ASSERT_EQ(before["finished"], true);
  auto file = tr::base::read_file(path);
  ASSERT_TRUE(file.ok());
  // Starts of the records in the file, in order. The check below makes sure that there is a sixth
  // one to damage, with more after it.
  const auto at = record_offsets(*file);
  ASSERT_GT(at.size(), 6u);
  // Breaks the length of the sixth record. Later records can no longer be reached, though their
  // bytes are still in place and the file size is unchanged.
  tr::base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(file->data()) + at[5], 0xFFFFFFFF);
  ASSERT_TRUE(tr::base::write_file_atomic(path, *file).ok());

  // The export succeeds with the part that can be played; the loss shows in the metadata and not
  // as an error.
  auto exported = run("record_export", {id, nullptr});
  ASSERT_TRUE(exported.ok()) << exported.error();
  const Json after = run("record_meta", {id}).value();
  EXPECT_EQ(after["finished"], false);
  // Reads the damaged container afresh, which gives the expected duration without relying on the
  // metadata that is being tested.
  const auto there = read_recording_summary(ts.store, id);
  ASSERT_TRUE(there.ok());
  EXPECT_EQ(after["durationMs"], there->duration_ms);
  EXPECT_LT(after["durationMs"].get<std::uint64_t>(), before["durationMs"].get<std::uint64_t>());
  const Json list = run("record_list").value();
  for (const auto& listed : list)
    if (listed["id"] == id) {
      EXPECT_EQ(listed["durationMs"], there->duration_ms);
    }
}

// The list and the metadata say what each stored audit report proves, so
// that a page never shows a report that fails its check as sealed.
TEST_F(LibraryTest, ListAndMetaSayWhatTheStoredReportProves) {
  const char* report = R"({"version":1,"sessionId":"s","deviceId":"1","deviceName":"Desk","startedAt":1,
    "endedAt":2,"generatedAt":3,"entries":[{"at":1,"source":"input","kind":"key","text":"t"}]})";
  auto key = rdv_client::DeviceKey::generate();
  // The lambda holds the key by reference, so the key has to live as long as the signer does.
  AuditSigner signer{key.public_key(), [&](base::ByteView m) { return key.sign(m); }};
  const std::string none = record(1, 1);
  const std::string sealed = record(2, 1);
  const std::string altered = record(3, 1);
  set_meta(none, 1000, false);
  set_meta(sealed, 2000, false);
  set_meta(altered, 3000, false);
  ASSERT_TRUE(audit_seal_command(&ts.store, *base::parse_json(report), Json(sealed), &signer));
  ASSERT_TRUE(audit_seal_command(&ts.store, *base::parse_json(report), Json(altered), &signer));
  // The attachments of a recording lie in a folder of their own beside the container, named after
  // the id.
  const fs::path file = ts.store.folder / (altered + ".ai") / "audit.sealed";
  std::string bytes = read_text(file);
  // Flips a single bit near the end. The length stays the same, so only the check of the seal can
  // notice it.
  bytes[bytes.size() - 20] ^= 0x01;
  ASSERT_TRUE(base::write_file_atomic(file, bytes, 0600).ok());

  // Keyed by id, so the order of the list does not matter. A recording without a report has null,
  // which differs from a report that fails.
  const std::map<std::string, std::string> expected = {
      {none, "null"},
      {sealed, R"({"state":"verified","problem":null})"},
      {altered, R"({"state":"failed","problem":"wrong key or tampered header"})"},
  };
  auto list = run("record_list");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& entry : *list) {
    const std::string id = entry["id"];
    EXPECT_EQ(base::dump_json(entry["audit"]), expected.at(id)) << id;
    // Both commands must say the same about a report, so the metadata answer is held against the
    // same expected text.
    auto meta = run("record_meta", {id});
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(base::dump_json((*meta)["audit"]), expected.at(id)) << id;
  }
}

// Covers the two reasons to refuse, a running recorder and the 90 days of a compliance recording,
// together with the point at which the second one ends.
TEST_F(LibraryTest, DeleteChecksRunningAndComplianceRecordings) {
  constexpr std::uint64_t kDay = 86'400'000;
  // The days left are rounded up: at an age of 10.5 days 79.5 remain, and the text says 80. At
  // exactly 90 days the recording may go.
  const struct {
    const char* what;
    bool mandatory;
    std::uint64_t age_ms;
    bool running;
    bool lose_meta;
    const char* error;  // nullptr: deleted
  } cases[] = {
      {"ordinary", false, 0, false, false, nullptr},
      {"running", false, 0, true, false, "This recording is still running. Stop it first."},
      {"young compliance", true, 10 * kDay + kDay / 2, false, false,
       "Compliance recordings are kept for 90 days; this one can be deleted in 80 days."},
      {"old compliance", true, 90 * kDay, false, false, nullptr},
      // Lost metadata: the container's Info record still says mandatory.
      {"young compliance without meta", true, kDay, false, true,
       "Compliance recordings are kept for 90 days; this one can be deleted in 89 days."},
      {"ordinary without meta", false, 0, false, true, nullptr},
  };
  std::uint8_t seed = 10;
  for (const auto& c : cases) {
    Json info = test_info();
    // Set in the Info record before the container is written. The metadata is derived from it, and
    // once that is lost this is the only place where the value is left.
    info["mandatory"] = c.mandatory;
    const std::string id = record(seed++, 1, info);
    auto meta = read_recording_meta(ts.store, id);
    ASSERT_TRUE(meta.ok());
    // Needs the start time from the metadata, so it has to come before the step that may damage
    // that file.
    now = meta->started_at + c.age_ms;
    if (c.lose_meta) {
      std::ofstream(ts.store.folder / (id + ".meta")) << "damaged";
    }
    // Clears what the previous case left behind, so that only the running case has live figures.
    live->figures.clear();
    if (c.running) live->figures = {{id, 1, 1}};
    changed = 0;
    auto r = run("record_delete", {id});
    if (c.error) {
      // A refusal must also leave the container in place and send no change notice.
      EXPECT_EQ(r.ok() ? "<ok>" : r.error(), c.error) << c.what;
      EXPECT_TRUE(fs::exists(ts.store.folder / (id + ".trrec"))) << c.what;
      EXPECT_EQ(changed, 0) << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_FALSE(fs::exists(ts.store.folder / (id + ".trrec"))) << c.what;
      EXPECT_EQ(changed, 1) << c.what;
    }
  }
  changed = 0;
  // This id is one digit short of 32. It is answered as not found, with the id repeated, and not
  // as a malformed argument.
  EXPECT_EQ(error_of("record_delete", {"00112233445566778899aabbccddeef"}),
            "recording 00112233445566778899aabbccddeef not found");
  EXPECT_EQ(changed, 0);
}

// A recording whose files cannot be read stays in the library, marked as
// such with its id and size, so that it can still be deleted; opening and
// exporting it are refused, and the quota pass never takes it.
TEST_F(LibraryTest, AnUnreadableRecordingIsListedAndCanBeDeleted) {
  // In the first case both files are sound but belong to another id; in the second they hold plain
  // text. Either way nothing in them can be used for this recording.
  const struct {
    const char* what;
    bool swap;  // another recording's container and metadata under its name; else both damaged
  } cases[] = {{"another recording's files", true}, {"damaged files", false}};
  std::uint8_t seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two differ in length, so a size or duration taken from the wrong recording would show.
    const std::string kept = record(seed++, 1), lost = record(seed++, 2);
    for (const char* ext : {".trrec", ".meta"}) {
      const fs::path target = ts.store.folder / (lost + ext);
      if (c.swap) {
        fs::copy_file(ts.store.folder / (kept + ext), target, fs::copy_options::overwrite_existing);
      } else {
        std::ofstream(target, std::ios::trunc) << "not a recording";
      }
    }
    // Measured after the damage: the list has to give the size of the file as it is now.
    const auto size = fs::file_size(ts.store.folder / (lost + ".trrec"));

    auto list = run("record_list");
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    // The unreadable recording has no usable start time and comes after the readable one.
    EXPECT_EQ((*list)[0]["id"], kept);
    EXPECT_FALSE((*list)[0].contains("unreadable"));
    const Json& entry = (*list)[1];
    EXPECT_EQ(entry["id"], lost);
    EXPECT_EQ(entry["unreadable"], true);
    EXPECT_EQ(entry["bytes"], size);
    EXPECT_EQ(entry["deviceName"], "");
    EXPECT_EQ(entry["finished"], false);
    EXPECT_EQ(entry["recording"], false);
    // It still takes up space, so the storage figures count it.
    EXPECT_EQ((*run("record_storage"))["count"], 2);
    EXPECT_FALSE(run("record_open", {lost}).ok());
    EXPECT_FALSE(run("record_export", {lost, nullptr}).ok());

    RecordingPolicy nothing_fits;
    // With no room at all a readable ordinary recording must go. The unreadable one stays, because
    // it may be a compliance recording and nothing can confirm or deny that.
    nothing_fits.quota_bytes = 0;
    enforce_recording_quota(ts.store, nothing_fits, now, {});
    EXPECT_TRUE(fs::exists(ts.store.folder / (lost + ".trrec"))) << "whether it is protected cannot be told";
    EXPECT_FALSE(fs::exists(ts.store.folder / (kept + ".trrec")));

    changed = 0;
    auto deleted = run("record_delete", {lost});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(fs::exists(ts.store.folder / (lost + ".trrec")));
    EXPECT_FALSE(fs::exists(ts.store.folder / (lost + ".meta")));
    // The quota pass took the other recording, so the library is empty and the next case again
    // starts with exactly two.
    EXPECT_EQ(run("record_list")->size(), 0u);
  }
}

// What keeps a recording's container from being read is said wherever it
// shows: the listing carries it, opening and exporting answer it (not a
// missing metadata file), and Delete takes the recording away whatever holds
// its container's name. Run with the rights a person has, so that a file its
// owner may not read cannot be read here either.
TEST_F(LibraryTest, AContainerThatCannotBeReadSaysWhyAndCanBeDeleted) {
  const fs::path& folder = ts.store.folder;
  const auto container = [&](const std::string& id) { return folder / (id + ".trrec"); };
  // The damage is done to the container alone. keep_meta decides whether the metadata stays
  // readable beside it, and problem is the text that list, open and export must share.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> damage;
    bool keep_meta;
    std::string problem;
  } cases[] = {
      {"no right to read it beside readable metadata", [](const fs::path& c) { fs::permissions(c, fs::perms::none); },
       true, "i/o: the recording's file cannot be read: Permission denied"},
      {"empty beside readable metadata", [](const fs::path& c) { fs::resize_file(c, 0); }, true,
       "i/o: the recording's file is empty"},
      {"empty without metadata", [](const fs::path& c) { fs::resize_file(c, 0); }, false,
       "i/o: the recording's file is empty"},
      {"a folder in its place",
       [](const fs::path& c) {
         fs::remove(c);
         // The folder gets a file inside, because a plain remove refuses a folder that is not
         // empty; Delete has to take the content too.
         fs::create_directory(c);
         std::ofstream(c / "something") << "x";
       },
       true, "i/o: the recording's file is a folder"},
      {"a link to nowhere in its place",
       [&](const fs::path& c) {
         fs::remove(c);
         // A check that follows links would see nothing here and take the recording for missing,
         // although its name is still in use.
         fs::create_symlink(folder / "gone", c);
       },
       true, "i/o: the recording's file cannot be read: No such file or directory"},
  };
  std::uint8_t seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = record(seed++, 1);
    // Has to come before the damage. The name then shows whether the list still uses metadata
    // whose container is unreadable.
    set_meta(id, 1772600767000, false, "Lab desk");
    c.damage(container(id));
    if (!c.keep_meta) fs::remove(folder / (id + ".meta"));
    // Without this, a run as root would read the file in spite of its missing rights and the first
    // case would prove nothing.
    testsupport::with_owner_rights_only([&] {
      auto list = run("record_list");
      ASSERT_TRUE(list.ok()) << list.error();
      ASSERT_EQ(list->size(), 1u);
      const Json& entry = (*list)[0];
      EXPECT_EQ(entry["id"], id);
      // Reading with a default makes a missing key an ordinary failed comparison instead of an
      // exception.
      EXPECT_EQ(entry.value("unreadable", false), true) << base::dump_json(entry);
      EXPECT_EQ(entry.value("problem", ""), c.problem);
      EXPECT_EQ(entry["finished"], false);
      EXPECT_EQ(entry["deviceName"], c.keep_meta ? "Lab desk" : "");
      EXPECT_EQ(error_of("record_open", {id}), c.problem);
      EXPECT_EQ(error_of("record_export", {id, nullptr}), c.problem);
      changed = 0;
      // "<ok null>" is what error_of gives for a command that succeeded with a null answer, so
      // this line expects the deletion to work.
      EXPECT_EQ(error_of("record_delete", {id}), "<ok null>");
      EXPECT_EQ(changed, 1);
      EXPECT_EQ(run("record_list")->size(), 0u);
    });
    // symlink_status looks at the name itself. exists would follow a dangling link and report it
    // as gone even if it had been left there.
    EXPECT_EQ(fs::symlink_status(container(id)).type(), fs::file_type::not_found) << "the container's name is free";
    EXPECT_FALSE(fs::exists(folder / "gone"));
  }
}

// A recordings folder that cannot be looked into says so: its recordings
// are not "not found", and nothing is deleted.
TEST_F(LibraryTest, ARecordingsFolderThatCannotBeReadSaysSo) {
  const std::string id = record(70, 1);
  const std::string says = "i/o: the recordings folder cannot be read: Permission denied";
  // The owner loses the right to list and to enter the folder, so nothing can be learned about a
  // file inside, not even whether it is there.
  fs::permissions(ts.store.folder, fs::perms::none);
  testsupport::with_owner_rights_only([&] {
    // These take an id, and answering "not found" would be wrong: the recording is there and
    // merely cannot be seen.
    for (const char* command : {"record_open", "record_delete", "record_meta"})
      EXPECT_EQ(error_of(command, {id}), says) << command;
    EXPECT_EQ(error_of("record_export", {id, nullptr}), says);
    EXPECT_EQ(error_of("record_list"), says);
    EXPECT_EQ(error_of("record_storage"), says);
  });
  // Given back before the last check, which has to look into the folder to show that the recording
  // is still there and readable.
  fs::permissions(ts.store.folder, fs::perms::owner_all);
  EXPECT_EQ(changed, 0);
  auto list = run("record_list");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].contains("unreadable"));
}

TEST_F(LibraryTest, ExportNamesTheFileAndRefusesForeignDestinations) {
  const std::string id = record(1, 2);
  // The slash and the colon cannot stay in the file name; both turn into an underscore, giving
  // a_b_c.
  set_meta(id, 1772600767000, false, "a/b:c");  // 2026-03-04 05:06:07 UTC
  const fs::path folder = ts.dir.path() / "Videos" / "Tovak Remote";
  auto first = run("record_export", {id, nullptr});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->get<std::string>(), (folder / "a_b_c 2026-03-04 05.06.07.mp4").string());
  // The same recording converted directly. Exported files are compared with these bytes, so a
  // truncated or mixed-up export is noticed.
  auto mp4 = recording_mp4_bytes(ts.store, id);
  ASSERT_TRUE(mp4.ok());
  EXPECT_EQ(read_text(first->get<std::string>()), std::string(mp4->begin(), mp4->end()));
  // Without a destination an existing file is never replaced: the second export gets a number
  // before the extension.
  auto again = run("record_export", {id, nullptr});  // kept beside the first
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->get<std::string>(), (folder / "a_b_c 2026-03-04 05.06.07 (1).mp4").string());
  EXPECT_EQ(read_text(first->get<std::string>()), read_text(again->get<std::string>()));

  // A page-given dest: inside the export folder it is written exactly there;
  // elsewhere, or through a link that leaves the folder, it is refused or
  // the link itself is replaced, and the user's file stays as it was.
  const fs::path outside = ts.dir.path() / "notes.txt";
  { std::ofstream(outside) << "mine"; }
  fs::create_directory(folder / "sub");
  // Two traps inside the allowed folder: a linked directory that leads out of it, and a linked
  // file whose target is the user's own notes.
  fs::create_directory_symlink(ts.dir.path(), folder / "escape");
  fs::create_symlink(outside, folder / "link.mp4");
  const std::string refused =
      "Recordings can only be exported into the folder " + folder.string() + " or to a file chosen in the save dialog.";
  // The place that a path leads to counts, not its spelling: "..", and the linked directory, both
  // end outside. A relative path is refused, and so is sub/.. because it names a folder and no
  // file.
  const struct {
    fs::path dest;
    bool ok;
  } cases[] = {
      {folder / "sub" / "x.mp4", true},
      {folder / "link.mp4", true},
      {outside, false},
      {folder / ".." / "notes.txt", false},
      {folder / "escape" / "notes.txt", false},
      {fs::path("relative.mp4"), false},
      {folder / "sub" / "..", false},
  };
  for (const auto& c : cases) {
    auto r = run("record_export", {id, c.dest.string()});
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.dest << ": " << r.error();
      // The answer repeats the given path unchanged, also where the link was replaced.
      EXPECT_EQ(r->get<std::string>(), c.dest.string());
      EXPECT_EQ(read_text(c.dest), std::string(mp4->begin(), mp4->end())) << c.dest;
    } else {
      EXPECT_EQ(r.ok() ? "<ok>" : r.error(), refused) << c.dest;
    }
  }
  // The export to link.mp4 went well and yet did not write through the link: the notes are as
  // before, and a regular file now stands in the link's place.
  EXPECT_EQ(read_text(outside), "mine");
  EXPECT_FALSE(fs::is_symlink(folder / "link.mp4"));

  // A file chosen in the save dialog may be anywhere.
  const fs::path chosen = ts.dir.path() / "chosen.mp4";
  // The callback allows exactly one path. The other outside file must still be refused afterwards,
  // so having used the dialog does not open up the rest of the disk.
  env.chosen_in_save_dialog = [&](const fs::path& p) { return p == chosen; };
  auto r = run("record_export", {id, chosen.string()});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(chosen).size(), mp4->size());
  EXPECT_EQ(error_of("record_export", {id, outside.string()}), refused);

  // No picture yet: the folder is made, then the export fails.
  RecordingId bare = test_id(9);
  // Built directly because the helper adds groups of frames. This container holds its Info record
  // and not a single picture.
  ASSERT_TRUE(create_recording_file(ts.store.folder / (recording_id_text(bare) + ".trrec"), ts.store.master_key, bare,
                                    test_info())
                  .ok());
  auto bare_meta = recording_meta_from_container(ts.store, recording_id_text(bare));
  ASSERT_TRUE(bare_meta);
  ASSERT_TRUE(write_recording_meta(ts.store, *bare_meta).ok());
  // Removed so that the later check proves that the failed export itself made the folder.
  fs::remove_all(folder);
  EXPECT_EQ(error_of("record_export", {recording_id_text(bare), nullptr}), "no keyframe with parameter sets seen yet");
  EXPECT_TRUE(fs::is_directory(folder));
  // Opening fails with the same text as exporting, since neither has a picture to start from.
  EXPECT_EQ(error_of("record_open", {recording_id_text(bare)}), "no keyframe with parameter sets seen yet");
}

TEST_F(LibraryTest, ScreenshotChecksThePictureAndMarksTheRecording) {
  const fs::path folder = ts.dir.path() / "Pictures" / "Tovak Remote";
  now = 1772600767000;
  const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  // Seven bytes are one short of the signature that a PNG begins with, the second is another
  // picture format, and the last is empty.
  for (const Bytes& bad : {Bytes(kPng.begin(), kPng.begin() + 7), jpeg, Bytes{}})
    EXPECT_EQ(error_of("record_save_screenshot", {"s-1", "Desk", png_json(bad)}), "Not a PNG image.");
  // The picture is checked before anything is created, so refused ones do not even leave the
  // folder behind.
  EXPECT_FALSE(fs::exists(folder));

  live->recorded_sessions = {"s-1"};
  // A blank or empty device name becomes "Session". The third picture would get the name of the
  // second, so it is numbered. Only the first belongs to a recorded session and is marked.
  const struct {
    Json session;
    const char* device;
    const char* file;
    bool marked;
  } cases[] = {
      {"s-1", "Office Mac", "Office Mac 2026-03-04 05.06.07.png", true},
      {nullptr, "   ", "Session 2026-03-04 05.06.07.png", false},
      {"s-other", "", "Session 2026-03-04 05.06.07 (1).png", false},
  };
  for (const auto& c : cases) {
    live->added.clear();
    auto r = run("record_save_screenshot", {c.session, c.device, png_json(kPng)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->get<std::string>(), (folder / c.file).string());
    EXPECT_EQ(read_text(folder / c.file), std::string(kPng.begin(), kPng.end()));
    ASSERT_EQ(live->added.size(), c.marked ? 1u : 0u) << c.device;
    if (c.marked) {
      EXPECT_EQ(live->added[0].kind, MarkerKind::Screenshot);
      // The marker carries the bare file name, without the folder.
      EXPECT_EQ(live->added[0].label, c.file);
    }
  }
  // No temporaries left beside the pictures.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 3u);
}

// Names the program makes have a resolution of one second and lose what
// their rules map away: two files named alike in one second are both kept,
// each answered by the name it was written under.
TEST_F(LibraryTest, FilesNamedAlikeInOneSecondAreAllKept) {
  now = 1772600767000;
  live->recorded_sessions = {"s-1"};
  const fs::path pictures = ts.dir.path() / "Pictures" / "Tovak Remote";
  // The colon and the slash are both mapped to an underscore, so three pictures from two
  // differently named devices compete for one name.
  const struct {
    const char* device;
    std::uint8_t last_byte;
    const char* file;
  } shots[] = {
      {"Lab:1", 1, "Lab_1 2026-03-04 05.06.07.png"},
      {"Lab/1", 2, "Lab_1 2026-03-04 05.06.07 (1).png"},
      {"Lab:1", 3, "Lab_1 2026-03-04 05.06.07 (2).png"},
  };
  for (const auto& c : shots) {
    SCOPED_TRACE(c.device);
    Bytes png = kPng;
    png.back() = c.last_byte;
    // Three steps of 300 ms reach 900 ms, still inside the second that the name shows.
    now += 300;  // the same second
    auto r = run("record_save_screenshot", {"s-1", c.device, png_json(png)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->get<std::string>(), (pictures / c.file).string());
    // The marker must carry the numbered name, or it would point at another picture from the same
    // second.
    EXPECT_EQ(live->added.back().label, c.file);
  }
  // Checked only after the three are written, so that a later picture overwriting an earlier one
  // is found.
  for (const auto& c : shots) EXPECT_EQ(static_cast<std::uint8_t>(read_text(pictures / c.file).back()), c.last_byte);

  // Two recordings of one device that started in the same second.
  const fs::path videos = ts.dir.path() / "Videos" / "Tovak Remote";
  // One and two groups give files with different content, so the comparison at the end can tell
  // them apart.
  const std::string one = record(40, 1), two = record(41, 2);
  set_meta(one, 1772600767000, false, "Lab:1");
  // 900 ms after the first, which the stamp in the name cannot show.
  set_meta(two, 1772600767900, false, "Lab/1");
  const struct {
    const std::string& id;
    const char* file;
  } exports[] = {{one, "Lab_1 2026-03-04 05.06.07.mp4"}, {two, "Lab_1 2026-03-04 05.06.07 (1).mp4"}};
  for (const auto& c : exports) {
    auto r = run("record_export", {c.id, nullptr});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->get<std::string>(), (videos / c.file).string());
  }
  // A second pass after both exports: the first file must still hold its own recording.
  for (const auto& c : exports) {
    auto mp4 = recording_mp4_bytes(ts.store, c.id);
    ASSERT_TRUE(mp4.ok());
    EXPECT_EQ(read_text(videos / c.file), std::string(mp4->begin(), mp4->end())) << c.file;
  }
}

TEST_F(LibraryTest, SummaryIndexAndDigest) {
  const std::string id = record(1, 1);
  const std::string summary =
      R"({"text":"Fixed the printer","model":"m1","generatedAt":5,"flagged":[{"atMs":3,"label":"sudo","category":"admin"}],"sessionIds":["s-1"]})";
  // A recording without a summary answers null, which is a success and no error.
  auto none = run("record_ai_summary", {id});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->is_null());

  // An unknown id is refused and nothing is announced, so the counter still stands at zero for the
  // checks that follow.
  EXPECT_EQ(error_of("record_ai_put_summary", {"00112233445566778899aabbccddeeff", Json::parse(summary)}),
            "recording 00112233445566778899aabbccddeeff not found");
  EXPECT_EQ(changed, 0);
  ASSERT_TRUE(run("record_ai_put_summary", {id, Json::parse(summary)}).ok());
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(run("record_ai_put_index", {id, Json::array()}).ok());
  EXPECT_EQ(changed, 1);  // an index write is silent

  auto back = run("record_ai_summary", {id});
  ASSERT_TRUE(back.ok());
  // Compared as text, so keys, their order and the numbers must survive being sealed and read
  // back.
  EXPECT_EQ(base::dump_json(*back), summary);
  auto digest = run("record_ai_digest", {id});
  ASSERT_TRUE(digest.ok()) << digest.error();
  // One group gives 200 ms. The attached kinds come in alphabetical order, not in the order they
  // were written: the summary was stored first.
  EXPECT_EQ(
      base::dump_json(*digest),
      R"({"recordingId":")" + id +
          R"(","durationMs":200,"codec":"h264","markers":[{"atMs":0,"kind":"connect","label":"Desk"}],"attached":["searchIndex","summary"]})");
  // Reads the attachment below the command layer to see that an empty index is stored as the JSON
  // text [] and not left out.
  auto stored = read_attachment(ts.store, id, kSearchIndexKind);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), "[]");
}

TEST_F(LibraryTest, SearchFiltersByLowerCaseSubstringInStableOrder) {
  const std::string older = record(1, 1);
  const std::string newer = record(2, 1);
  const std::string damaged = record(3, 1);
  // Its index stays empty, so it must add nothing even to the query that matches everything.
  const std::string empty = record(4, 1);
  set_meta(older, 1000, false);
  set_meta(newer, 2000, false);
  set_meta(damaged, 3000, false);
  set_meta(empty, 4000, false);
  const auto put = [&](const std::string& id, const char* docs) {
    auto r = run("record_ai_put_index", {id, Json::parse(docs)});
    ASSERT_TRUE(r.ok()) << r.error();
  };
  // The recordingId inside a document is free text from the caller. It differs from the id it is
  // stored under, so that a mix-up of the two would show.
  put(older,
      R"([{"recordingId":"elsewhere","startMs":50,"endMs":60,"text":"ÄRGER mit dem Drucker","embedding":[0.1,-2.5]},
                 {"recordingId":"o","startMs":10,"endMs":20,"text":"open the SETTINGS"}])");
  put(newer, R"([{"recordingId":"n","startMs":50,"endMs":70,"text":"printer settings"},
                 {"recordingId":"n","startMs":5,"endMs":6,"text":"İstanbul"}])");
  put(damaged, R"([{"recordingId":"d","startMs":1,"endMs":2,"text":"settings"}])");
  put(empty, "[]");
  // The damaged recording's index no longer opens.
  { std::ofstream(ts.store.folder / (damaged + ".ai") / "searchIndex.sealed", std::ios::app) << "x"; }

  // Builds one hit as the command prints it: the library's id for the recording, then the document
  // unchanged.
  const auto d = [](const std::string& id, const char* rec, int start, int end, const char* text,
                    const char* extra = "") {
    return "[\"" + id + "\",{\"recordingId\":\"" + rec + "\",\"startMs\":" + std::to_string(start) +
           ",\"endMs\":" + std::to_string(end) + ",\"text\":\"" + text + "\"" + extra + "}]";
  };
  const std::string a = d(older, "elsewhere", 50, 60, "ÄRGER mit dem Drucker", ",\"embedding\":[0.1,-2.5]");
  const std::string b = d(older, "o", 10, 20, "open the SETTINGS");
  const std::string c = d(newer, "n", 50, 70, "printer settings");
  const std::string e = d(newer, "n", 5, 6, "İstanbul");
  // Hits are ordered by start, here 5, 10, 50, 50, and of the two at 50 the newer recording comes
  // first. The damaged index is skipped without failing the search.
  const struct {
    const char* query;
    std::string hits;
  } cases[] = {
      {"", "[" + e + "," + b + "," + c + "," + a + "]"},
      {"Settings", "[" + b + "," + c + "]"},
      {"ärger", "[" + a + "]"},
      {"ÄRG", "[" + a + "]"},
      {"i̇stan", "[" + e + "]"},
      {"settings ", "[]"},
      {"nothing", "[]"},
  };
  // Lower-casing goes beyond ASCII: ÄRG finds ärger, and the dotted capital İ becomes an i
  // followed by a combining dot, as the query spells it. Blanks count, so "settings " finds
  // nothing.
  for (const auto& c2 : cases) {
    auto r = run("record_search", {c2.query});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(base::dump_json(*r), c2.hits) << c2.query;
  }
}

TEST_F(LibraryTest, QuotaPassLeavesRunningAndProtectedRecordings) {
  const std::string oldest = record(1, 1);
  const std::string running = record(2, 1);
  const std::string compliance = record(3, 1);
  const std::string newest = record(4, 1);
  // By start time the running recording is the oldest. It would be the first to go if running ones
  // were not left out.
  set_meta(running, 1000, false);
  set_meta(oldest, 2000, false);
  set_meta(compliance, 3000, true);
  set_meta(newest, 4000, false);
  const std::uint64_t one = fs::file_size(ts.store.folder / (oldest + ".trrec"));
  RecordingPolicy policy;
  // The running and the compliance recording stay and already exceed this between them. That is
  // why even the newest recording has to go.
  policy.quota_bytes = one;  // room for one more
  enforce_recording_quota(ts.store, policy, 5000, {running});
  for (const auto& [id, kept] : std::vector<std::pair<std::string, bool>>{
           {oldest, false}, {running, true}, {compliance, true}, {newest, false}}) {
    EXPECT_EQ(fs::exists(ts.store.folder / (id + ".trrec")), kept) << id;
  }
}

TEST(UserDirs, EntriesAndFallbacks) {
  const fs::path home = "/home/u";
  // A later entry replaces an earlier one, blanks and a carriage return around an entry are
  // ignored, and an escaped quote belongs to the path. A relative or unquoted path is no entry,
  // nor is a longer name that merely begins alike.
  const struct {
    const char* text;
    std::optional<fs::path> found;
  } cases[] = {
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", fs::path("/home/u/Filme")},
      {"# c\n  XDG_VIDEOS_DIR=\"/media/v\"  \r\n", fs::path("/media/v")},
      {"XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", fs::path("/home/u/b")},
      {"XDG_VIDEOS_DIR=\"$HOME/My\\\"Vids\"", fs::path("/home/u/My\"Vids")},
      {"XDG_VIDEOS_DIR=\"relative\"\n", std::nullopt},
      {"XDG_VIDEOS_DIRX=\"$HOME/x\"\nXDG_PICTURES_DIR=\"$HOME/P\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=$HOME/unquoted\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_dirs_entry(c.text, "XDG_VIDEOS_DIR", home), c.found) << c.text;

  tr::testsupport::TempDir dir{"tr-userdirs"};
  UserDirsEnv env{dir.path().string(), ""};
  // Without the settings file the folder is the home folder plus the plain English name. It is not
  // created here, so the answer does not depend on its existence.
  EXPECT_EQ(*resolve_user_folder(UserFolder::Pictures, env), dir.path() / "Pictures");
  EXPECT_EQ(*resolve_user_folder(UserFolder::Documents, env), dir.path() / "Documents");
  fs::create_directory(dir.path() / ".config");
  {
    // Three outcomes in one file: Pictures and Documents are renamed, while Videos points at the
    // home folder itself, which does not count as a setting and falls back to home/Videos.
    std::ofstream(dir.path() / ".config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  }
  EXPECT_EQ(*resolve_user_folder(UserFolder::Pictures, env), dir.path() / "Bilder");
  EXPECT_EQ(*resolve_user_folder(UserFolder::Videos, env), dir.path() / "Videos");
  EXPECT_EQ(*resolve_user_folder(UserFolder::Documents, env), dir.path() / "Dokumente");
  // With no home folder given there is nothing to build a fallback on, so the answer is an error
  // and not a relative path.
  EXPECT_FALSE(resolve_user_folder(UserFolder::Videos, UserDirsEnv{"", ""}).ok());
}

TEST(UtcStamp, Text) {
  // The 999 ms are cut off and not rounded up. Dots stand between hours, minutes and seconds
  // because the text becomes part of a file name.
  EXPECT_EQ(utc_stamp_text(1772600767999), "2026-03-04 05.06.07");
  EXPECT_EQ(utc_stamp_text(0), "1970-01-01 00.00.00");
}

}  // namespace
}  // namespace tr::record
