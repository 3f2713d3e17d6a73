/*
 * Exercises the loopback media path in pieces and then whole. The view-side tests feed hand-built
 * packets, plain or sealed, to a LoopbackReceiver, then read what reached a RecordingSink and what
 * the shared state counted. The host-side tests run loopback_host_loop to its end on the test's
 * own thread, with a scripted source and a recording encoder, and afterwards read the datagrams
 * from a local socket through a fresh receiver. That loop returns when the script sets the shared
 * stop flag or a fatal error ends the session. The last tests start the real threads, so they wait
 * on conditions and stop the session before examining its results.
 */
#include "tr/media/loopback_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "encode_fakes_util.hpp"
#include "tr/base/random.hpp"
#include "tr/capture/synthetic_source.hpp"
#include "tr/session/recording_events.hpp"

namespace tr::media {
namespace {

using session::RecordingEvents;

using test::EncoderLog;
using test::NextResult;
using test::RecordingEncoder;
using test::ScriptedSource;

// Generous bound for waits on real threads; nothing waits this long when all is well.
constexpr auto kPatience = std::chrono::seconds(30);

// Keeps a copy of each frame handed over, so a test can compare after the fact. The mutex matters
// in the threaded session test, where take() runs while the test waits; the single-threaded tests
// read `seen` directly, because on_datagram delivers before it returns.
class RecordingSink final : public VideoSink {
 public:
  struct Seen {
    base::Bytes bytes;
    std::uint64_t frame_time_us;
    std::uint64_t arrival_time_us;
    std::uint32_t frame_number;
    std::uint32_t display_tag;
    bool keyframe;
  };
  void take(const ReceivedFrame& f) override {
    std::lock_guard lock(mutex);
    // The bytes are copied out of the frame, so a record stays valid whatever becomes of the
    // receiver's buffer afterwards.
    seen.push_back({base::Bytes(f.bytes.begin(), f.bytes.end()), f.frame_time_us, f.arrival_time_us, f.frame_number,
                    f.display_tag, f.keyframe});
    changed.notify_all();
  }
  std::vector<std::uint32_t> numbers() {
    std::lock_guard lock(mutex);
    std::vector<std::uint32_t> out;
    for (const auto& s : seen) out.push_back(s.frame_number);
    return out;
  }
  // Waits for a total since the sink was made, not for n further frames: frames that came before
  // the call count too. The result is false if fewer than n arrived within kPatience.
  bool wait_for_frames(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return seen.size() >= n; });
  }
  // The receiver passes this value on to the shared frame_interval_us when it delivers; 0 means no
  // limit on how close pictures may follow each other.
  std::uint64_t frame_interval_us() override { return interval_us; }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  std::uint64_t interval_us = 0;
};

// The packets of frame `id` of `size` bytes, cut at the loopback piece size.
std::vector<proto::Packet> frame_packets(std::uint32_t id, std::size_t size, bool keyframe, std::uint32_t& seq) {
  proto::FrameMeta meta;
  meta.frame_id = id;
  // Times follow from the id so that tests can work out latency by hand: frame 4 is captured at
  // 4000 us, and an arrival at 9000 us makes 5000 us.
  meta.capture_us = 1000 * id;
  meta.encode_done_us = 1000 * id + 500;
  meta.flags = keyframe ? proto::kFrameFlagKeyframe : 0;
  base::Bytes bytes(size);
  // The content depends on the id as well as the position, so a fragment placed wrongly or taken
  // from another frame shows up. The sum wraps at 256: in frame 4, byte 0 is 4 and byte 252 is 0.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + id);
  auto packets = proto::fragment_frame(meta, bytes, kLoopbackPieceSize, seq);
  EXPECT_TRUE(packets.ok());
  // On failure the expectation has already marked the test as failed; the empty list merely lets
  // the caller carry on without dereferencing an error.
  return packets.ok() ? *packets : std::vector<proto::Packet>{};
}

// ---------------------------------------------------------------------------
// View side: reassembly, gaps and delivery

enum class Lane { Plain, Sealed };

// One datagram stream and the totals expected from it. `packets` and `lost` are what
// take_delivery() reports at the end, and `stream` is a function so that each run builds its
// packets anew.
struct ReceiverCase {
  const char* name;
  // Builds the datagram stream as packets; `junk` entries stand for
  // datagrams that are no packet at all.
  std::function<std::vector<std::optional<proto::Packet>>()> stream;
  std::vector<std::uint32_t> delivered;
  std::uint64_t lost;
  std::uint64_t packets;
};

std::vector<std::optional<proto::Packet>> wrap(std::vector<proto::Packet> packets) {
  return {packets.begin(), packets.end()};
}

