/*
 * Drives the viewer's receive loop one pass at a time against a link whose far ends the test
 * holds. A test puts packets on the media or control channel, runs pass(), and then looks at three
 * places: the sink for delivered frames, the session record for state and statistics, and the
 * feedback channel for what the loop sent. Time comes from a manual clock, so it stands still
 * unless a test moves it and limits can be checked to the microsecond. Reading the feedback
 * empties its channel, so a check sees what was sent since the previous reading.
 */
#include "tr/media/viewer_loop.hpp"

#include <gtest/gtest.h>

#include "tr/video/picture_report.hpp"

#include <utility>
#include <vector>

#include "tr/media/host_feedback.hpp"
#include "tr/media/media_send.hpp"
#include "viewer_frames_util.hpp"

namespace tr::media {
namespace {

using test::FrameScript;

// Far enough above zero that host times some seconds earlier can be written as kT0 minus an offset
// without wrapping the unsigned type, as in kT0 - 2'005'000.
constexpr std::uint64_t kT0 = 50'000'000;
constexpr std::uint8_t kKey = proto::kFrameFlagKeyframe;

// Keeps what the loop delivers, in order of delivery, and plays the window's part of asking for a
// frame interval.
class RecordingSink final : public VideoSink {
 public:
  struct Seen {
    base::Bytes bytes;
    ReceivedFrame frame;
  };
  void take(const ReceivedFrame& frame) override {
    // The payload is copied into a buffer of its own and the field in the kept frame is then
    // emptied. Tests read the payload from Seen::bytes and so do not depend on how long the loop's
    // buffer lives after take() returns.
    seen.push_back({base::Bytes(frame.bytes.begin(), frame.bytes.end()), frame});
    seen.back().frame.bytes = {};
  }
  std::uint64_t frame_interval_us() override { return interval_us; }
  std::vector<Seen> seen;
  // Zero stands for no ask: the loop then sends no interval to the host.
  std::uint64_t interval_us = 0;  // what the window asks of the host
};

// A session record and a hand-made link whose channels the test holds: it
// puts packets on the media and control channels and catches the feedback
// that goes to the (mesh) media lane.
struct LoopRig {
  // Each channel is split between the two sides. For media and control the rig keeps the sender
  // and the link gets the receiver; for the mesh frames it is the other way round, so the rig
  // reads what the loop sends. The link is filled in here, before loop() can build a loop on it.
  LoopRig() {
    auto [media_tx_, media_rx] = link::make_channel<proto::Packet>(link::kMediaQueueCapacity);
    auto [control_tx_, control_rx] = link::make_channel<proto::Packet>(link::kControlQueueCapacity);
    auto [frames_tx, frames_rx] = link::make_channel<proto::Packet>(4096);
    media_tx = std::move(media_tx_);
    control_tx = std::move(control_tx_);
    feedback = std::move(frames_rx);
    link = std::make_shared<link::MediaLink>();
    link->media = std::move(media_rx);
    link->control = std::move(control_rx);
    link->mesh = std::make_shared<link::MeshPart>();
    link->mesh->frames = std::move(frames_tx);
    // A 10 ms round trip gives the tests known limits: 90 ms of waiting for a late frame and 30 ms
    // before an input is resent.
    link->stats->srtt_us = 10'000;
    shared = make_session_shared(1, clock.now_us());
    shared->video_sink.set(sink);
  }

  // The loop is built on first use, not in the constructor, because it takes its first round-trip
  // estimate from the link when it starts. A test can therefore change the link's statistics, the
  // session or the clock beforehand. Later calls return the same loop with its state.
  ViewerReceiveLoop& loop() {
    if (!loop_) loop_.emplace(shared, link, ViewerLoopConfig{&clock, false});
    return *loop_;
  }
  // A refused push is a fatal failure, but it leaves this helper and not the calling test, which
  // goes on with fewer packets queued.
  void media(const std::vector<proto::Packet>& packets) {
    for (const auto& p : packets) ASSERT_EQ(media_tx.try_push(p), link::PushResult::Accepted);
  }
  // Takes the packets out of the channel, so a second call without a pass in between returns
  // nothing. Call it once per check and keep the result if several things are to be looked at.
  std::vector<proto::Packet> sent_feedback() {
    std::vector<proto::Packet> out;
    while (auto p = feedback.try_pop()) out.push_back(std::move(*p));
    return out;
  }

