/*
 * Pins down how recordings are described, stored, exported and removed. The first tests feed
 * metadata and marker JSON through the parser and back through the writer, comparing exact text
 * and exact error messages. The rest work on a store folder, where a container named by its
 * recording id sits beside a .meta file and an .ai folder of attachments. They write containers
 * through the test helpers, sometimes alter the raw files, and then check what opening,
 * summarising, streaming, listing and deleting report. Opening, summary and streaming have to
 * agree on whether a recording is whole.
 */
#include "tr/record/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "record_test_util.hpp"
#include "tr/base/file.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::Json;
using namespace tr::record::testing;

// Fills the fields with values that differ from their defaults where that matters, so a field lost
// in a round trip breaks equality. The stopped field stays unset, which lets the caller test its
// absence first.
RecordingMeta sample_meta() {
  RecordingMeta m;
  m.id = "00112233445566778899aabbccddeeff";
  m.session_id = "s-1";
  m.device_id = "42";
  // Holds one character of each sort the writer has to treat differently: a quote, a newline, a
  // control byte, a slash and a non-ASCII letter. The slash also ends the \x01 escape, as it is no
  // hex digit.
  m.device_name = "Desk \"A\"\n\x01/é";
  m.codec = RecordingCodec::Hevc;
  m.width = 1920;
  m.height = 1080;
  m.started_at = 1700000000000;
  m.duration_ms = 1234;
  m.bytes = 999;
  m.mandatory = true;
  m.finished = false;
  // One marker has no detail and the other has an object, so both the omitted and the nested form
  // get written.
  m.markers = {{0, MarkerKind::Connect, "Desk", std::nullopt}, {5, MarkerKind::Note, "n", Json::parse(R"({"a":1})")}};
  m.ai = {"audit", "summary"};
  return m;
}