// The sizes are chosen by fragment count: 100 bytes fit one packet, 2000 bytes need two and 3000
// bytes need three.
const ReceiverCase kReceiverCases[] = {
    {"fragments in reverse order make one frame",
     [] {
       std::uint32_t seq = 0;
       auto p = frame_packets(1, 3000, true, seq);
       // The frame's sequence numbers now arrive as 2, 1, 0. The expected loss is 0, so a number
       // lower than one already seen must not be taken for a gap.
       std::reverse(p.begin(), p.end());
       return wrap(p);
     },
     {1},
     0,
     3},
    {"each skipped sequence number counts as lost",
     [] {
       std::uint32_t seq = 0;
       auto out = wrap(frame_packets(1, 100, true, seq));
       // Frame 1 used number 0 and left the counter at 1, so frame 2 goes out with number 4.
       // Numbers 1, 2 and 3 never arrive, hence a loss of 3. The frame ids still follow each
       // other, so frame 2 is delivered although it is no keyframe.
       seq += 3;
       for (auto& p : frame_packets(2, 100, false, seq)) out.push_back(p);
       return out;
     },
     {1, 2},
     3,
     2},
    {"a repeated fragment of a delivered frame delivers nothing more",
     [] {
       std::uint32_t seq = 0;
       auto first = frame_packets(1, 100, true, seq);
       auto out = wrap(first);
       proto::Packet again = first[0];
       // The copy gets a sequence number of its own, so the stream runs 0, 1, 2 without a gap. The
       // receiver has to recognise the repeat by its frame, not by its sequence number; it still
       // counts as a packet, which makes 3.
       again.sequence = seq++;  // sent once more, as a retransmission would be
       out.push_back(again);
       for (auto& p : frame_packets(2, 100, false, seq)) out.push_back(p);
       return out;
     },
     {1, 2},
     0,
     3},
    {"with nine frames pending the oldest is discarded and never delivered",
     [] {
       std::uint32_t seq = 0;
       std::vector<std::vector<proto::Packet>> frames;
       // 9 is a keyframe: the view hands over nothing before one.
       for (std::uint32_t id = 1; id <= 9; ++id) frames.push_back(frame_packets(id, 2000, id == 9, seq));
       std::vector<std::optional<proto::Packet>> out;
       // First halves alone: frame k has numbers 2(k-1) and 2(k-1)+1, so 0, 2, 4 up to 16 arrive
       // and the eight odd numbers between them count as lost. The late fragments that follow do
       // not lower that figure.
       for (auto& f : frames) out.push_back(f[0]);
       out.push_back(frames[0][1]);  // frame 1 was evicted: this starts it again, half done
       // This delivery is what brings the packet count up to date: nine first halves, the late
       // half of frame 1 and this one make 11. The fragment sent after it is the twelfth and is
       // not in the total yet.
       out.push_back(frames[8][1]);  // completes frame 9
       out.push_back(frames[1][1]);  // frame 2 is older than the delivered 9
       return out;
     },
     // The late fragment after the delivery waits for the next one to be counted.
     {9},
     8,
     11},
    {"a datagram that is no packet is dropped uncounted",
     [] {
       std::uint32_t seq = 0;
       auto out = wrap(frame_packets(1, 100, true, seq));
       // The junk goes first, so the test also shows that it leaves the receiver able to take the
       // real frame after it.
       out.insert(out.begin(), std::nullopt);
       return out;
     },
     {1},
     0,
     1},
    {"other packet kinds count but deliver nothing",
     [] {
       std::uint32_t seq = 0;
       std::vector<std::optional<proto::Packet>> out;
       // The request takes sequence number 0 from the same counter as the frame. If the receiver
       // ignored other packet kinds when counting, the total would be 1 instead of 2.
       out.push_back(proto::Packet{seq++, proto::KeyframeRequest{0, proto::kKeyframeReasonUser}});
       for (auto& p : frame_packets(1, 100, true, seq)) out.push_back(p);
       return out;
     },
     {1},
     0,
     2},
};

class LoopbackReceiverTest : public ::testing::TestWithParam<Lane> {};

