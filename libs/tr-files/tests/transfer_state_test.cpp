/*
 * Checks the bookkeeping behind a file transfer without a server or any threads: how a job record
 * becomes JSON, how sizes and lane counts are bounded, and how the shared job state hands out
 * chunks. In the state tests a chunk is claimed, then finished, given up or reset, and each step
 * changes the counters that the next snapshot or progress report shows. Time comes from a manual
 * clock that moves only when a test advances it, so speeds and estimates can be compared with
 * exact figures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tr/files/transfer_state.hpp"

namespace tr::files {
namespace {

// The whole text is compared, so renaming, moving or adding a key fails here. JSON has no infinity
// or NaN, hence null for both speeds.
TEST(TransferRecords, JobJsonKeysInOrderAndNonFiniteAsNull) {
  TransferJob j;
  j.id = "job-3";
  j.direction = TransferDirection::Download;
  j.name = "a.txt";
  j.bps = std::numeric_limits<double>::infinity();
  j.avg_bps = std::nan("");
  j.eta_secs = 2.5;
  j.status = JobStatus::Failed;
  j.error = "boom";
  std::string text = tr::base::dump_json(write_transfer_job(j));
  EXPECT_EQ(text,
            R"({"id":"job-3","direction":"download","name":"a.txt","local":"","root":"","path":"","totalBytes":0,)"
            R"("doneBytes":0,"totalChunks":0,"doneChunks":0,"lanes":0,"bps":null,"avgBps":null,"etaSecs":2.5,)"
            R"("status":"failed","error":"boom","retries":0,"reconnects":0,"skippedBytes":0,"wireBytes":0,)"
            R"("cdcReusedBytes":0,"rootHash":null,"elapsedSecs":0.0})");
  EXPECT_EQ(tr::base::dump_json(write_job_list({})), "[]");
  EXPECT_EQ(write_job_list({j, j}).size(), 2u);
}

// The comparison rests on the declaration order of the enum, so a new status has to be placed with
// that in mind.
TEST(TransferRecords, StatusOrderAndNames) {
  // A status later than running is a final (or paused) one.
  for (auto s : {JobStatus::Paused, JobStatus::Done, JobStatus::Failed, JobStatus::Cancelled, JobStatus::Skipped})
    EXPECT_GT(s, JobStatus::Running) << job_status_name(s);
  EXPECT_EQ(job_status_name(JobStatus::Skipped), "skipped");
  EXPECT_EQ(parse_direction("download"), TransferDirection::Download);
  EXPECT_FALSE(parse_direction("Upload").has_value());
}

TEST(TransferState, LaneCountsAndChunkBounds) {
  struct Case {
    std::uint64_t lanes;
    std::uint32_t chunks;
    std::uint64_t want;
  };
  // The wanted lanes are capped at 32 and at the chunk count, yet never drop below one, even for
  // an empty file with no chunks.
  for (auto c : {Case{8, 3, 3}, Case{0, 10, 1}, Case{64, 100, 32}, Case{4, 0, 1}, Case{2, 100, 2}})
    EXPECT_EQ(lane_count(c.lanes, c.chunks), c.want) << c.lanes << " lanes, " << c.chunks << " chunks";
  struct Bound {
    std::uint32_t in, want;
  };
  // Sizes are held between 64 KiB and 64 MiB: 1000 is raised to 65536 and 100 MiB is lowered to 64
  // MiB.
  for (auto b : {Bound{1000, 65536}, Bound{65536, 65536}, Bound{100u << 20, 64u << 20}, Bound{1u << 20, 1u << 20}})
    EXPECT_EQ(bound_chunk_size(b.in), b.want) << b.in;
  EXPECT_EQ(chunk_count_of(0, 65536), 0u);
  EXPECT_EQ(chunk_count_of(65536, 65536), 1u);
  EXPECT_EQ(chunk_count_of(65537, 65536), 2u);
}

TEST(TransferState, NewRecordNamesTheLocalFile) {
  // The trailing slash must not leave the name empty. 200,000 bytes fill three chunks of 65536 and
  // leave 3,392 for a fourth.
  auto j = new_job_record("job-1", TransferDirection::Upload, "/home/u/report.pdf/", "r1", "x/report.pdf", 200'000,
                          65536, 4);
  EXPECT_EQ(j.name, "report.pdf");
  EXPECT_EQ(j.total_chunks, 4u);
  EXPECT_EQ(j.status, JobStatus::Running);
  EXPECT_FALSE(j.eta_secs || j.error || j.root_hash);
}

// Keeps a copy of every reported record. The callback holds a pointer to this object, so it must
// outlive the state that reports to it.
struct Reports {
  std::vector<TransferJob> seen;
  ProgressCallback cb() {
    return [this](const TransferJob& j) { seen.push_back(j); };
  }
};

TEST(TransferState, ClaimsInOrderAndStopHandingOutAfterAnError) {
  tr::base::ManualClock clock;
  TransferJobState st(new_job_record("j", TransferDirection::Upload, "f", "r", "p", 4 * 65536, 65536, 4), 4 * 65536,
                      65536, nullptr, clock);
  EXPECT_EQ(st.claim(), 0u);
  EXPECT_EQ(st.claim(), 1u);
  st.give_up(0);
  EXPECT_EQ(st.claim(), 0u) << "a chunk given up is handed out again, lowest first";
  EXPECT_EQ(st.claim(), 2u);
  st.record_error("first");
  st.record_error("second");
  // A pending error stops claims although chunk 3 is still free; taking the error, which is the
  // first one recorded, lets them resume.
  EXPECT_FALSE(st.claim().has_value());
  EXPECT_EQ(st.take_error(), "first");
  EXPECT_EQ(st.claim(), 3u);
  EXPECT_FALSE(st.claim().has_value());
}

TEST(TransferState, FinishCountsBytesRatesAndThrottlesReports) {
  tr::base::ManualClock clock;
  Reports r;
  const std::uint64_t size = 100 * 65536 + 10;  // 101 chunks, the last one 10 bytes
  TransferJobState st(new_job_record("j", TransferDirection::Download, "f", "r", "p", size, 65536, 4), size, 65536,
                      r.cb(), clock);
  ASSERT_EQ(st.total_chunks(), 101u);
  EXPECT_EQ(st.chunk_len(100), 10u);
  // A skipped chunk counts as done but adds nothing to the wire bytes, so it can't inflate the
  // speed.
  st.finish_chunk(0, "h0", /*skipped=*/true);
  ASSERT_EQ(r.seen.size(), 1u) << "the first finished chunk reports";
  EXPECT_EQ(r.seen[0].skipped_bytes, 65536u);
  EXPECT_EQ(r.seen[0].wire_bytes, 0u);
  EXPECT_FALSE(r.seen[0].eta_secs) << "nothing moved yet, so no estimate";
  EXPECT_EQ(r.seen[0].avg_bps, 0);

  // Within 100 ms only every second chunk (101 / 50 = 2) reports.
  st.finish_chunk(1, "h1", false);
  EXPECT_EQ(r.seen.size(), 2u);
  st.finish_chunk(2, "h2", false);
  EXPECT_EQ(r.seen.size(), 2u);
  clock.advance_us(100'000);
  st.finish_chunk(3, "h3", false);
  EXPECT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen.back().bps, 0) << "the speed window is not half a second old yet";
  clock.advance_us(400'000);
  // This is the fifth finish, an odd count, so it reports because of the time passed and not the
  // every-second-chunk rule.
  st.finish_chunk(4, "h4", false);
  ASSERT_EQ(r.seen.size(), 4u);
  // Four chunks moved in half a second: 262,144 / 0.5 = 524,288 bytes per second. The skipped
  // chunk is left out here but does shorten the remainder, giving about 11.9 seconds to go.
  EXPECT_DOUBLE_EQ(r.seen.back().bps, 4 * 65536 / 0.5);
  EXPECT_DOUBLE_EQ(r.seen.back().avg_bps, 4 * 65536 / 0.5);
  ASSERT_TRUE(r.seen.back().eta_secs);
  EXPECT_DOUBLE_EQ(*r.seen.back().eta_secs, static_cast<double>(size - 5 * 65536) / (4 * 65536 / 0.5));
  EXPECT_EQ(st.hashes()[4], "h4");
  EXPECT_EQ(st.hashes()[5], "");

  // The clock has not moved since the last report, so a status change is reported without waiting
  // for the throttle.
  st.set_status(JobStatus::Paused);
  EXPECT_EQ(r.seen.back().status, JobStatus::Paused);
  EXPECT_EQ(r.seen.back().bps, 0);
  EXPECT_FALSE(r.seen.back().eta_secs) << "a job that is not running has no estimate";
}

TEST(TransferState, ResetChunkUndoesItsCountAndNeverGoesBelowZero) {
  tr::base::ManualClock clock;
  TransferJobState st(new_job_record("j", TransferDirection::Upload, "f", "r", "p", 65536 + 5, 65536, 1), 65536 + 5,
                      65536, nullptr, clock);
  // Both chunks are claimed up front, so the last claim can only return one that was put back.
  ASSERT_EQ(st.claim(), 0u);
  ASSERT_EQ(st.claim(), 1u);
  st.finish_chunk(1, "h1", false);
  st.reset_chunk(1);
  // Nothing is left to subtract the second time; the unsigned counters must stay at zero and not
  // wrap, while the retry is still counted.
  st.reset_chunk(1);
  auto j = st.snapshot();
  EXPECT_EQ(j.done_chunks, 0u);
  EXPECT_EQ(j.done_bytes, 0u);
  EXPECT_EQ(j.retries, 2u);
  EXPECT_TRUE(st.was_reset(1));
  EXPECT_FALSE(st.was_reset(0));
  EXPECT_EQ(st.hashes()[1], "");
  EXPECT_EQ(st.claim(), 1u) << "a reset chunk is handed out again";
}

}  // namespace
}  // namespace tr::files