TEST(MetaJson, CompactFormAndStrictReading) {
  const RecordingMeta m = sample_meta();
  const std::string text = write_recording_meta_json(m);
  EXPECT_EQ(
      text,
      R"({"id":"00112233445566778899aabbccddeeff","sessionId":"s-1","deviceId":"42","deviceName":"Desk \"A\"\n\u0001/é",)"
      R"("codec":"hevc","width":1920,"height":1080,"startedAt":1700000000000,"durationMs":1234,"bytes":999,)"
      R"("mandatory":true,"finished":false,"markers":[{"atMs":0,"kind":"connect","label":"Desk"},)"
      R"({"atMs":5,"kind":"note","label":"n","detail":{"a":1}}],"ai":["audit","summary"]})");
  auto back = parse_recording_meta(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  // Why a recording stopped by itself comes last, and only when there is a why.
  RecordingMeta stopped = m;
  stopped.stopped = "i/o: No space left on device";
  const std::string stopped_text = write_recording_meta_json(stopped);
  EXPECT_TRUE(stopped_text.ends_with(R"("ai":["audit","summary"],"stopped":"i/o: No space left on device"})"))
      << stopped_text;
  EXPECT_EQ(*parse_recording_meta(stopped_text), stopped);

  // Left without braces and without bytes, so each case can close the object itself, add keys, or
  // show what happens when bytes is missing.
  const std::string base = R"("id":"x","sessionId":"s","deviceId":"d","deviceName":"n","codec":"h264","width":1,)"
                           R"("height":2,"startedAt":3,"durationMs":4,"mandatory":false,"finished":true)";
  struct Case {
    const char* name;
    std::string text;
    // No value means the text must parse; otherwise this is the whole expected message.
    std::optional<std::string> error;
  };
  // The array form is positional, with bytes after durationMs and before the two flags. Twelve
  // elements are enough because markers, ai and stopped may be left out; eleven lack finished, and
  // the message still names the full fifteen. A width of 65536 is one more than 16 bits can hold.
  const std::vector<Case> cases = {
      {"without markers and ai", "{" + base + R"(,"bytes":5})", std::nullopt},
      {"whitespace and unknown keys", " {" + base + R"(,"bytes":5,"extra":[1,2]} )", std::nullopt},
      {"array form of 12", R"(["x","s","d","n","h264",1,2,3,4,5,false,true])", std::nullopt},
      {"without bytes", "{" + base + "}", "json: missing field `bytes`"},
      {"array of 11", R"(["x","s","d","n","h264",1,2,3,4,5,false])",
       "json: invalid length 11, expected struct RecordingMeta with 15 elements"},
      {"a string", R"("meta")", "json: invalid type: string, expected struct RecordingMeta"},
      {"why it stopped by itself", "{" + base + R"(,"bytes":5,"stopped":"i/o: No space left on device"})",
       std::nullopt},
      {"why it stopped, not a text", "{" + base + R"(,"bytes":5,"stopped":5})",
       "json: field `stopped` must be a string"},
      {"codec outside the list",
       R"({"id":"x","sessionId":"s","deviceId":"d","deviceName":"n","codec":"av1","width":1,"height":2,"startedAt":3,"durationMs":4,"mandatory":false,"finished":true,"bytes":5})",
       "json: unknown variant `av1` for field `codec`"},
      {"width above 16 bits",
       R"({"id":"x","sessionId":"s","deviceId":"d","deviceName":"n","codec":"h264","width":65536,"height":2,"startedAt":3,"durationMs":4,"mandatory":false,"finished":true,"bytes":5})",
       "json: field `width` must fit in 16 bits"},
  };
  for (const Case& c : cases) {
    auto r = parse_recording_meta(c.text);
    // Turning the result into an optional message checks success and wording in one comparison: an
    // unexpected error shows its text, and an unexpected success shows as no value.
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error().message()), c.error) << c.name;
    if (r.ok()) {
      // None of the accepted texts mentions markers or ai, so both have to come out empty.
      EXPECT_TRUE(r->markers.empty()) << c.name;
      EXPECT_TRUE(r->ai.empty()) << c.name;
    }
  }
  // A repeated key, text after the closing brace and an object cut short. Only the error kind is
  // checked here, so the wording of these messages is not fixed by this test.
  for (const char* bad : {R"({"id":"x","id":"y"})", R"({"atMs":1} x)", "{"}) {
    auto r = parse_recording_meta(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), RecordError::Kind::Json) << bad;
  }
}

TEST(MarkerJson, Reading) {
  struct Case {
    const char* text;
    std::optional<std::string> error;
    bool has_detail;
    std::string written;
  };
  // A null detail counts as no detail, in the object and in the array form alike, and is dropped
  // when the marker is written again. An array detail is kept as it is.
  const Case cases[] = {
      {R"({"atMs":7,"kind":"clipboard","label":"Clipboard synced","detail":null})", std::nullopt, false,
       R"({"atMs":7,"kind":"clipboard","label":"Clipboard synced"})"},
      {R"({"atMs":7,"kind":"fileTransfer","label":"f","detail":[1]})", std::nullopt, true,
       R"({"atMs":7,"kind":"fileTransfer","label":"f","detail":[1]})"},
      {R"([7,"aiAction","a",null])", std::nullopt, false, R"({"atMs":7,"kind":"aiAction","label":"a"})"},
      {R"({"atMs":7,"kind":"party","label":"x"})", "json: unknown variant `party` for field `kind`", false, ""},
      {R"({"atMs":-1,"kind":"note","label":"x"})", "json: field `atMs` must be a non-negative integer", false, ""},
      {R"(7)", "json: invalid type: integer, expected struct Marker", false, ""},
      {R"({"kind":"note","label":"x"})", "json: missing field `atMs`", false, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_marker(c.text);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error().message()), c.error) << c.text;
    // A failed result holds no marker, so the last two columns mean nothing for the error cases.
    if (!r.ok()) continue;
    EXPECT_EQ(r->detail.has_value(), c.has_detail) << c.text;
    EXPECT_EQ(tr::base::dump_json(marker_to_json(*r)), c.written) << c.text;
  }
}

