// Opening a large recording holds one record at a time: the resident memory
// of the process that streams it grows by a small amount, however large the
// file, and a length field that announces more than a record may hold is
// never allocated. Each opening is measured in a child run of this program
// (this test, run again with the recording named in its environment), whose
// address sanitizer keeps no quarantine of freed memory: with one, every
// record let go would stay resident and be counted.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "record_test_util.hpp"
#include "tr/base/file.hpp"
#include "tr/record/library.hpp"
#include "tr/testsupport/child_process.hpp"

namespace tr::record {
namespace {

using namespace tr::record::testing;

constexpr const char* kFolderVar = "TR_OPEN_MEMORY_FOLDER";
constexpr const char* kIdVar = "TR_OPEN_MEMORY_ID";
constexpr const char* kWarmIdVar = "TR_OPEN_MEMORY_WARM_ID";
// Set: the child answers record_open without a channel, as the command
// layer does (the MP4 as a JSON list of numbers, written out as text).
constexpr const char* kWholeVar = "TR_OPEN_MEMORY_WHOLE";

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The child: streams the recording named in its environment to nowhere and
// prints how far its resident memory rose meanwhile, and how it ended.
void stream_and_measure(const char* folder, const char* id, const char* warm) {
  const RecordingStore store{folder, test_key(7)};
  Mp4Stream out;
  out.begin = [](std::uint64_t) { return true; };
  out.piece = [](tr::base::ByteView) { return true; };
  // Whatever opening a recording sets up once is set up before measuring.
  ASSERT_TRUE(stream_recording_mp4(store, warm, out).ok());

  const std::uint64_t before = status_kib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM counts from here
  std::string outcome;
  if (std::getenv(kWholeVar) != nullptr) {
    LibraryEnv env;
    env.store = std::make_shared<const RecordingStore>(store);
    auto answer = run_library_command(env, "record_open", {tr::base::Json(id)});
    outcome = answer ? "answered " + std::to_string(tr::base::dump_json(*answer).size()) + " bytes" : answer.error();
  } else {
    auto streamed = stream_recording_mp4(store, id, out);
    outcome = streamed ? (streamed->complete() ? "complete" : "incomplete") : streamed.error().message();
  }
  const std::uint64_t peak = std::max(status_kib("VmHWM"), status_kib("VmRSS"));
  std::printf("growth_kib %llu\n", static_cast<unsigned long long>(peak - std::min(peak, before)));
  std::printf("outcome %s\n", outcome.c_str());
  std::fflush(stdout);
}

struct Measured {
  std::uint64_t growth_kib = 0;
  std::string outcome;
};

Measured measure_in_child(const RecordingStore& store, const std::string& id, const std::string& warm,
                          bool whole = false) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("quarantine_size_mb=0:detect_leaks=0");
  std::vector<std::string> env = {"ASAN_OPTIONS=" + asan, std::string(kFolderVar) + "=" + store.folder.string(),
                                  std::string(kIdVar) + "=" + id, std::string(kWarmIdVar) + "=" + warm};
  if (whole) env.push_back(std::string(kWholeVar) + "=1");
  tr::testsupport::ChildProcess child(
      {"/proc/self/exe", "--gtest_filter=OpeningALargeRecording.GrowsResidentMemoryByABoundedAmount"}, env);
  Measured m;
  auto growth = child.line_starting("growth_kib ", std::chrono::seconds(120));
  EXPECT_TRUE(growth) << child.transcript();
  if (growth) m.growth_kib = std::stoull(*growth);
  m.outcome = child.line_starting("outcome ").value_or("<none>");
  return m;
}

// Adds `length` bytes after the recording's end: `head` first, then zeros
// the file system keeps as a hole.
void append(const RecordingStore& store, const std::string& id, const tr::base::Bytes& head, std::uint64_t length) {
  const auto path = store.folder / (id + ".trrec");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const off_t end = ::lseek(fd, 0, SEEK_END);
  ASSERT_EQ(::ftruncate(fd, end + static_cast<off_t>(length - head.size())), 0);
  ::close(fd);
}

TEST(OpeningALargeRecording, GrowsResidentMemoryByABoundedAmount) {
  if (const char* id = std::getenv(kIdVar)) {
    stream_and_measure(std::getenv(kFolderVar), id, std::getenv(kWarmIdVar));
    return;
  }
  TestStore ts;
  const std::string warm = write_test_recording(ts, 1, 2);
  constexpr std::uint64_t kMiB = 1u << 20;
  // 128 MiB of video in 1 MiB fragments.
  const RecordingId big = test_id(2);
  {
    auto w = create_recording_file(ts.store.folder / (recording_id_text(big) + ".trrec"), ts.store.master_key, big,
                                   test_info());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(append_record(*w, RecordKind::Init, tr::base::as_bytes("init")).ok());
    const tr::base::Bytes fragment(kMiB, 0x5a);
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(append_record(*w, RecordKind::Fragment, fragment).ok());
    ASSERT_TRUE(append_record(*w, RecordKind::End, {}).ok());
  }
  // 1 GiB after a whole recording, its first length field past the bound.
  const std::string junk = write_test_recording(ts, 3, 2);
  append(ts.store, junk, {0x7f, 0x7f, 0x7f, 0x7f, 2}, 1024 * kMiB);
  // 1 GiB after a whole recording, announcing a record of the largest length.
  const std::string largest = write_test_recording(ts, 4, 2);
  tr::base::Bytes head(5);
  tr::base::store_le<std::uint32_t>(head.data(), kMaxRecordBody);
  head[4] = 2;
  append(ts.store, largest, head, 1024 * kMiB);

  struct Case {
    const char* name;
    std::string id;
    std::string outcome;
    std::uint64_t at_most_kib;
  };
  const Case cases[] = {
      {"128 MiB of video", recording_id_text(big), "complete", 16 * 1024},
      {"1 GiB after its end", junk, "incomplete", 16 * 1024},
      // The record is read, in one buffer, and found not to be one: the
      // bound on one record, never the 1 GiB behind it.
      {"1 GiB after its end as the largest record", largest, "record 6 failed authentication (tampered or wrong key)",
       kMaxRecordBody / 1024 + 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = measure_in_child(ts.store, c.id, warm);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_LT(m.growth_kib, c.at_most_kib);
    std::printf("%s: resident memory +%llu KiB\n", c.name, static_cast<unsigned long long>(m.growth_kib));
  }

  // Without a channel the MP4 is answered whole, as a JSON list of numbers:
  // only a small one is, and a larger one is refused before anything is
  // gathered (a 17 MB recording once answered 64 MB of text and took 673 MB).
  const RecordingId small = test_id(5);
  {
    auto w = create_recording_file(ts.store.folder / (recording_id_text(small) + ".trrec"), ts.store.master_key, small,
                                   test_info());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(append_record(*w, RecordKind::Init, tr::base::as_bytes("init")).ok());
    const tr::base::Bytes fragment(kMaxWholeOpenBytes - 64 * 1024, 0x5a);
    ASSERT_TRUE(append_record(*w, RecordKind::Fragment, fragment).ok());
    ASSERT_TRUE(append_record(*w, RecordKind::End, {}).ok());
  }
  const RecordingId medium = test_id(6);
  {
    auto w = create_recording_file(ts.store.folder / (recording_id_text(medium) + ".trrec"), ts.store.master_key,
                                   medium, test_info());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(append_record(*w, RecordKind::Init, tr::base::as_bytes("init")).ok());
    const tr::base::Bytes fragment(kMiB, 0x5a);
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(append_record(*w, RecordKind::Fragment, fragment).ok());
    ASSERT_TRUE(append_record(*w, RecordKind::End, {}).ok());
  }
  const Case whole_cases[] = {
      {"just under the bound, whole", recording_id_text(small), "answered", 48 * 1024},
      {"17 MiB, whole", recording_id_text(medium), std::string(kTooLargeToOpenWhole), 16 * 1024},
      {"128 MiB, whole", recording_id_text(big), std::string(kTooLargeToOpenWhole), 16 * 1024},
  };
  for (const auto& c : whole_cases) {
    SCOPED_TRACE(c.name);
    const Measured m = measure_in_child(ts.store, c.id, warm, true);
    EXPECT_EQ(m.outcome.substr(0, c.outcome.size()), c.outcome) << m.outcome;
    EXPECT_LT(m.growth_kib, c.at_most_kib);
    std::printf("%s: %s, resident memory +%llu KiB\n", c.name, m.outcome.c_str(),
                static_cast<unsigned long long>(m.growth_kib));
  }
}

}  // namespace
}  // namespace tr::record