  // Declared before the loop, which holds a pointer to it: members are destroyed in reverse order,
  // so the clock outlives loop_.
  base::ManualClock clock{kT0};
  link::ChannelSender<proto::Packet> media_tx;
  link::ChannelSender<proto::Packet> control_tx;
  link::ChannelReceiver<proto::Packet> feedback;
  link::LinkHandle link;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FrameScript script;
  std::optional<ViewerReceiveLoop> loop_;
};

// Lets a test use the rig's members by their bare names. Tests that run a table of cases build a
// LoopRig per case instead, so that counters and state start afresh.
struct LoopFixture : LoopRig, ::testing::Test {};

TEST_F(LoopFixture, SilenceOfMoreThanEightSecondsEndsTheSession) {
  // The clock moves before the loop is built, yet the silence counts from kT0: it is measured from
  // the time given to the session record, not from the loop's start.
  clock.set_us(kT0 + kViewerSilenceLimitUs);
  EXPECT_TRUE(loop().pass()) << "exactly 8 s is not yet silence";
  EXPECT_EQ(shared->state.load(), kPhaseConnecting);
  EXPECT_TRUE(sent_feedback().empty()) << "nothing received: no keyframe request";

  // The limit is strict: one microsecond past it, the pass reports the end, and the state and the
  // reason for the user are set.
  clock.advance_us(1);
  EXPECT_FALSE(loop().pass());
  EXPECT_EQ(shared->state.load(), kPhaseEnded);
  EXPECT_EQ(shared->end_reason(), "The connection to the other computer was lost.");
}

TEST_F(LoopFixture, MediaPacketsKeepTheSessionAlive) {
  // The packet arrives 7 s in. At 15 s that is exactly 8 s ago, which is still allowed; counted
  // from the start it would be 15 s and the session would have ended.
  clock.set_us(kT0 + 7'000'000);
  media(script.frame(1, 0).all());
  EXPECT_TRUE(loop().pass());
  EXPECT_EQ(shared->last_heard.get(), kT0 + 7'000'000);
  clock.set_us(kT0 + 15'000'000);
  EXPECT_TRUE(loop().pass());
}

TEST_F(LoopFixture, StopEndsTheLoopAfterItsPass) {
  shared->stop = true;
  // A stop asked for on this side needs no explanation, so no end reason is recorded.
  EXPECT_FALSE(loop().pass());
  EXPECT_FALSE(shared->end_reason());
}

// How the session's end travels: the viewer tells the host when it stops or
// gives up on a silent host, and ends at once when the host tells it.
TEST(ViewerLoopSessionEnd, IsSaidUnlessTheHostSaidItFirst) {
  const std::string lost = "The connection to the other computer was lost.";
  // One way for a session to end: what happens on either side, the text the user gets, and how
  // many end packets go to the host with which reason code.
  struct Case {
    const char* name;
    bool stop;
    std::uint64_t after_us;
    std::optional<std::uint8_t> host_ended;  // why the host gave
    std::optional<std::string> reason;
    std::size_t ends_sent;
    std::uint8_t why_sent = proto::kSessionEndUnspecified;  // what this viewer tells the host
  };
  // The host's link-lost code gives the same text as this viewer's own silence limit, since both
  // mean a broken connection. The code 7 is unknown here and falls back to the general text, so a
  // host with newer codes still ends the session cleanly. When the host spoke first, nothing is
  // sent back.
  const Case cases[] = {
      {"the user ends the session", true, 0, std::nullopt, std::nullopt, kSessionEndCopies},
      {"a silent host", false, kViewerSilenceLimitUs + 1, std::nullopt, lost, kSessionEndCopies,
       proto::kSessionEndLinkLost},
      {"the host ended it", false, 0, proto::kSessionEndUnspecified, "The remote computer ended the session.", 0},
      {"the person at the host ended it", false, 0, proto::kSessionEndByPerson,
       "The person at the other computer ended the session.", 0},
      {"the host's program was closed", false, 0, proto::kSessionEndProgramClosed,
       "Tovak Remote was closed on the other computer.", 0},
      {"the host heard nothing from this viewer", false, 0, proto::kSessionEndLinkLost, lost, 0},
      {"a reason this viewer does not know", false, 0, std::uint8_t{7}, "The remote computer ended the session.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    // A first pass with nothing queued shows that the session is alive and silent, so whatever is
    // sent later comes from the event under test.
    ASSERT_TRUE(rig.loop().pass());
    const std::size_t before = rig.sent_feedback().size();
    EXPECT_EQ(before, 0u);
    rig.shared->stop = c.stop;
    rig.clock.advance_us(c.after_us);
    // The number 7 is arbitrary; the end packet is acted on in the pass that reads it.
    if (c.host_ended) rig.media({proto::Packet{7, proto::SessionEnd{*c.host_ended}}});
    EXPECT_FALSE(rig.loop().pass());
    EXPECT_EQ(rig.shared->end_reason(), c.reason);
    // The copies exist in case one is lost, but they are separate packets, so their sequence
    // numbers are gathered to compare them.
    std::vector<std::uint32_t> numbers;
    for (const auto& p : rig.sent_feedback())
      if (const auto* end = p.get<proto::SessionEnd>()) {
        numbers.push_back(p.sequence);
        EXPECT_EQ(end->why, c.why_sent);
      }
    EXPECT_EQ(numbers.size(), c.ends_sent);
    if (numbers.size() == 2) {
      EXPECT_NE(numbers[0], numbers[1]) << "each copy seals with its own number";
    }
  }
}

// The host's picture reports ride in the frames: the viewer sums their
// shares for the statistics and keeps the latest rate, chroma and size.
TEST_F(LoopFixture, PictureReportsOfDeliveredFramesAreGathered) {
  LoopRig f;
  // Builds a small access unit and, if there is a report, adds it to the same bytes, so it reaches
  // the viewer as part of the frame and not as a packet of its own.
  auto with_report = [](std::optional<video::PictureReport> report) {
    base::Bytes au = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
    if (report) video::add_picture_report(au, video::VideoCodec::H264, *report);
    return au;
  };
  const std::optional<video::PictureReport> reports[] = {
      video::PictureReport{0.5, 60.0, video::ChromaFormat::C420, 1600, 1000},
      std::nullopt,  // a host that says nothing of its pictures
      video::PictureReport{0.1, 144.0, video::ChromaFormat::C420, 1280, 1024},
  };
  std::vector<proto::Packet> packets;
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    // The first frame must be a keyframe, as the viewer shows nothing before one; the two after it
    // are delta frames.
    auto frame = f.script.frame_of(with_report(reports[i]), i == 0 ? kKey : 0);
    auto all = frame.all();
    packets.insert(packets.end(), all.begin(), all.end());
  }
  // The three frames are queued together and one pass delivers them, so the figures below are the
  // result of a single pass.
  f.media(packets);
  ASSERT_TRUE(f.loop().pass());
  ASSERT_EQ(f.sink->seen.size(), 3u);
  const auto delivery = f.shared->delivery.get();
  // The frame without a report adds nothing to the count. The shares add up, 0.5 + 0.1 = 0.6, with
  // some room for rounding, while rate, chroma and size are replaced and so come from the third
  // frame.
  EXPECT_EQ(delivery.reports, 2u);
  EXPECT_NEAR(delivery.changed_share_sum, 0.6, 1e-4);
  EXPECT_EQ(delivery.refresh_hz, 144.0);
  EXPECT_EQ(delivery.chroma, "c420");
  EXPECT_EQ(delivery.size, (video::PictureSize{1280, 1024}));
}

// The window's privacy asks: sent at once with the loop's feedback, again
// every 250 ms until the host answers that id, given up after the wait, and
// answered with the session's end when the loop is over.
TEST(ViewerLoopPrivacy, AsksTravelUntilTheHostAnswersThem) {
  LoopRig rig;
  std::vector<std::string> answers;
  // Turns each answer into one string, either the request id with on or off, or the error text, so
  // that a single list shows the order in which the asks were settled.
  const auto record = [&answers](base::Result<proto::PrivacyStatus, std::string> a) {
    answers.push_back(a ? "id " + std::to_string(a->request_id) + (a->active ? " on" : " off") : a.error());
  };
  // Empties the feedback channel and drops packets of other kinds, so each call covers the time
  // since the previous one.
  const auto requests = [&rig] {
    std::vector<std::uint32_t> ids;
    for (const auto& p : rig.sent_feedback())
      if (const auto* r = p.get<proto::PrivacyRequest>()) ids.push_back(r->request_id);
    return ids;
  };
  // Both asks are waiting before the first pass. They get the ids 1 and 2 in the order of asking,
  // and the second is held back until the first is settled.
  rig.shared->privacy.ask(proto::PrivacyAction::On, rig.clock.now_us(), record);
  rig.shared->privacy.ask(proto::PrivacyAction::Off, rig.clock.now_us(), record);
  ASSERT_TRUE(rig.loop().pass());
  EXPECT_EQ(requests(), (std::vector<std::uint32_t>{1})) << "the oldest ask first, alone";
  ASSERT_TRUE(rig.loop().pass());
  EXPECT_TRUE(requests().empty()) << "not again before the resend interval";
  // The clock has stood still so far, which is why the second pass sent nothing. After the full
  // interval the ask goes out again under the same id, so an answer to either copy settles it.
  rig.clock.advance_us(kPrivacyResendUs);
  ASSERT_TRUE(rig.loop().pass());
  EXPECT_EQ(requests(), (std::vector<std::uint32_t>{1})) << "resent with its id";

  // Id 9 belongs to no ask and comes first in the queue, to show that a stray answer neither
  // settles the waiting ask nor hides the right answer behind it.
  proto::PrivacyStatus other;
  other.request_id = 9;
  proto::PrivacyStatus first;
  first.request_id = 1;
  first.active = true;
  rig.media({proto::Packet{20, other}, proto::Packet{21, first}});
  ASSERT_TRUE(rig.loop().pass());
  EXPECT_EQ(answers, (std::vector<std::string>{"id 1 on"})) << "an answer to no waiting ask is dropped";
  EXPECT_EQ(requests(), (std::vector<std::uint32_t>{2})) << "then the next ask";

  // Ask 2 gets no answer and its wait runs out.
  rig.clock.advance_us(kPrivacyAnswerWaitUs);
  // Without this the clock's jump would also count as silence from the host, and the silence limit
  // could end the session before the ask's own wait is looked at.
  rig.shared->last_heard.set(rig.clock.now_us());
  ASSERT_TRUE(rig.loop().pass());
  EXPECT_EQ(answers.back(), kPrivacyNoAnswerText);

  // This ask is still open when the loop ends. The whole loop function is called here, not a pass,
  // because settling open asks belongs to the end of the loop; with stop already set it returns
  // without further packets.
  rig.shared->privacy.ask(proto::PrivacyAction::Query, rig.clock.now_us(), record);
  rig.shared->stop = true;
  viewer_receive_loop(rig.shared, rig.link, ViewerLoopConfig{&rig.clock, false});
  EXPECT_EQ(answers.back(), kPrivacySessionOverText);
  rig.shared->privacy.ask(proto::PrivacyAction::On, rig.clock.now_us(), record);
  // The four answers are: id 1 on, no answer for id 2, session over for the open query, and
  // session over for this late ask, which is answered without a loop running.
  EXPECT_EQ(answers.size(), 4u) << "an ask after the end is answered at once";
  EXPECT_EQ(answers.back(), kPrivacySessionOverText);
}

TEST_F(LoopFixture, DeliveredFrameReachesTheSinkWithItsTimes) {
  // The expected time is the capture time minus the offset. With the host 1 s ahead, kT0 + 990'000
  // becomes kT0 - 10'000, a latency of 10 ms; with it 2 s behind, kT0 - 2'005'000 becomes kT0 -
  // 5'000. The third case, 1'000 - 5'000'000'000, would be negative and is held at 0, since the
  // time is unsigned.
  struct Case {
    const char* name;
    std::optional<std::int64_t> offset;  // host clock minus viewer clock
    std::uint64_t capture_us;
    std::uint64_t frame_time;  // expected
    bool latency_sample;
  } cases[] = {
      {"host clock ahead", 1'000'000, kT0 + 990'000, kT0 - 10'000, true},
      {"host clock behind", -2'000'000, kT0 - 2'005'000, kT0 - 5'000, true},
      {"would be before zero", 5'000'000'000, 1'000, 0, true},
      {"no estimate: arrival time", std::nullopt, 123, kT0, false},
  };
  for (const auto& c : cases) {
    LoopRig f;
    // Validity is a field of its own because an offset of 0 is a legitimate estimate. With the
    // flag off, the loop falls back to the arrival time and takes no latency sample, as the
    // difference would always be 0.
    f.link->stats->clock_offset_us = c.offset.value_or(0);
    f.link->stats->clock_offset_valid = c.offset.has_value();
    auto frame = f.script.frame(3, 1, kKey, c.capture_us);
    f.media(frame.all());
    ASSERT_TRUE(f.loop().pass()) << c.name;
    ASSERT_EQ(f.sink->seen.size(), 1u) << c.name;
    const auto& seen = f.sink->seen[0];
    // Three data pieces make 300 bytes; the repair shard is sent as well but counts neither in the
    // frame nor in the delivered bytes.
    EXPECT_EQ(seen.bytes.size(), 3 * test::kTestPiece) << c.name;
    EXPECT_EQ(seen.frame.frame_time_us, c.frame_time) << c.name;
    EXPECT_EQ(seen.frame.arrival_time_us, kT0) << c.name;
    EXPECT_EQ(seen.frame.frame_number, frame.id) << c.name;
    EXPECT_TRUE(seen.frame.keyframe) << c.name;
    EXPECT_EQ(f.shared->state.load(), kPhaseLive) << c.name;
    auto delivery = f.shared->delivery.get();
    EXPECT_EQ(delivery.frames, 1u) << c.name;
    EXPECT_EQ(delivery.bytes, 3 * test::kTestPiece) << c.name;
    if (c.latency_sample) {
      ASSERT_EQ(delivery.latency_us.size(), 1u) << c.name;
      // Samples are limited to the largest 32-bit value. The frame time held at 0 gives
      // 50'000'000, which is still below that limit.
      EXPECT_EQ(delivery.latency_us[0], std::min<std::uint64_t>(kT0 - c.frame_time, 0xFFFF'FFFF)) << c.name;
    } else {
      EXPECT_TRUE(delivery.latency_us.empty()) << c.name;
    }
    EXPECT_EQ(f.shared->receiver_stats.get()[2], 1u) << c.name << ": delivered counter published";
  }
}

TEST_F(LoopFixture, RecordingFlagAndEndedStateAreKept) {
  // The state is set to ended before the frame comes. The pass still returns true and handles the
  // frame, so this state alone does not stop the loop, but it must not go back to live.
  shared->state = kPhaseEnded;
  constexpr std::uint8_t kRecording = 0x04;
  media(script.frame(1, 0, kKey | kRecording).all());
  ASSERT_TRUE(loop().pass());
  EXPECT_TRUE(shared->recording.load());
  EXPECT_EQ(shared->state.load(), kPhaseEnded) << "a delivered frame does not revive an ended session";
}

TEST_F(LoopFixture, FramesCarryTheTagOfTheNewestAppliedTaggedInput) {
  // Pairs of input number and display tag, where tag 0 marks an untagged input. A frame takes the
  // tag of the newest tagged input that the host had applied when it captured the frame.
  shared->relay.with([](InputRelay& r) { r.input_tags = {{1, 0}, {2, 77}, {3, 0}, {4, 0}, {5, 99}}; });
  // An input acknowledgement travels in a Nack's list of numbers: the marker comes first to tell
  // it from a real request for lost packets, then the newest applied input, a frame number, and
  // the newest input applied when that frame was captured.
  auto ack = [](std::uint32_t applied, std::uint32_t frame, std::uint32_t at_capture) {
    return proto::Packet{0, proto::Nack{{kInputAckMarker, applied, frame, at_capture}}};
  };
  // The script numbers its frames from 1 and each step sends one, so step and frame numbers agree.
  // In step 3, inputs 3 and 4 are applied but untagged, so the search goes back to input 2 and
  // finds 77. In step 5 the acknowledgement names no frame, so the record made for frame 4 goes on
  // applying.
  struct Step {
    const char* name;
    std::optional<proto::Packet> ack;
    std::uint32_t expected_tag;
  } steps[] = {
      {"frame 1 captured after input 2: tag of input 2", ack(2, 1, 2), 77},
      {"frame 2: no record, frame 1's applies: tag stays", std::nullopt, 77},
      {"frame 3 after input 4: untagged inputs keep the tag", ack(4, 3, 4), 77},
      {"frame 4 after input 5", ack(5, 4, 5), 99},
      {"frame 5: ack without frame changes nothing", ack(5, kNoAckFrame, 0), 99},
  };
  std::size_t shown = 0;
  for (const auto& s : steps) {
    if (s.ack) {
      // The acknowledgement is queued before the frame and both are read in one pass. The expected
      // tags need the pass to take in the acknowledgement before it delivers the frame.
      ASSERT_EQ(control_tx.try_push(*s.ack), link::PushResult::Accepted);
    }
    media(script.frame(1, 0, shown == 0 ? kKey : 0).all());
    ASSERT_TRUE(loop().pass()) << s.name;
    ASSERT_EQ(sink->seen.size(), ++shown) << s.name;
    EXPECT_EQ(sink->seen.back().frame.display_tag, s.expected_tag) << s.name;
  }
}

TEST_F(LoopFixture, AcknowledgedInputIsDroppedAndOverdueInputResent) {
  // Input 1 to 3 queued; sent 40 ms ago, 10 ms ago and just now. The resend
  // timeout is 30 ms for a 10 ms round trip.
  shared->relay.with([&](InputRelay& r) {
    // The times are when each input was last sent. When the clock reads kT0 + 25'000 the ages are
    // 65, 35 and 25 ms, so two are past the 30 ms limit and the third is not.
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
      proto::Packet p{seq, proto::InputEvent{}};
      r.unacked.push_back({p, kT0 - (seq == 1 ? 40'000 : seq == 2 ? 10'000 : 0)});
    }
  });
  clock.set_us(kT0 + 25'000);
  ASSERT_TRUE(loop().pass());
  shared->relay.with([&](InputRelay& r) {
    EXPECT_EQ(r.retransmitted, 2u) << "inputs 1 and 2 are 65 and 35 ms old";
    // A resend renews the time, so the next one comes a full timeout later and not in the very
    // next pass; input 3 keeps its old time.
    EXPECT_EQ(r.unacked[0].last_sent_us, kT0 + 25'000);
    EXPECT_EQ(r.unacked[2].last_sent_us, kT0);
  });

  ASSERT_EQ(control_tx.try_push(proto::Packet{0, proto::Nack{{kInputAckMarker, 2, kNoAckFrame, 0}}}),
            link::PushResult::Accepted);
  ASSERT_TRUE(loop().pass());
  shared->relay.with([&](InputRelay& r) {
    // Acknowledgements are cumulative: the number 2 removes inputs 1 and 2 together. The late one
    // for input 1 must not lower acked_input_seq again.
    ASSERT_EQ(r.unacked.size(), 1u);
    EXPECT_EQ(r.unacked[0].packet.sequence, 3u);
    EXPECT_EQ(r.acked_input_seq, 2u);
  });

  // An older acknowledgement removes nothing.
  ASSERT_EQ(control_tx.try_push(proto::Packet{0, proto::Nack{{kInputAckMarker, 1, kNoAckFrame, 0}}}),
            link::PushResult::Accepted);
  ASSERT_TRUE(loop().pass());
  shared->relay.with([&](InputRelay& r) {
    EXPECT_EQ(r.unacked.size(), 1u);
    EXPECT_EQ(r.acked_input_seq, 2u);
  });
}

TEST_F(LoopFixture, FeedbackGoesOutOnTheMediaLane) {
  media(script.frame(2, 0).all());  // a delta frame: a keyframe is needed
  ASSERT_TRUE(loop().pass());
  auto first = sent_feedback();
  ASSERT_EQ(first.size(), 1u) << "an arrival report";
  EXPECT_NE(first[0].get<proto::Feedback>(), nullptr);

  // The wait is 90 ms for this round trip. Nothing new has arrived meanwhile, so no second arrival
  // report is due and the keyframe request goes out alone, with the number after the report's 0.
  clock.advance_us(frame_wait_us(10'000));
  ASSERT_TRUE(loop().pass());
  auto second = sent_feedback();
  ASSERT_EQ(second.size(), 1u);
  const auto* request = second[0].get<proto::KeyframeRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->reason, proto::kKeyframeReasonBeforeFirstFrame);
  EXPECT_EQ(second[0].sequence, 1u) << "feedback packets are numbered in order";
}

TEST_F(LoopFixture, TheWindowsKeyframeRequestGoesOutNumberedWithTheLoopsFeedback) {
  media(script.frame(2, 0).all());
  ASSERT_TRUE(loop().pass());
  ASSERT_EQ(sent_feedback().size(), 1u) << "an arrival report, number 0";
  // The clock is not moved in this test, so the loop's own 90 ms wait cannot run out and the one
  // request seen must be the window's. The pass clears the flag when it sends, which keeps the
  // next pass quiet.
  shared->user_keyframe_request.store(true);
  ASSERT_TRUE(loop().pass());
  auto sent = sent_feedback();
  ASSERT_EQ(sent.size(), 1u);
  const auto* request = sent[0].get<proto::KeyframeRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->reason, proto::kKeyframeReasonUser);
  EXPECT_EQ(sent[0].sequence, 1u) << "the next number of the loop's own feedback: a sealed sequence is never reused";
  EXPECT_FALSE(shared->user_keyframe_request.load());
  ASSERT_TRUE(loop().pass());
  EXPECT_TRUE(sent_feedback().empty()) << "asked once";
}

// The window's frame interval, read after each delivered frame, goes to the
// host numbered with the loop's feedback; a window that asks nothing adds
// nothing to the feedback.
TEST_F(LoopFixture, TheWindowsFrameIntervalGoesToTheHostWithTheFeedback) {
  auto intervals = [this] {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;  // (sequence, interval)
    for (const auto& p : sent_feedback())
      if (const auto* ask = p.get<proto::FrameInterval>()) out.emplace_back(p.sequence, ask->interval_us);
    return out;
  };
  using Sent = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  media(script.frame(1, 0, kKey).all());
  ASSERT_TRUE(loop().pass());
  EXPECT_EQ(intervals(), Sent{}) << "no ask, nothing sent";

  // A changed wish is not noticed by an idle pass; the loop asks the sink after it has delivered
  // something.
  sink->interval_us = 200'000;
  ASSERT_TRUE(loop().pass());
  EXPECT_EQ(intervals(), Sent{}) << "read when a frame has been delivered";
  media(script.frame(1, 0).all());
  ASSERT_TRUE(loop().pass());
  // Number 0 went to the first arrival report; the next one waits its 20 ms.
  EXPECT_EQ(intervals(), (Sent{{1, 200'000}}));
  ASSERT_TRUE(loop().pass());
  EXPECT_EQ(intervals(), Sent{}) << "not every pass";

  // The report on the second frame's arrival is due by now and takes number 2, so the repeated
  // interval gets 3.
  clock.advance_us(kFrameIntervalRepeatUs);
  ASSERT_TRUE(loop().pass());
  EXPECT_EQ(intervals(), (Sent{{3, 200'000}})) << "repeated while it stands, behind the arrival report";

  // The window goes: frames no longer wait for it.
  shared->video_sink.set(nullptr);
  media(script.frame(1, 0).all());
  ASSERT_TRUE(loop().pass());
  auto after = intervals();
  // With the sink gone an interval of 0 is sent, which withdraws the earlier wish; otherwise the
  // host would keep pacing its frames for a window that no longer exists.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].second, 0u);
}

// The first keyframe lost one fragment and the answer to the first NACK is
// lost too, on a path with a 60 ms round trip. The host (its real NACK rule)
// sends a fragment again at most once per round trip, so the viewer must not
// spend its asks within one round trip, whatever the link knew of the round
// trip when the loop started; else the keyframe never completes and nothing is
// shown until the host makes another.
TEST(ViewerRoundTrip, ALostResendIsAskedForAgainAfterARoundTrip) {
  // A request takes 30 ms to the host and a resend 30 ms back, so an answer cannot be seen sooner
  // than 60 ms after asking.
  constexpr std::uint64_t kPathRttUs = 60'000;
  constexpr std::uint64_t kOneWayUs = kPathRttUs / 2;
  constexpr std::size_t kLostIndex = 3;
  struct Case {
    const char* name;
    // The link's round trip when the loop starts and from the first packet
    // on; 0: none measured (its first pong was lost).
    std::uint64_t link_rtt_at_start;
    std::uint64_t link_rtt_later;
  };
  const Case cases[] = {
      {"known when the loop started", kPathRttUs, kPathRttUs},
      {"learned after the loop started", 0, kPathRttUs},
      {"not measured by the link", 0, 0},
      {"grown since the loop started", 10'000, kPathRttUs},
  };
  for (const auto& c : cases) {
    // The first value is in place before loop() builds the loop, and the second before its first
    // pass. This order is what separates a round trip known at the start from one learned later.
    LoopRig f;
    f.link->stats->srtt_us = c.link_rtt_at_start;
    (void)f.loop();
    f.link->stats->srtt_us = c.link_rtt_later;

    // There are no repair shards, so a resend is the one way for the lost fragment to arrive.
    const auto key = f.script.frame(8, 0, kKey);
    // The host's side is played by its real parts: the history keeps every fragment, the lost one
    // too, and the queue holds the sequence numbers that serve_nack agrees to send again.
    SendHistory history;
    for (const auto& p : key.fragments) history.insert(p);
    RetransmitQueue queue;
    // Packets on their way: (arrival time, packet), to the viewer or the host.
    std::vector<std::pair<std::uint64_t, proto::Packet>> to_viewer;
    std::vector<std::pair<std::uint64_t, proto::Packet>> to_host;
    for (std::size_t i = 0; i < key.fragments.size(); ++i)
      if (i != kLostIndex) to_viewer.emplace_back(f.clock.now_us(), key.fragments[i]);

    std::size_t resends = 0;
    // 2 ms steps, the pace of the loop's own wait for media.
    for (int step = 0; step < 300 && f.sink->seen.empty(); ++step) {
      const std::uint64_t now = f.clock.now_us();
      for (auto it = to_viewer.begin(); it != to_viewer.end();) {
        // Packets still on their way are stepped over and kept; erase() returns the next position,
        // so the iterator is advanced in just one of the two branches.
        if (it->first > now) {
          ++it;
          continue;
        }
        f.media({it->second});
        it = to_viewer.erase(it);
      }
      for (auto it = to_host.begin(); it != to_host.end();) {
        if (it->first > now) {
          ++it;
          continue;
        }
        // The host is given the path's true round trip whatever the viewer believes. A request
        // that comes too soon after a resend is therefore refused, and an impatient viewer would
        // use up its asks for nothing.
        for (std::uint32_t seq : it->second.get<proto::Nack>()->sequences)
          (void)serve_nack(history, queue, seq, now, kPathRttUs);
        it = to_host.erase(it);
      }
      for (; !queue.empty(); queue.pop()) {
        // The first resend is lost on the way.
        if (resends++ > 0) to_viewer.emplace_back(now + kOneWayUs, history.find(*queue.front())->packet);
      }
      ASSERT_TRUE(f.loop().pass()) << c.name;
      for (auto& p : f.sent_feedback())
        if (p.get<proto::Nack>()) to_host.emplace_back(f.clock.now_us() + kOneWayUs, std::move(p));
      // Time moves after the pass, so a request sent in this step is stamped with the time of the
      // pass that made it.
      f.clock.advance_us(2'000);
    }
    // A plain failure with continue lets the other cases still run, and keeps the checks below
    // from reading a frame that is not there.
    if (f.sink->seen.size() != 1) {
      ADD_FAILURE() << c.name << ": the keyframe was never completed, " << resends << " resends";
      continue;
    }
    EXPECT_EQ(f.sink->seen[0].bytes.size(), 8 * test::kTestPiece) << c.name;
    // One resend that was lost and one that arrived. A higher count would mean that the host sent
    // the fragment more often than needed.
    EXPECT_EQ(resends, 2u) << c.name << ": the lost resend was asked for once more";
  }
}

// A queue with room for one packet replaces the rig's and is filled at once. The feedback packet
// then finds no room: it is given up and counted, and the packet already queued stays. The test
// keeps rx, so the channel stays open and its length can be read.
TEST_F(LoopFixture, FullMeshQueueCountsADrop) {
  auto [tx, rx] = link::make_channel<proto::Packet>(1);
  link->mesh->frames = tx;
  ASSERT_EQ(tx.try_push(proto::Packet{}), link::PushResult::Accepted);
  send_feedback_packet(*link, proto::Packet{0, proto::KeyframeRequest{}});
  EXPECT_EQ(link->stats->dropped.load(), 1u);
  EXPECT_EQ(rx.size(), 1u);
}

}  // namespace
}  // namespace tr::media