// GoogleTest builds a new fixture object for each test, so recordings made in one test do not
// depend on another test's store object.
class StoreTest : public ::testing::Test {
 protected:
  // A finished (or not) recording with `gops` keyframe groups of 5 frames.
  std::string record(std::uint8_t seed, int gops, bool finish = true, Json info = {}) {
    // The seed decides the id, so recordings that live side by side in one test need different
    // seeds. Without info, the container describes a device named "Desk", which later tests rely
    // on.
    return write_test_recording(ts, seed, gops, finish, std::move(info));
  }
  TestStore ts;
};

TEST_F(StoreTest, EmptyFolderAndIdRules) {
  auto list = list_recordings(ts.store);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // The fallback of 1 makes a failed call differ from the expected 0.
  EXPECT_EQ(storage_used_bytes(ts.store).value_or(1), 0u);
  // One id is too short, one is well formed but absent, one has 32 characters with an underscore
  // among them, and one tries to leave the folder. They get the same not-found message, so a
  // caller can't tell a malformed id from a missing one.
  for (std::string id : {"abc", "00112233445566778899aabbccddeeff", "0011223344556677889_aabbccddeeff", "../x"}) {
    auto r = open_recording(ts.store, id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "recording " + id + " not found");
  }
  // Capitals are valid hex digits, while the last character g in the next id is not, although its
  // length is right.
  EXPECT_TRUE(is_valid_recording_id("00112233445566778899AABBCCDDEEFF"));
  EXPECT_FALSE(is_valid_recording_id("00112233445566778899aabbccddeefg"));
}