// Runs the whole table over one lane. Shared state, sink, keys and receiver are made afresh for
// each case, because the cases start again at sequence number 0 and frame 1 and would otherwise
// look like repeats.
TEST_P(LoopbackReceiverTest, ReassemblesCountsAndDelivers) {
  for (const auto& c : kReceiverCases) {
    SCOPED_TRACE(c.name);
    auto shared = loopback_shared_new(15'000'000);
    // The phase is set by hand since no host runs here. Each case delivers at least one frame, and
    // that delivery is what has to move the phase on to Live, as checked at the end.
    shared->state = static_cast<std::uint8_t>(session::SessionPhase::Authenticating);
    auto sink = std::make_shared<RecordingSink>();
    shared->sink = sink;
    std::optional<transport::SealState> seal;
    std::optional<transport::OpenState> open;
    if (GetParam() == Lane::Sealed) {
      auto lane = sealed_loopback_lane();
      seal = lane.seal;
      open = lane.open;
    }
    LoopbackReceiver receiver(shared);
    for (const auto& packet : c.stream()) {
      // Stands in for an entry without a packet. It is sent as these raw bytes on the sealed lane
      // too, so there it must fail to open, and on the plain lane it must fail to decode.
      base::Bytes datagram = {0xde, 0xad, 0xbe, 0xef};
      if (packet) datagram = seal ? transport::seal_datagram(*seal, *packet) : proto::encode_packet_to_vec(*packet);
      receiver.on_datagram(datagram, open, 77'000);
    }
    EXPECT_EQ(sink->numbers(), c.delivered);
    // Takes the totals gathered since the last take; the later test that calls this twice relies
    // on the second result holding just the newer frame.
    LoopbackDelivery d = shared->take_delivery();
    EXPECT_EQ(d.frames, c.delivered.size());
    EXPECT_EQ(d.lost, c.lost);
    EXPECT_EQ(d.packets, c.packets);
    EXPECT_EQ(shared->state.load(), static_cast<std::uint8_t>(session::SessionPhase::Live));
  }
}

// Plain and Sealed run the same table with the same expected numbers: sealing must change neither
// the counts nor what is delivered.
INSTANTIATE_TEST_SUITE_P(Lanes, LoopbackReceiverTest, ::testing::Values(Lane::Plain, Lane::Sealed),
                         [](const auto& info) { return info.param == Lane::Plain ? "Plain" : "Sealed"; });

// Follows the fields of single frames from packet to sink, then the byte, latency and interval
// figures that the delivery leaves in the shared state.
TEST(LoopbackReceiver, HandsTheSinkTheFrameWithItsTimesAndFlags) {
  auto shared = loopback_shared_new(15'000'000);
  shared->state = static_cast<std::uint8_t>(session::SessionPhase::Authenticating);
  auto sink = std::make_shared<RecordingSink>();
  shared->sink = sink;
  LoopbackReceiver receiver(shared);
  std::optional<transport::OpenState> plain;
  std::uint32_t seq = 0;
  std::vector<proto::Packet> packets = frame_packets(4, 2500, true, seq);
  // The same counter and the next id continue the stream, so this small delta frame may follow the
  // keyframe directly.
  for (auto& p : frame_packets(5, 10, false, seq)) packets.push_back(p);
  for (const auto& p : packets) receiver.on_datagram(proto::encode_packet_to_vec(p), plain, 9'000);

  ASSERT_EQ(sink->seen.size(), 2u);
  const auto& key = sink->seen[0];
  EXPECT_EQ(key.frame_number, 4u);
  EXPECT_TRUE(key.keyframe);
  EXPECT_EQ(key.frame_time_us, 4000u);
  EXPECT_EQ(key.arrival_time_us, 9000u);
  EXPECT_EQ(key.display_tag, 0u);
  ASSERT_EQ(key.bytes.size(), 2500u);
  for (std::size_t i = 0; i < key.bytes.size(); ++i) ASSERT_EQ(key.bytes[i], static_cast<std::uint8_t>(i + 4));
  EXPECT_FALSE(sink->seen[1].keyframe);

  LoopbackDelivery d = shared->take_delivery();
  // 2500 bytes of frame 4 plus 10 of frame 5: frame content is counted, without packet headers or
  // sealing.
  EXPECT_EQ(d.bytes, 2510u);
  // Arrival minus capture time; a capture time in the future gives 0.
  EXPECT_EQ(d.latency_samples_us, (std::vector<std::uint32_t>{5000, 4000}));

  // A keyframe: after the frames skipped on the way, only one is delivered.
  EXPECT_EQ(shared->frame_interval_us.load(), 0u);
  // The interval was still 0 after two deliveries because the sink said 0. It is read from the
  // sink again on a later delivery, so a window may change its pace during a session.
  sink->interval_us = 90'000;
  // Frame 50 was captured at 50,000 us by the helper's rule but arrives at 9,000 us. An unsigned
  // subtraction would wrap to a huge latency, so the receiver must give 0.
  receiver.on_datagram(proto::encode_packet_to_vec(frame_packets(50, 10, true, seq)[0]), plain, 9'000);
  EXPECT_EQ(shared->take_delivery().latency_samples_us, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(shared->frame_interval_us.load(), 90'000u) << "what the window asks of the host, passed on";
}

// The window decodes each delta against the frame before it: before the
// first keyframe and after a lost frame only a keyframe may go on, and the
// host is asked for one.
TEST(LoopbackReceiver, AfterALostFrameOnlyAKeyframeGoesOnAndOneIsAskedFor) {
  auto shared = loopback_shared_new(15'000'000);
  auto sink = std::make_shared<RecordingSink>();
  shared->sink = sink;
  LoopbackReceiver receiver(shared);
  std::optional<transport::OpenState> plain;
  // One frame and what the receiver must do with it. `at_us` is the arrival time, which decides
  // whether a keyframe request may be repeated.
  struct Step {
    std::uint32_t id;
    bool keyframe;
    std::uint64_t at_us;
    bool delivered;
    bool asks;  // the host is asked for a keyframe
  };
  const Step steps[] = {
      {1, false, 0, false, true},  // the session's first keyframe was lost
      {2, true, 16'000, true, false},
      {3, false, 32'000, true, false},
      // 4 is lost.
      {5, false, 64'000, false, true},
      {6, false, 80'000, false, false},
      {7, false, 64'000 + kLoopbackKeyframeReaskUs, false, true},  // the keyframe asked for did not come
      {8, true, 1'100'000, true, false},
      {9, false, 1'116'000, true, false},
  };
  std::uint32_t seq = 0;
  // The flag is set when the shared state is created, so that a session opens with a keyframe.
  // Cleared here, it shows requests made by the receiver alone.
  shared->force_keyframe = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    const std::size_t before = sink->seen.size();
    for (const auto& p : frame_packets(step.id, 100, step.keyframe, seq))
      receiver.on_datagram(proto::encode_packet_to_vec(p), plain, step.at_us);
    EXPECT_EQ(sink->seen.size() - before, step.delivered ? 1u : 0u);
    // The exchange reads and clears in one go, as a host taking the request would, so a request
    // from one step is not mistaken for one from the next.
    EXPECT_EQ(shared->force_keyframe.exchange(false), step.asks);
  }
  EXPECT_EQ(sink->numbers(), (std::vector<std::uint32_t>{2, 3, 8, 9}));
}

// With an open key present, a datagram has to pass it to be delivered; there is no fallback to
// plain packets. The good datagram comes last, which also shows that the refused ones did not
// upset the receiver.
TEST(LoopbackReceiver, SealedLaneRefusesPlainAndAlteredDatagrams) {
  auto shared = loopback_shared_new(15'000'000);
  auto sink = std::make_shared<RecordingSink>();
  shared->sink = sink;
  auto lane = sealed_loopback_lane();
  std::optional<transport::OpenState> open = lane.open;
  LoopbackReceiver receiver(shared);
  std::uint32_t seq = 0;

  struct Case {
    const char* name;
    std::function<base::Bytes(const proto::Packet&)> make;
    bool delivered;
  };
  const Case cases[] = {
      {"plain packet", [](const proto::Packet& p) { return proto::encode_packet_to_vec(p); }, false},
      {"sealed with another key",
       [](const proto::Packet& p) {
         // Each call makes a lane with its own key, so this datagram is well formed but cannot be
         // opened with the key the receiver holds.
         auto other = sealed_loopback_lane();
         return transport::seal_datagram(other.seal, p);
       },
       false},
      {"one body byte flipped",
       [&](const proto::Packet& p) {
         auto d = transport::seal_datagram(lane.seal, p);
         // The offset lies past the header, in the sealed body. Changing a single bit there must
         // be enough for the datagram to be refused.
         d[proto::kHeaderSize + 3] ^= 0x01;
         return d;
       },
       false},
      {"sealed with the lane's key", [&](const proto::Packet& p) { return transport::seal_datagram(lane.seal, p); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each frame is one packet, so ids and sequence numbers advance together. All of them are
    // keyframes: a refused one can then not be explained by the rule that a delta must wait for a
    // keyframe.
    const std::uint32_t id = seq + 1;
    auto packet = frame_packets(id, 100, true, seq)[0];
    const std::size_t before = sink->seen.size();
    receiver.on_datagram(c.make(packet), open, 1);
    EXPECT_EQ(sink->seen.size(), before + (c.delivered ? 1 : 0));
  }
}

// ---------------------------------------------------------------------------
// Statistics

TEST(LoopbackStats, ReportFromTheTakenFigures) {
  // `delivery` is filled in the order latency samples, bytes, lost, packets, frames. `state` is
  // the session phase as a number, and 2 is the live one, for which a report is made.
  struct Case {
    const char* name;
    std::uint8_t state;
    LoopbackDelivery delivery;
    double elapsed_s;
    bool reported;
    float fps, kbps, loss;
    std::optional<float> pipeline_ms;
  };
  const Case cases[] = {
      {"no figures before the session is live", 1, {{1000}, 100, 0, 1, 1}, 0.25, false, 0, 0, 0, std::nullopt},
      {"no figures once ended", 4, {{1000}, 100, 0, 1, 1}, 0.25, false, 0, 0, 0, std::nullopt},
      {"live: rates over the elapsed time, median latency",
       2,
       {{5000, 1000, 3000, 2000}, 31'250, 1, 99, 15},
       0.25,
       true,
       60,
       1000,
       1,
       3.0f},
      {"live and idle: no pipeline figure and no loss", 2, {{}, 0, 0, 0, 0}, 0.25, true, 0, 0, 0, std::nullopt},
      {"a single sample is the median", 2, {{42'000}, 10, 0, 1, 1}, 0.5, true, 2, 0.16f, 0, 42.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = loopback_stats_event("s-1", c.state, c.delivery, c.elapsed_s, 0.4f, 1234);
    ASSERT_EQ(e.has_value(), c.reported);
    // No report was expected and none came, as the assertion above has established, so there is
    // nothing further to compare.
    if (!e) continue;
    EXPECT_EQ(e->session_id, "s-1");
    EXPECT_EQ(e->at, 1234u);
    EXPECT_FLOAT_EQ(e->rtt_ms, 0.4f);
    EXPECT_FLOAT_EQ(e->fps, c.fps);
    EXPECT_FLOAT_EQ(e->bitrate_kbps, c.kbps);
    EXPECT_FLOAT_EQ(e->loss_pct, c.loss);
    ASSERT_EQ(e->pipeline_ms.has_value(), c.pipeline_ms.has_value());
    if (c.pipeline_ms) {
      EXPECT_FLOAT_EQ(*e->pipeline_ms, *c.pipeline_ms);
    }
  }
}

TEST(LoopbackStats, ProbeMeasuresARoundTrip) {
  auto probe = RoundTripProbe::open();
  ASSERT_TRUE(probe.has_value());
  // A loaded machine may miss the probe's 100 ms now and then; one success in ten is plenty.
  bool measured = false;
  for (int i = 0; i < 10 && !measured; ++i) {
    // An empty result is a missed round trip, not an error; the probe stays usable for the next
    // attempt.
    auto ms = probe->measure();
    if (ms) {
      EXPECT_GE(*ms, 0.0f);
      measured = true;
    }
  }
  EXPECT_TRUE(measured);
}

// ---------------------------------------------------------------------------
// Host side

struct HostRig {
  std::shared_ptr<LoopbackShared> shared = loopback_shared_new(15'000'000);
  std::shared_ptr<ScriptedSource::Log> source_log = std::make_shared<ScriptedSource::Log>();
  std::shared_ptr<EncoderLog> encoder_log = std::make_shared<EncoderLog>();
  link::Fd view_socket;

  // Builds parameters for one run: `open_error` makes opening the source fail, `start_error` makes
  // starting it fail, and `encoder_ok` decides for each bit rate whether an encoder can be made.
  // Empty arguments give a run without faults. Each call replaces view_socket.
  LoopbackHostParams params(ScriptedSource::Script script, std::optional<capture::CaptureError> start_error = {},
                            std::optional<std::string> open_error = {},
                            std::function<bool(std::uint32_t)> encoder_ok = {}, RecordingEncoder::Answer answer = {}) {
    auto view = link::bind_loopback_udp();
    auto host = link::bind_loopback_udp();
    EXPECT_TRUE(view.ok() && host.ok());
    LoopbackHostParams p;
    p.shared = shared;
    // The address must be read before the next line moves the socket away.
    p.view_address = *link::socket_local_address(view->get());
    view_socket = std::move(*view);
    p.socket = std::move(*host);
    // Local copies of the pointers are captured rather than the members, so the callbacks do not
    // hold a pointer to the rig itself.
    auto log = source_log;
    p.open_source = [script, log, start_error,
                     open_error]() -> base::Result<std::unique_ptr<capture::CaptureSource>, std::string> {
      if (open_error) return base::Err{*open_error};
      return std::unique_ptr<capture::CaptureSource>(std::make_unique<ScriptedSource>(script, log, start_error));
    };
    auto elog = encoder_log;
    p.make_encoder = [elog, encoder_ok,
                      answer](std::uint32_t rate) -> base::Result<std::unique_ptr<video::VideoEncoder>, std::string> {
      if (encoder_ok && !encoder_ok(rate)) return base::Err{std::string("no encoder at this rate")};
      return std::unique_ptr<video::VideoEncoder>(
          std::make_unique<RecordingEncoder>(rate, false, elog, answer, nullptr));
    };
    return p;
  }

  // Everything the host sent, through a fresh receiver.
  std::vector<RecordingSink::Seen> received(std::optional<transport::OpenState> open = {}) {
    // A separate shared state keeps this receiver from altering the one under test, whose phase
    // and keyframe flag the tests examine afterwards. The fresh receiver also needs the first
    // frame sent to be a keyframe.
    auto view_shared = loopback_shared_new(0);
    auto sink = std::make_shared<RecordingSink>();
    view_shared->sink = sink;
    LoopbackReceiver receiver(view_shared);
    base::Bytes buf(65536);
    while (true) {
      const ssize_t n = ::recv(view_socket.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      // With MSG_DONTWAIT an empty socket makes recv return -1 at once, which is the normal way
      // out of this loop.
      if (n < 0) break;
      receiver.on_datagram(base::ByteView(buf.data(), static_cast<std::size_t>(n)), open, 0);
    }
    return sink->seen;
  }
};

// A script that gives `count` pictures, running `at(n)` before picture n, then stops the session.
ScriptedSource::Script pictures(std::shared_ptr<LoopbackShared> shared, std::uint64_t count,
                                std::function<void(std::uint64_t)> at = {}) {
  return [shared, count, at](std::uint64_t n) -> NextResult {
    if (n >= count) {
      // The stop flag ends the host loop; the empty result alone merely says that there is no
      // picture this time.
      shared->stop = true;
      return std::optional<capture::CapturedFrame>();
    }
    if (at) at(n);
    return std::optional<capture::CapturedFrame>(
        test::test_picture(n, static_cast<std::int64_t>(10'000 + n), 10'000 + n));
  };
}

TEST(LoopbackHost, SendsEveryPictureAsFragmentsWithTheEarlierOfItsTimes) {
  HostRig rig;
  // Picture by picture, the earlier of the two times wins: 500 before 700, then 800 before 900. A
  // negative presentation time counts as absent, so the third picture takes its capture time, 600.
  const std::int64_t pts[] = {500, 900, -1};
  const std::uint64_t captured[] = {700, 800, 600};
  auto script = [&](std::uint64_t n) -> NextResult {
    if (n >= 3) {
      rig.shared->stop = true;
      return std::optional<capture::CapturedFrame>();
    }
    return std::optional<capture::CapturedFrame>(test::test_picture(n, pts[n], captured[n]));
  };
  auto lane = sealed_loopback_lane();
  auto params = rig.params(script);
  params.seal = lane.seal;
  loopback_host_loop(std::move(params));

  auto seen = rig.received(lane.open);
  ASSERT_EQ(seen.size(), 3u);
  const std::uint64_t expected_time[] = {500, 800, 600};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    // Picture numbers start at 0 but frame ids at 1.
    EXPECT_EQ(seen[i].frame_number, i + 1);
    EXPECT_EQ(seen[i].frame_time_us, expected_time[i]);
    EXPECT_EQ(seen[i].keyframe, i == 0);  // force keyframe is set at creation only
    EXPECT_EQ(seen[i].bytes, test::as_sent(test::test_encoded_frame(i, 2500, i == 0)));
  }
  // The host by itself gets no further than Authenticating. Live follows from a delivery on the
  // view side, and here that happens in the separate state used by received().
  EXPECT_EQ(rig.shared->state.load(), static_cast<std::uint8_t>(session::SessionPhase::Authenticating));
  EXPECT_EQ(rig.source_log->stops, 1);
}

TEST(LoopbackHost, AQualityChangeRemakesTheEncoderAndForcesAKeyframe) {
  HostRig rig;
  auto shared = rig.shared;
  loopback_host_loop(rig.params(pictures(shared, 4, [shared](std::uint64_t n) {
    // The change is made while picture 1 is being fetched, so that picture still goes to the old
    // encoder. Picture 2 is the first at 8,000,000, and it must be a keyframe because a new
    // encoder has no earlier picture to refer to.
    if (n == 1) shared->target_bitrate = 8'000'000;
  })));
  // The new rate is seen on the pass after the picture that changed it.
  EXPECT_EQ(rig.encoder_log->created, (std::vector<std::uint32_t>{15'000'000, 8'000'000}));
  auto calls = rig.encoder_log->copy_calls();
  ASSERT_EQ(calls.size(), 4u);
  const bool forced[] = {true, false, true, false};
  const std::uint32_t rate[] = {15'000'000, 15'000'000, 8'000'000, 8'000'000};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].force_keyframe, forced[i]);
    EXPECT_EQ(calls[i].bitrate, rate[i]);
  }
  EXPECT_EQ(rig.received().size(), 4u);
}

// A window slower than the stream asks for pictures no closer than it takes
// them: the host encodes none sooner after the last, but a keyframe asked
// for at once.
TEST(LoopbackHost, NoPictureSoonerAfterTheLastThanTheWindowAsks) {
  constexpr std::uint64_t kFrameUs = 16'667;
  // `encoded` lists which of the eight pictures reach the encoder, and `keyframes` says for each
  // of those whether a keyframe was forced.
  struct Case {
    std::string what;
    std::uint64_t interval_us;
    std::optional<std::uint64_t> keyframe_asked_before;
    std::vector<std::uint64_t> encoded;  // the pictures' numbers
    std::vector<bool> keyframes;
  };
  const std::vector<Case> cases = {
      {"no limit: every picture",
       0,
       {},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {true, false, false, false, false, false, false, false}},
      {"three pictures' time", 3 * kFrameUs, {}, {0, 3, 6}, {true, false, false}},
      {"a keyframe asked for goes at once", 3 * kFrameUs, 4, {0, 3, 4, 7}, {true, false, true, false}},
      {"longer than the run: the first alone", 60'000'000, {}, {0}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostRig rig;
    auto shared = rig.shared;
    shared->frame_interval_us = c.interval_us;
    auto script = [&](std::uint64_t n) -> NextResult {
      if (n >= 8) {
        shared->stop = true;
        return std::optional<capture::CapturedFrame>();
      }
      if (c.keyframe_asked_before && n == *c.keyframe_asked_before) shared->force_keyframe = true;
      // The pacing goes by the times written on the pictures, so the script needs no sleeping and
      // the outcome does not depend on the machine's speed.
      const std::uint64_t at = 1'000'000 + n * kFrameUs;
      return std::optional<capture::CapturedFrame>(test::test_picture(n, static_cast<std::int64_t>(at), at));
    };
    loopback_host_loop(rig.params(script));
    std::vector<std::uint64_t> encoded;
    std::vector<bool> keyframes;
    for (const auto& call : rig.encoder_log->copy_calls()) {
      encoded.push_back(call.seq);
      keyframes.push_back(call.force_keyframe);
    }
    EXPECT_EQ(encoded, c.encoded);
    EXPECT_EQ(keyframes, c.keyframes);
    EXPECT_EQ(rig.received().size(), c.encoded.size());
  }
}

TEST(LoopbackHost, FatalErrorsEndTheSessionWithTheirReason) {
  // `source_stops` shows how far the run got: 0 where the source never started, 1 where it was
  // running and therefore has to be stopped on the way out.
  struct Case {
    const char* name;
    std::optional<std::string> open_error;
    std::optional<capture::CaptureError> start_error;
    std::function<bool(std::uint32_t)> encoder_ok;
    bool capture_fails;
    bool encode_fails;
    std::string reason;
    int source_stops;
  };
  const Case cases[] = {
      {"source cannot open", std::string("no screen"), {}, {}, false, false, "Capture failed to start: no screen", 0},
      {"source cannot start",
       {},
       capture::CaptureError::backend("it broke"),
       {},
       false,
       false,
       "Capture failed to start: " + capture::CaptureError::backend("it broke").message(),
       0},
      {"encoder cannot be made",
       {},
       {},
       [](std::uint32_t) { return false; },
       false,
       false,
       "Video encoder failed to start: no encoder at this rate",
       1},
      {"encoder cannot be remade at the new rate",
       {},
       {},
       [](std::uint32_t r) { return r != 8'000'000; },
       false,
       false,
       "Video encoder failed to restart: no encoder at this rate",
       1},
      {"capture stops", {}, {}, {}, true, false, "Capture stopped: " + capture::CaptureError::stopped().message(), 1},
      {"encoding fails",
       {},
       {},
       {},
       false,
       true,
       "Encode failed: " + video::EncoderError::no_output(1000).message(),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    auto shared = rig.shared;
    const bool capture_fails = c.capture_fails;
    ScriptedSource::Script script = [shared, capture_fails](std::uint64_t n) -> NextResult {
      // Every case that gets this far has its rate changed, which makes the host remake its
      // encoder. Just the case that refuses 8,000,000 fails there; the others go on to picture 2,
      // where the capture and encoding faults are placed.
      if (n == 1) shared->target_bitrate = 8'000'000;
      if (capture_fails && n == 2) return base::Err{capture::CaptureError::stopped()};
      if (n >= 5) {
        shared->stop = true;  // the case failed to end the session: stop anyway
        return std::optional<capture::CapturedFrame>();
      }
      return std::optional<capture::CapturedFrame>(test::test_picture(n, 1, 1));
    };
    RecordingEncoder::Answer answer;
    if (c.encode_fails)
      answer =
          [](const capture::CapturedFrame& f,
             const video::EncodeOptions& o) -> base::Result<std::optional<video::EncodedFrame>, video::EncoderError> {
        // The fault comes at the third picture, so this is an encoder that worked and then failed,
        // not one that could not be made.
        if (f.seq == 2) return base::Err{video::EncoderError::no_output(1000)};
        return std::optional<video::EncodedFrame>(test::test_encoded_frame(f.seq, 10, o.force_keyframe));
      };
    testing::internal::CaptureStderr();
    loopback_host_loop(rig.params(script, c.start_error, c.open_error, c.encoder_ok, answer));
    // The reason belongs in the shared state alone; a failing session must not write to the error
    // output as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(shared->state.load(), static_cast<std::uint8_t>(session::SessionPhase::Ended));
    EXPECT_EQ(shared->copy_end_reason(), c.reason);
    EXPECT_EQ(rig.source_log->stops, c.source_stops);
    // Still unset, so the loop ended because of the error. Had the error been passed over, the
    // script would have set the flag at picture 5.
    EXPECT_FALSE(shared->stop.load());
  }
}

TEST(LoopbackHost, AnEncoderThatDropsAPictureSendsNothingForIt) {
  HostRig rig;
  RecordingEncoder::Answer answer =
      [](const capture::CapturedFrame& f,
         const video::EncodeOptions& o) -> base::Result<std::optional<video::EncodedFrame>, video::EncoderError> {
    // An empty result that is not an error: the encoder took the picture and gave nothing back,
    // and the session must carry on.
    if (f.seq == 1) return std::optional<video::EncodedFrame>();
    return std::optional<video::EncodedFrame>(test::test_encoded_frame(f.seq, 10, o.force_keyframe));
  };
  loopback_host_loop(rig.params(pictures(rig.shared, 3), {}, {}, {}, answer));
  auto seen = rig.received();
  // Frame ids count sent frames, so the viewer sees no hole.
  ASSERT_EQ(seen.size(), 2u);
  // Pictures 0 and 2 go out as frames 1 and 2. Had the dropped picture used up an id, the receiver
  // would see a lost frame and hold back the second one, which is no keyframe.
  EXPECT_EQ(seen[0].frame_number, 1u);
  EXPECT_EQ(seen[1].frame_number, 2u);
}

// ---------------------------------------------------------------------------
// The whole session on its three threads

TEST(LoopbackSession, DeliversFramesReportsLiveAndStops) {
  auto source_log = std::make_shared<ScriptedSource::Log>();
  auto encoder_log = std::make_shared<EncoderLog>();
  auto events = std::make_shared<session::RecordingEvents>();
  LoopbackSessionStart start;
  start.session_id = "s-loop";
  start.target_bitrate = 15'000'000;
  start.sealed = true;
  start.events = events;
  start.open_source = [source_log]() -> base::Result<std::unique_ptr<capture::CaptureSource>, std::string> {
    return std::unique_ptr<capture::CaptureSource>(std::make_unique<ScriptedSource>(
        [](std::uint64_t n) -> NextResult {
          // Sets the pace of the source, about 200 pictures a second at most; the script itself
          // never ends the session.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return std::optional<capture::CapturedFrame>(test::test_picture(n, 1, 1));
        },
        source_log));
  };
  start.make_encoder =
      [encoder_log](std::uint32_t rate) -> base::Result<std::unique_ptr<video::VideoEncoder>, std::string> {
    return std::unique_ptr<video::VideoEncoder>(
        std::make_unique<RecordingEncoder>(rate, false, encoder_log, nullptr, nullptr));
  };
  auto running = start_loopback_session(std::move(start));
  ASSERT_TRUE(running.ok()) << running.error();
  ASSERT_EQ(running->threads.size(), 3u);
  auto sink = std::make_shared<RecordingSink>();
  {
    // The threads are already running, so the sink may only be put in place under its mutex.
    std::lock_guard lock(running->shared->sink_mutex);
    running->shared->sink = sink;
  }
  EXPECT_TRUE(sink->wait_for_frames(5));
  EXPECT_TRUE(events->wait([](session::RecordingEvents& e) {
    for (const auto& s : e.stats)
      if (s.fps > 0 && s.pipeline_ms) return true;
    return false;
  }));
  stop_loopback_session(*running);
  // Stopping joins the threads and lets go of the sink, so after this call no frame can arrive and
  // the source has been stopped once.
  EXPECT_TRUE(running->threads.empty());
  EXPECT_EQ(running->shared->sink, nullptr);
  EXPECT_EQ(source_log->stops, 1);
  std::lock_guard lock(events->mutex);
  ASSERT_FALSE(events->states.empty());
  // A stop that was asked for is not reported as Ended: Live remains the last state the events
  // received.
  EXPECT_EQ(events->states.back().phase, session::SessionPhase::Live);
  EXPECT_EQ(events->states.back().session_id, "s-loop");
}

// The statistics say how much of the picture moves, from the real encoder's
// frames: the test pattern moves everywhere, a still picture nowhere.
TEST(LoopbackSession, TheStatisticsSayHowMuchOfThePictureMoves) {
  // `moving` selects the bound for the reported share: above 0.25 for the pattern, below 0.01 for
  // the still picture.
  struct Case {
    const char* shows;
    CaptureOpener open;
    bool moving;
  };
  const auto still_picture = [](std::uint64_t n) -> NextResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    capture::CapturedFrame f = test::test_picture(n, static_cast<std::int64_t>(n * 16'000), n * 16'000);
    f.pixel_buffer = std::make_shared<capture::PixelBuffer>(capture::PixelFormat::Nv12, 640, 360);
    // Each picture gets a buffer of its own, but always with the pattern's frame 0. The content is
    // equal while the buffers differ, so the share has to come from comparing pictures and not
    // from buffers being reused.
    capture::draw_test_pattern(*f.pixel_buffer, 0, "still");
    f.width = 640;
    f.height = 360;
    return std::optional<capture::CapturedFrame>(std::move(f));
  };
  auto log = std::make_shared<ScriptedSource::Log>();
  const Case cases[] = {
      {"the test pattern", default_capture_opener(capture::CaptureKind::Synthetic), true},
      {"a still picture",
       [&]() -> base::Result<std::unique_ptr<capture::CaptureSource>, std::string> {
         return std::unique_ptr<capture::CaptureSource>(std::make_unique<ScriptedSource>(still_picture, log));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    auto events = std::make_shared<session::RecordingEvents>();
    LoopbackSessionStart start;
    start.session_id = "s-motion";
    start.target_bitrate = 8'000'000;
    start.events = events;
    start.open_source = c.open;
    start.make_encoder = default_encoder_maker();
    auto running = start_loopback_session(std::move(start));
    ASSERT_TRUE(running.ok()) << running.error();
    // Four reports with pictures in them.
    EXPECT_TRUE(events->wait([](session::RecordingEvents& e) {
      int reported = 0;
      // Adds 1 for a report with a share and a rate above 0. The first such report is left out
      // below, so waiting for four leaves at least three to judge.
      for (const auto& s : e.stats) reported += s.moving_share && s.fps > 0;
      return reported >= 4;
    }));
    stop_loopback_session(*running);
    std::lock_guard lock(events->mutex);
    bool first = true;
    for (const auto& s : events->stats) {
      // Reports without pictures say nothing about movement and are passed over, as they were
      // while waiting.
      if (!s.moving_share || s.fps == 0) continue;
      EXPECT_EQ(s.chroma, "c420");
      EXPECT_TRUE(s.width && s.height) << "the size the pictures are coded at";
      // The first picture has nothing before it to differ from.
      if (std::exchange(first, false)) continue;
      if (c.moving) {
        EXPECT_GT(*s.moving_share, 0.25f);
      } else {
        EXPECT_LT(*s.moving_share, 0.01f);
      }
    }
    if (c.moving) {
      EXPECT_EQ(events->stats.back().refresh_hz, 60.0f) << "the pattern is drawn at 60 pictures a second";
    }
  }
}

// Opening the source happens after the start has returned, on one of the session's threads. The
// start therefore succeeds, and the failure arrives as an Ended event with its reason.
TEST(LoopbackSession, ACaptureThatCannotStartReportsEndedQuietly) {
  auto events = std::make_shared<session::RecordingEvents>();
  LoopbackSessionStart start;
  start.session_id = "s-broken";
  start.target_bitrate = 8'000'000;
  start.events = events;
  start.open_source = []() -> base::Result<std::unique_ptr<capture::CaptureSource>, std::string> {
    return base::Err{std::string("no display")};
  };
  start.make_encoder = default_encoder_maker();
  // Capturing begins before the start and ends after the stop, so output from the session's
  // threads would be caught for their whole life.
  testing::internal::CaptureStderr();
  auto running = start_loopback_session(std::move(start));
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(events->wait([](session::RecordingEvents& e) { return !e.states.empty(); }));
  stop_loopback_session(*running);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::lock_guard lock(events->mutex);
  // Checks all the states, not just the last: a session that never had a picture must not have
  // been announced as anything but ended.
  for (const auto& s : events->states) {
    EXPECT_EQ(s.phase, session::SessionPhase::Ended);
    EXPECT_EQ(s.reason, std::optional<std::string>("Capture failed to start: no display"));
    EXPECT_FALSE(s.recording_required);
  }
  EXPECT_TRUE(events->stats.empty());
}

TEST(LoopbackSession, DescriptionNamesTheSourceAndCarriesTheIds) {
  struct Case {
    const char* name;
    bool screen;
    std::int64_t now_ms;
    std::uint64_t uptime_us;
    std::string id;
    std::string display;
  };
  const Case cases[] = {
      {"synthetic source", false, 0x18c2f3a9b10, 0x123456, "s-18c2f3a9b10-3456", "Synthetic test pattern"},
      {"screen, no leading zeros", true, 0x10, 0x10005, "s-10-5", "Main display (X11 MIT-SHM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is the machine itself: id and unattended flag are taken over as they are, and the
    // name gets a suffix that tells it apart from a remote machine.
    LoopbackIdentity self{"123456789", "Studio", true, session::Quality::Speed};
    session::SessionInfo info = loopback_session_info(self, c.screen, c.now_ms, c.uptime_us);
    EXPECT_EQ(info.session_id, c.id);
    EXPECT_EQ(info.peer.id, "123456789");
    EXPECT_EQ(info.peer.name, "Studio (loopback)");
    EXPECT_TRUE(info.peer.online);
    EXPECT_TRUE(info.peer.unattended);
    ASSERT_EQ(info.displays.size(), 1u);
    EXPECT_EQ(info.displays[0], (session::SessionDisplay{"loopback-0", c.display, 0, 0, 0, true}))
        << "the size and rate come with the first picture";
    EXPECT_EQ(info.active_display_id, "loopback-0");
    EXPECT_EQ(info.quality, session::Quality::Speed);
    EXPECT_EQ(info.connected_at, c.now_ms);
  }
}

}  // namespace
}  // namespace tr::media