TEST(RecordingStoreFolder, IsMadeOwnerOnlyWithItsMissingParents) {
  tr::testsupport::TempDir dir{"tr-record"};
  const auto folder = dir.path() / "data" / "recordings";
  // Under a mask of 022 a folder made with the usual 0777 would end up as 0755, so finding 0700
  // shows that the store asks for the tighter mode itself. The mask belongs to the whole process
  // and is put back before the first assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  auto store = open_recording_store(folder, test_key(7));
  ::umask(old_mask);
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The parent "data" did not exist either, so it has to get the same mode as the folder inside
  // it.
  for (const auto& p : {folder, folder.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST_F(StoreTest, OpenDurationMarkersAndExport) {
  const std::string id = record(1, 3);
  auto c = open_recording(ts.store, id);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->finished);
  EXPECT_EQ(c->trailing_bytes, 0u);
  ASSERT_EQ(c->markers.size(), 1u);
  EXPECT_EQ(c->markers[0].label, "Desk");
  ASSERT_TRUE(c->info);
  EXPECT_EQ((*c->info)["deviceName"], "Desk");
  ASSERT_EQ(c->segments.size(), 1u);
  // Each of the three keyframe groups became one fragment of a single segment.
  EXPECT_EQ(c->segments[0].fragments.size(), 3u);
  // 15 frames 40 ms apart, the last one 40 ms long.
  EXPECT_EQ(recording_duration_ms(c->segments), 600u);
  auto mp4 = recording_mp4_bytes(ts.store, id);
  ASSERT_TRUE(mp4.ok());
  // The export is the init bytes followed by the fragments in recorded order, with nothing added
  // between or after them.
  Bytes expected = c->segments[0].init;
  for (const auto& f : c->segments[0].fragments) expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_EQ(*mp4, expected);
}

TEST_F(StoreTest, ExportPicksTheLargestLastSegmentAndNeedsOne) {
  // Two init segments with five fragments each, and fragments before any init.
  RecordingId id = test_id(2);
  // The store finds a container by its file name, so the name must be the text of the same id that
  // goes into the header.
  auto path = ts.store.folder / (recording_id_text(id) + ".trrec");
  auto c = create_recording_file(path, ts.store.master_key, id, test_info());
  ASSERT_TRUE(c.ok());
  // This fragment comes before any init, so no segment can hold it: it shows up neither in the
  // export nor in the count of two segments below.
  ASSERT_TRUE(append_record(*c, RecordKind::Fragment, tr::base::as_bytes("orphan")).ok());
  for (const char* init : {"init-1", "init-2"}) {
    ASSERT_TRUE(append_record(*c, RecordKind::Init, tr::base::as_bytes(init)).ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(append_record(*c, RecordKind::Fragment, tr::base::as_bytes("f")).ok());
  }
  auto mp4 = recording_mp4_bytes(ts.store, recording_id_text(id));
  ASSERT_TRUE(mp4.ok());
  // Both segments have the same size, and the later one wins the tie.
  EXPECT_EQ(std::string(mp4->begin(), mp4->end()), "init-2fffff");
  auto content = open_recording(ts.store, recording_id_text(id));
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->segments.size(), 2u);

  // Streamed: its size first, then the same bytes record by record; a
  // player that goes away stops it.
  std::vector<std::string> heard;
  // Each call clears the log, and the size line counts as its first entry. With a limit of 3 the
  // log takes "size 11", "init-2" and one "f"; the third entry makes piece return false, which
  // ends the stream.
  const auto stream = [&](std::size_t stop_after) {
    heard.clear();
    Mp4Stream out;
    out.begin = [&](std::uint64_t total) {
      heard.push_back("size " + std::to_string(total));
      return true;
    };
    out.piece = [&](tr::base::ByteView piece) {
      heard.emplace_back(piece.begin(), piece.end());
      return heard.size() < stop_after;
    };
    return stream_recording_mp4(ts.store, recording_id_text(id), out);
  };
  auto streamed = stream(SIZE_MAX);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  // Six bytes of "init-2" and five fragments of one byte each. The same total was announced
  // through begin before the first piece.
  EXPECT_EQ(streamed->bytes, 11u);
  EXPECT_FALSE(streamed->complete()) << "no End record was written";
  EXPECT_EQ(heard, (std::vector<std::string>{"size 11", "init-2", "f", "f", "f", "f", "f"}));
  auto stopped = stream(3);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "i/o: the player went away");
  EXPECT_EQ(heard.size(), 3u);

  // A container that holds only a marker is a readable file, but it has no init to start an export
  // from.
  RecordingId bare = test_id(3);
  auto bare_path = ts.store.folder / (recording_id_text(bare) + ".trrec");
  auto b = create_recording_file(bare_path, ts.store.master_key, bare, test_info());
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(write_marker_record(*b, {0, MarkerKind::Mandatory, "Recording required by the host", std::nullopt}).ok());
  auto none = recording_mp4_bytes(ts.store, recording_id_text(bare));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no keyframe with parameter sets seen yet");
  // No callbacks are set, as the error has to come before there is a size or a piece to hand over.
  auto none_streamed = stream_recording_mp4(ts.store, recording_id_text(bare), {});
  ASSERT_FALSE(none_streamed.ok());
  EXPECT_EQ(none_streamed.error().message(), "no keyframe with parameter sets seen yet");
}

// The ways a recording comes apart after it was closed: each still opens and
// plays up to where it breaks, and each says that it is not whole.
TEST_F(StoreTest, ACutRecordingSaysItIsNotWhole) {
  // finished says whether the End record is reached, and trailing whether bytes remain that were
  // not read as part of the recording. The two vary separately: losing just the End record leaves
  // nothing trailing, and bytes added after it leave the recording finished.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    bool finished;
    bool trailing;
  };
  const Case cases[] = {
      {"whole", [](std::string&) {}, true, false},
      {"cut in the middle of a record",
       [](std::string& f) {
         // Keeps nine bytes of the record at the fifth offset. The records before it stay
         // readable, and the stump counts as trailing.
         const auto at = record_offsets(f);
         f.resize(at[4] + 9);
       },
       false, true},
      {"a length of 0xFFFFFFFF",
       [](std::string& f) {
         // Overwrites the length at the start of that record with one far beyond the end of the
         // file. Reading can't step over it, so what follows, the End record included, becomes
         // trailing and the recording reads as unfinished.
         auto* at = reinterpret_cast<std::uint8_t*>(f.data()) + record_offsets(f)[4];
         tr::base::store_le<std::uint32_t>(at, 0xFFFFFFFF);
       },
       false, true},
      {"its End record gone", [](std::string& f) { f.resize(record_offsets(f).back()); }, false, false},
      {"bytes after its End record", [](std::string& f) { f.append(1000, '\x7f'); }, true, true},
  };
  std::uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new seed for each case gives it an undamaged recording of its own.
    const std::string id = record(seed++, 3);
    const auto path = ts.store.folder / (id + ".trrec");
    auto file = tr::base::read_file(path);
    ASSERT_TRUE(file.ok());
    c.change(*file);
    ASSERT_TRUE(tr::base::write_file_atomic(path, *file).ok());

    auto content = open_recording(ts.store, id);
    ASSERT_TRUE(content.ok()) << content.error().message();
    EXPECT_EQ(content->finished, c.finished);
    EXPECT_EQ(content->trailing_bytes > 0, c.trailing);
    // Neither sign is enough alone: an End record with bytes after it is not whole, and neither is
    // a clean end without an End record.
    const bool whole = c.finished && !c.trailing;
    EXPECT_EQ(content->complete(), whole);
    auto summary = read_recording_summary(ts.store, id);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->complete(), whole);
    // The summary must give the same duration and markers as opening the full content, also when
    // the container is damaged.
    EXPECT_EQ(summary->duration_ms, recording_duration_ms(content->segments));
    EXPECT_EQ(summary->markers, content->markers);

    std::uint64_t received = 0;
    // Only piece is set, so streaming must also work for a caller that does not ask for the size
    // up front.
    Mp4Stream out;
    out.piece = [&](tr::base::ByteView piece) {
      received += piece.size();
      return true;
    };
    auto streamed = stream_recording_mp4(ts.store, id, out);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    EXPECT_EQ(streamed->complete(), whole);
    EXPECT_EQ(streamed->finished, c.finished);
    EXPECT_EQ(streamed->trailing_bytes, content->trailing_bytes);
    EXPECT_EQ(received, streamed->bytes);
    EXPECT_GT(received, 0u) << "what was recorded before the break still plays";
  }
}

// Each record is bound to the id in its container's header; a container put
// in another recording's place is refused like a damaged one, by every reader.
TEST_F(StoreTest, AContainerUnderAnotherRecordingsNameIsRefused) {
  const std::string alpha = record(60, 4), beta = record(61, 2);
  // Alpha opens before the swap, so the refusals below come from the exchanged bytes and not from
  // a bad recording.
  ASSERT_TRUE(open_recording(ts.store, alpha).ok());
  auto beta_bytes = tr::base::read_file(ts.store.folder / (beta + ".trrec"));
  ASSERT_TRUE(beta_bytes.ok());
  ASSERT_TRUE(tr::base::write_file_atomic(ts.store.folder / (alpha + ".trrec"), *beta_bytes).ok());

  const std::string refused = "wrong key or tampered header";
  auto content = open_recording(ts.store, alpha);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().message(), refused);
  auto summary = read_recording_summary(ts.store, alpha);
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().message(), refused);
  Mp4Stream out;
  out.piece = [](tr::base::ByteView) { return true; };
  auto streamed = stream_recording_mp4(ts.store, alpha, out);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().message(), refused);
  // The same bytes still open under their own name.
  EXPECT_TRUE(open_recording(ts.store, beta).ok());
}

TEST_F(StoreTest, ListingRebuildsLostMetadata) {
  const std::string a = record(1, 2);
  const std::string b = record(2, 1, false);
  // The info here is an array instead of an object, so no field can be looked up in it when the
  // metadata is rebuilt.
  const std::string c = record(3, 1, true, Json::array({1, 2}));
  // Metadata: a written as stored, b damaged, c copied from a (other associated data).
  RecordingMeta stored = sample_meta();
  stored.id = a;
  // The smallest start time in the list, which puts this recording last.
  stored.started_at = 1;
  ASSERT_TRUE(write_recording_meta(ts.store, stored).ok());
  { std::ofstream(ts.store.folder / (b + ".meta")) << "garbage"; }
  // Metadata is tied to its recording, so a's file under c's name does not read as c's and has to
  // be rebuilt from the container.
  std::filesystem::copy_file(ts.store.folder / (a + ".meta"), ts.store.folder / (c + ".meta"));
  // Not recordings: a bad id (still counted as storage), capitals, a meta without container.
  { std::ofstream(ts.store.folder / "x.trrec") << "12345"; }
  { std::ofstream(ts.store.folder / (a + ".TRREC")) << "12345"; }
  { std::ofstream(ts.store.folder / "ffffffffffffffffffffffffffffffff.meta") << "x"; }
  // An upper-case container name is listed under its own text.
  const std::string d = record(4, 1);
  std::string upper = d;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::filesystem::rename(ts.store.folder / (d + ".trrec"), ts.store.folder / (upper + ".trrec"));
  // The attachment folder uses the upper-case text too. Its .tmp file must not turn up as a kind
  // in the ai list.
  std::filesystem::create_directories(ts.store.folder / (upper + ".ai"));
  { std::ofstream(ts.store.folder / (upper + ".ai") / "summary.sealed") << "x"; }
  { std::ofstream(ts.store.folder / (upper + ".ai") / "summary.1234.tmp") << "x"; }

  auto list = list_recordings(ts.store);
  ASSERT_TRUE(list.ok());
  // The four are a, b, c and the renamed d; the stray files add nothing.
  ASSERT_EQ(list->size(), 4u);
  std::map<std::string, RecordingMeta> by_id;
  for (const auto& m : *list) by_id[m.id] = m;
  // Metadata that reads well is returned unchanged, even where it disagrees with the container: it
  // says unfinished, though this recording was closed.
  EXPECT_EQ(by_id.at(a), stored);
  EXPECT_EQ(list->back().id, a) << "oldest last";

  const RecordingMeta& rb = by_id.at(b);
  EXPECT_FALSE(rb.finished);
  EXPECT_EQ(rb.device_name, "Desk");
  EXPECT_EQ(rb.width, 1280);
  // One group of 5 frames at 40 ms each gives 200 ms.
  EXPECT_EQ(rb.duration_ms, 200u);
  EXPECT_EQ(rb.markers.size(), 1u);
  EXPECT_EQ(rb.bytes, std::filesystem::file_size(ts.store.folder / (b + ".trrec")));
  EXPECT_GT(rb.started_at, 1'600'000'000'000u);

  const RecordingMeta& rc = by_id.at(c);
  // The End record alone decides this, so it survives an unusable info. The fields that info would
  // have supplied fall back to an empty name, H264, zero width and not mandatory.
  EXPECT_TRUE(rc.finished);
  EXPECT_EQ(rc.device_name, "");
  EXPECT_EQ(rc.codec, RecordingCodec::H264);
  EXPECT_EQ(rc.width, 0);
  EXPECT_FALSE(rc.mandatory);

  ASSERT_TRUE(by_id.count(upper));
  EXPECT_EQ(by_id.at(upper).ai, std::vector<std::string>{"summary"});
  // Rebuilt metadata was written back and now reads as is.
  auto reread = read_recording_meta(ts.store, b);
  ASSERT_TRUE(reread.ok()) << reread.error().message();
  // Listing therefore has a side effect: it stores what it rebuilt, and a later read gets the same
  // values without going through the container.
  EXPECT_EQ(*reread, rb);

  // Storage counts files ending in .trrec, even under an invalid id, which is why these five bytes
  // belong to the sum. The .TRREC file, the metadata and the attachments are not part of it.
  std::uint64_t total = 5;  // x.trrec
  for (const auto& m : *list) total += std::filesystem::file_size(ts.store.folder / (m.id + ".trrec"));
  EXPECT_EQ(storage_used_bytes(ts.store).value_or(0), total);
}

TEST_F(StoreTest, DeleteRemovesContainerMetaAndAttachments) {
  const std::string a = record(1, 1);
  ASSERT_TRUE(list_recordings(ts.store).ok());  // writes the meta
  std::filesystem::create_directories(ts.store.folder / (a + ".ai"));
  { std::ofstream(ts.store.folder / (a + ".ai") / "audit.sealed") << "x"; }
  ASSERT_TRUE(delete_recording(ts.store, a).ok());
  EXPECT_FALSE(std::filesystem::exists(ts.store.folder / (a + ".trrec")));
  EXPECT_FALSE(std::filesystem::exists(ts.store.folder / (a + ".meta")));
  EXPECT_FALSE(std::filesystem::exists(ts.store.folder / (a + ".ai")));

  // No listing has run since this recording was made, so no metadata was rebuilt for it, and
  // deletion must accept that these parts are absent.
  const std::string b = record(2, 1);
  ASSERT_TRUE(delete_recording(ts.store, b).ok()) << "without meta or attachments";
  auto again = delete_recording(ts.store, b);
  ASSERT_FALSE(again.ok());
  // A second delete is an error rather than a quiet success, and a malformed id gets the same kind
  // of message.
  EXPECT_EQ(again.error(), RecordError::not_found(b));
  EXPECT_EQ(delete_recording(ts.store, "nothex").error().message(), "recording nothex not found");
}

TEST_F(StoreTest, AttachmentKinds) {
  const std::string a = record(1, 1);
  struct Case {
    std::string kind;
    bool ok;
  };
  // A kind is 1 to 32 characters; letters, digits, hyphen and underscore are accepted here. 32
  // passes and 33 does not. A slash or a dot is refused, so a kind can't name another folder or
  // change the file's ending.
  const Case cases[] = {{"audit", true},
                        {"search-Index_2", true},
                        {std::string(32, 'k'), true},
                        {std::string(33, 'k'), false},
                        {"", false},
                        {"a/b", false},
                        {"é", false},
                        {"a.b", false}};
  for (const Case& c : cases) {
    auto p = attachment_path(ts.store, a, c.kind);
    EXPECT_EQ(p.ok(), c.ok) << c.kind;
    if (p.ok()) {
      EXPECT_EQ(*p, ts.store.folder / (a + ".ai") / (c.kind + ".sealed"));
    } else {
      EXPECT_EQ(p.error().message(), "invalid attachment kind " + c.kind);
    }
  }
  std::filesystem::create_directories(ts.store.folder / (a + ".ai"));
  // Written out of order and mixed with names that do not end in ".sealed", to show both sorting
  // and filtering.
  for (const char* name : {"summary.sealed", ".sealed", "audit.sealed", "x.tmp", "sealed"})
    std::ofstream(ts.store.folder / (a + ".ai") / name) << "x";
  // The kind is the name without its ending, so a file called just ".sealed" gives an empty kind,
  // sorted first. "sealed" has no dot and is skipped like "x.tmp".
  EXPECT_EQ(list_attachments(ts.store.folder, a), (std::vector<std::string>{"", "audit", "summary"}));
  // A recording without an attachment folder gives an empty list, not an error.
  EXPECT_TRUE(list_attachments(ts.store.folder, "missing").empty());
}

}  // namespace
}  // namespace tr::record
