/*
 * Drives the host's video sender one pass at a time and looks at what it puts on the link. Frames
 * go in through a queue, are cut into numbered fragments with repair shards, and leave as fast as
 * the pacer allows; viewer packets go in through the media and control queues and change the
 * shared session state. SenderRig replaces sockets with channels and time with a manual clock, so
 * a test decides when budget, silence and timeouts build up. The usual order is push, pass, then
 * drain. The last test repeats the path over a loopback link with the real clock.
 */
#include "tr/media/video_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tr/link/link_testing.hpp"
#include "tr/media/media_send.hpp"
#include "tr/proto/fragment.hpp"
#include "tr/transport/seal.hpp"

namespace tr::media {
namespace {

// A fixed key for both ends of the rig: the link seals control datagrams with it and control_open
// opens them, so both sides must use this same function.
transport::SymmetricKey test_key() {
  transport::SymmetricKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

// Stands in for the computer's input: it keeps injected events in order and counts release calls
// apart from them, so a test can tell a single button let go from the release of everything.
class RecordingSink final : public session::InputSink {
 public:
  void inject(const session::InputEvent& event) override { events.push_back(event); }
  void release() override { ++releases; }
  bool takes_input() const override { return !view_only; }
  std::vector<session::InputEvent> events;
  int releases = 0;
  bool view_only = false;
};

// A mesh-shaped link whose queues the test holds: media-lane packets come out
// unsealed on `sent`, control datagrams sealed on `control_out`; the viewer's
// packets go in through `to_media` and `to_control`.
struct SenderRig {
  // Declared first because shared reads it while the members are initialized, and because the
  // sender keeps a pointer to it. Members are destroyed in reverse order, so the clock outlives
  // the sender.
  base::ManualClock clock{10'000'000};
  link::LinkHandle link = std::make_shared<link::MediaLink>();
  link::ChannelSender<proto::Packet> to_media;
  link::ChannelSender<proto::Packet> to_control;
  link::ChannelReceiver<proto::Packet> sent;
  link::ChannelReceiver<base::Bytes> control_out;
  // Key and lane epoch must match those of link->input_send in the constructor, or the status
  // datagrams would not open.
  transport::OpenState control_open{test_key(), link::lane_epoch(link::Lane::Input)};
  std::shared_ptr<SessionShared> shared = make_session_shared(1, clock.now_us());
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  HostFrameSender frames_in;
  std::unique_ptr<VideoSender> sender;

  // How the viewer's input reaches this computer.
  enum class Input { Injected, ViewOnly, LoggedOnly };

  // A small sent_capacity makes the mesh queue overflow on purpose; the default is large enough
  // that the tests which use it never fill it.
  explicit SenderRig(std::size_t sent_capacity = 100'000, std::shared_ptr<HostPrivacy> privacy = nullptr,
                     Input input = Input::Injected) {
    sink->view_only = input == Input::ViewOnly;
    std::shared_ptr<session::InputSink> taken = sink;
    // This sink replaces the recording one altogether, so rig.sink sees no events in this mode.
    if (input == Input::LoggedOnly) taken = std::make_shared<session::LogOnlyInputSink>();
    auto [media_tx, media_rx] = link::make_channel<proto::Packet>(link::kMediaQueueCapacity);
    auto [control_tx, control_rx] = link::make_channel<proto::Packet>(link::kControlQueueCapacity);
    auto [frames_tx, frames_rx] = link::make_channel<proto::Packet>(sent_capacity);
    auto [out_tx, out_rx] = link::make_channel<base::Bytes>(4096);
    to_media = media_tx;
    to_control = control_tx;
    sent = frames_rx;
    control_out = out_rx;
    link->media = media_rx;
    link->control = control_rx;
    // With a mesh part in place the sender hands its media packets to mesh->frames, where the test
    // reads them, and needs no socket.
    link->mesh = std::make_shared<link::MeshPart>();
    link->mesh->frames = frames_tx;
    link->mesh->outbound = out_tx;
    link->input_send = std::make_shared<link::LaneSendState>(test_key(), link::lane_epoch(link::Lane::Input));

    auto [tx, rx] = make_host_frame_channel();
    frames_in = tx;
    // A new session asks for a keyframe at once. Clearing the flag here means that a raised flag
    // later in a test comes from the sender.
    shared->force_keyframe.store(false);
    sender = std::make_unique<VideoSender>(rx, shared, link, std::move(taken),
                                           VideoSenderConfig{&clock, false, std::move(privacy), "s-7"});
  }

  std::vector<proto::Packet> drain_sent() {
    std::vector<proto::Packet> out;
    while (auto p = sent.try_pop()) out.push_back(std::move(*p));
    return out;
  }
  // Status lists travel as NACK packets on the control lane. Other datagrams are opened and
  // dropped, and the queue is empty afterwards, so two calls without a pass between them find
  // nothing the second time.
  std::vector<std::vector<std::uint32_t>> drain_status() {
    std::vector<std::vector<std::uint32_t>> out;
    while (auto d = control_out.try_pop()) {
      auto opened = transport::open_datagram(control_open, *d);
      EXPECT_TRUE(opened.ok());
      if (opened.ok() && opened->get<proto::Nack>()) out.push_back(opened->get<proto::Nack>()->sequences);
    }
    return out;
  }
  void push_frame(std::size_t size, bool keyframe = false, std::uint32_t input_seq = 0) {
    HostFrame f;
    f.bytes.assign(size, 0x5A);
    f.keyframe = keyframe;
    f.capture_us = 111;
    f.encode_done_us = 222;
    f.input_seq = input_seq;
    // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but goes
    // on, here with one frame fewer.
    ASSERT_EQ(frames_in.try_push(std::move(f)), link::PushResult::Accepted);
  }
};

TEST(VideoSenderTest, CutsFramesIntoFragmentsWithRepair) {
  struct Case {
    std::string name;
    std::size_t size;
    bool keyframe;
    std::vector<std::size_t> payloads;
    std::size_t repair;
  };
  // A piece holds 1,140 bytes, so 3,000 bytes give 1,140 + 1,140 + 720. An empty frame still sends
  // one fragment, which lets it carry its number and flags to the viewer.
  const std::vector<Case> cases = {
      {"exactly one piece", 1140, false, {1140}, 0},
      {"one byte more is two pieces", 1141, false, {1140, 1}, 0},
      {"an empty frame is one empty fragment", 0, false, {0}, 0},
      {"a keyframe gets two repair shards", 3000, true, {1140, 1140, 720}, 2},
  };
  for (const auto& c : cases) {
    SenderRig rig;
    rig.push_frame(c.size, c.keyframe, 7);
    ASSERT_TRUE(rig.sender->pass()) << c.name;
    const auto out = rig.drain_sent();
    ASSERT_EQ(out.size(), c.payloads.size() + c.repair) << c.name;
    // Fragments and repair shards share one run of sequence numbers: the keyframe uses 0 to 2 for
    // its pieces and 3 and 4 for repair.
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      const auto* f = out[i].get<proto::VideoFragment>();
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(out[i].sequence, seq++) << c.name;
      EXPECT_EQ(f->payload.size(), c.payloads[i]) << c.name;
      EXPECT_EQ(f->index, i) << c.name;
      EXPECT_EQ(f->count, c.payloads.size()) << c.name;
      // Each fragment names the number of repair shards too, so the viewer learns it from
      // whichever piece arrives first.
      EXPECT_EQ(f->parity_count, c.repair) << c.name;
      EXPECT_EQ(f->flags, c.keyframe ? kFlagKeyframe : 0) << c.name;
      EXPECT_EQ(f->frame_len, c.size) << c.name;
      EXPECT_EQ(f->codec, proto::kCodecIdH264) << c.name;
    }
    for (std::size_t j = 0; j < c.repair; ++j) {
      const auto& p = out[c.payloads.size() + j];
      ASSERT_NE(p.get<proto::FecParity>(), nullptr) << c.name;
      EXPECT_EQ(p.sequence, seq++) << c.name;
      EXPECT_EQ(p.get<proto::FecParity>()->parity_index, j) << c.name;
    }
    // The status list after the frame names it and the input it was made with.
    EXPECT_EQ(rig.drain_status(), (std::vector<std::vector<std::uint32_t>>{{1, 0, 0, 7}})) << c.name;
    EXPECT_EQ(rig.sender->counters().frames, 1u) << c.name;
  }
}

TEST(VideoSenderTest, FramesOverTheBacklogAreDroppedWithAKeyframeRequest) {
  SenderRig rig;
  // 200 fragments and 10 repair shards each; the pacer lets about 34 go at once.
  for (int i = 0; i < 4; ++i) rig.push_frame(200 * 1140);
  // Three frames of 210 packets are taken in this pass, 630 in all, and the fourth finds the
  // backlog too long.
  ASSERT_TRUE(rig.sender->pass());
  EXPECT_EQ(rig.sender->counters().frames, 3u);
  EXPECT_EQ(rig.sender->counters().frames_dropped, 1u);
  // The dropped frame uses up no number, so the next frame accepted will be number 3 and the
  // viewer sees no gap in the numbering.
  EXPECT_EQ(rig.sender->next_frame_number(), 3u);
  // Later frames refer to the one that was dropped, so the encoder has to start afresh from a
  // keyframe.
  EXPECT_TRUE(rig.shared->force_keyframe.load());
  EXPECT_GT(rig.sender->queued(), kMaxSendBacklog - 100);
  // Sending stopped at the pacer: nothing more leaves until time passes.
  const std::size_t first_burst = rig.drain_sent().size();
  EXPECT_GT(first_burst, 0u);
  EXPECT_LT(first_burst, 40u);
  ASSERT_TRUE(rig.sender->pass());
  EXPECT_TRUE(rig.drain_sent().empty());
  rig.clock.advance_us(5'000);  // 20 Mbit/s pacing: 12,500 bytes
  ASSERT_TRUE(rig.sender->pass());
  // A full fragment is 1,184 bytes on the wire, so 12,500 bytes pay for about 10.6 of them. Eleven
  // go, not another 34: time refills the budget at the pacing rate and does not renew the opening
  // burst.
  EXPECT_EQ(rig.drain_sent().size(), 11u);
}

TEST(VideoSenderTest, NackedFragmentsGoAgainWithTheirFirstSequence) {
  SenderRig rig;
  rig.push_frame(3 * 1140);
  ASSERT_TRUE(rig.sender->pass());
  ASSERT_EQ(rig.drain_sent().size(), 3u);

  proto::Nack nack;
  // Numbers 1 and 2 are the second and third fragments; 99 was never sent and is passed over
  // without an error.
  nack.sequences = {1, 2, 99};
  ASSERT_EQ(rig.to_media.try_push(proto::Packet{1, nack}), link::PushResult::Accepted);
  // Incoming packets are read after the sending step of a pass, so a resend takes two passes: one
  // to note the NACK, the next to send.
  ASSERT_TRUE(rig.sender->pass());  // handles the NACK at its end
  ASSERT_TRUE(rig.sender->pass());  // sends the retransmissions first
  auto again = rig.drain_sent();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].sequence, 1u);
  EXPECT_EQ(again[1].sequence, 2u);
  EXPECT_EQ(again[0].get<proto::VideoFragment>()->index, 1);
  EXPECT_EQ(rig.sender->counters().retransmissions, 2u);

  // Within 10 ms the same NACK is skipped.
  rig.clock.advance_us(5'000);
  // The packet has a new number but lists the same fragments. Only 5 ms have passed since they
  // were resent, and the copies may still be on their way.
  ASSERT_EQ(rig.to_media.try_push(proto::Packet{2, nack}), link::PushResult::Accepted);
  ASSERT_TRUE(rig.sender->pass());
  ASSERT_TRUE(rig.sender->pass());
  EXPECT_TRUE(rig.drain_sent().empty());
}

TEST(VideoSenderTest, ViewerSilenceOfMoreThanEightSecondsEndsTheSession) {
  SenderRig rig;
  proto::Packet press{1, proto::InputEvent{0, proto::PointerButton{1, true}}};
  // The press both refreshes the time the viewer was last heard and leaves a button held, which
  // the end of the session must undo.
  ASSERT_EQ(rig.to_control.try_push(press), link::PushResult::Accepted);
  ASSERT_TRUE(rig.sender->pass());
  EXPECT_EQ(rig.sink->events.size(), 1u);

  rig.clock.advance_us(kViewerSilentLimitUs);
  EXPECT_TRUE(rig.sender->pass()) << "8 s exactly is not yet silence";
  rig.clock.advance_us(1);
  // The limit is exclusive: 8,000,000 µs of silence still pass, 8,000,001 end the session.
  EXPECT_FALSE(rig.sender->pass());
  EXPECT_EQ(rig.shared->end_reason(), "The connection to the viewer was lost.");
  EXPECT_EQ(rig.shared->state.load(), kPhaseEnded);
  // The held button was let go, then everything else.
  ASSERT_EQ(rig.sink->events.size(), 2u);
  EXPECT_EQ(rig.sink->events[1].kind, session::InputEvent::Kind::Button);
  EXPECT_FALSE(rig.sink->events[1].down);
  EXPECT_EQ(rig.sink->releases, 1);
  // A finished sender keeps returning false and does not run its ending again, so input is
  // released once however often the loop calls it.
  EXPECT_FALSE(rig.sender->pass());
  EXPECT_EQ(rig.sink->releases, 1);
}

TEST(VideoSenderTest, StopEndsWithoutAReason) {
  SenderRig rig;
  rig.shared->stop.store(true);
  EXPECT_FALSE(rig.sender->pass());
  // A stop asked for on this side is no failure, so no reason is stored, but held input is
  // released all the same.
  EXPECT_FALSE(rig.shared->end_reason().has_value());
  EXPECT_EQ(rig.sink->releases, 1);
}

TEST(VideoSenderTest, AfterABacklogDropOnlyAKeyframeIsTaken) {
  SenderRig rig;
  for (int i = 0; i < 4; ++i) rig.push_frame(200 * 1140);
  ASSERT_TRUE(rig.sender->pass());
  ASSERT_EQ(rig.sender->counters().frames_dropped, 1u);
  // Lowered by hand as the encoder would on taking the request, so the check further down can tell
  // whether the next drop raises it again.
  rig.shared->force_keyframe.store(false);
  // Let the backlog drain; the delta frame that follows refers to the dropped
  // one and goes too, without asking for yet another keyframe.
  for (int i = 0; i < 200 && rig.sender->queued() > 0; ++i) {
    // The loop covers at most 200 * 20 ms = 4 s of clock time. That stays under the 8 s silence
    // limit, which matters because no viewer packet arrives here.
    rig.clock.advance_us(20'000);
    ASSERT_TRUE(rig.sender->pass());
    rig.drain_sent();
  }
  ASSERT_EQ(rig.sender->queued(), 0u);
  rig.push_frame(5'000);
  ASSERT_TRUE(rig.sender->pass());
  // The queue is empty by now, so this drop is due to the broken chain of references and not to
  // the backlog.
  EXPECT_EQ(rig.sender->counters().frames_dropped, 2u);
  EXPECT_FALSE(rig.shared->force_keyframe.load());
  rig.push_frame(5'000, true);
  rig.push_frame(5'000);
  ASSERT_TRUE(rig.sender->pass());
  // Three frames from the start plus the keyframe and the delta after it make five: the keyframe
  // mends the chain, so the delta that follows is taken again.
  EXPECT_EQ(rig.sender->counters().frames, 5u);
  EXPECT_EQ(rig.sender->counters().frames_dropped, 2u);
}

TEST(VideoSenderTest, ViewerPacketsKeepTheSessionAliveAndRaiseRequests) {
  struct Case {
    std::string name;
    proto::Packet packet;
    bool force_keyframe;
    bool recovery;
  };
  proto::Feedback report;
  report.entries = {{0, 5000}};
  const std::vector<Case> cases = {
      {"arrival report only keeps it alive", {1, report}, false, false},
      {"keyframe request", {1, proto::KeyframeRequest{0, 1}}, true, false},
      {"recovery request", {1, proto::LtrRefreshRequest{0}}, false, true},
      {"fragments from the viewer are ignored", {1, proto::VideoFragment{}}, false, false},
  };
  for (const auto& c : cases) {
    SenderRig rig;
    rig.shared->state.store(kPhaseAuthenticating);
    // Seven seconds pass twice, 14 s in all. The second pass succeeds only if the packet between
    // them has moved last_heard, even when its content is ignored, as with the fragment.
    rig.clock.advance_us(7'000'000);
    ASSERT_EQ(rig.to_media.try_push(c.packet), link::PushResult::Accepted) << c.name;
    ASSERT_TRUE(rig.sender->pass()) << c.name;
    // The first packet heard from the viewer takes the session from authenticating to live,
    // whatever its kind.
    EXPECT_EQ(rig.shared->state.load(), kPhaseLive) << c.name;
    EXPECT_EQ(rig.shared->last_heard.get(), rig.clock.now_us()) << c.name;
    EXPECT_EQ(rig.shared->force_keyframe.load(), c.force_keyframe) << c.name;
    EXPECT_EQ(rig.shared->recovery_requested.load(), c.recovery) << c.name;
    rig.clock.advance_us(7'000'000);
    EXPECT_TRUE(rig.sender->pass()) << c.name;
  }
}

// The encode loop paces itself by the interval the viewer's window last
// asked for; a session starts with none.
TEST(VideoSenderTest, TheWindowsFrameIntervalIsKeptForTheEncoder) {
  SenderRig rig;
  EXPECT_EQ(rig.shared->frame_interval_us.load(), 0u);
  std::uint32_t seq = 1;
  // The largest permitted interval is kept as it is, and the final 0 takes the limit off again.
  // None of these values may cost a keyframe.
  for (std::uint32_t asked : {200'000u, 33'000u, proto::kMostFrameIntervalUs, 0u}) {
    SCOPED_TRACE(asked);
    ASSERT_EQ(rig.to_media.try_push(proto::Packet{seq++, proto::FrameInterval{asked}}), link::PushResult::Accepted);
    ASSERT_TRUE(rig.sender->pass());
    EXPECT_EQ(rig.shared->frame_interval_us.load(), asked);
    EXPECT_FALSE(rig.shared->force_keyframe.load());
  }
}

// The newest keyframe is frame 2, taken at t0. A request made before the
// viewer could have it is answered by it; one that says the viewer gave it
// up, one that comes long after it, and a window's own request get a new one.
TEST(VideoSenderTest, AKeyframeOnItsWayAnswersRequestsMadeBeforeItCouldArrive) {
  struct Case {
    const char* name;
    std::uint64_t after_us;
    proto::KeyframeRequest request;
    bool new_keyframe;
  };
  // A request carries a frame number and a reason. Number 1 lies before keyframe 2, which
  // therefore answers it; 2 and 3 do not, as the loss is the keyframe itself or comes after it. A
  // request with the user reason gets a new keyframe even with number 1.
  const Case cases[] = {
      {"nothing shown yet, the keyframe is on its way", 200'000, {0, proto::kKeyframeReasonBeforeFirstFrame}, false},
      {"frames lost before the keyframe", 200'000, {1, proto::kKeyframeReasonLater}, false},
      {"the keyframe itself was given up", 200'000, {2, proto::kKeyframeReasonLater}, true},
      {"a frame after the keyframe was lost", 200'000, {3, proto::kKeyframeReasonLater}, true},
      {"nothing shown a second after the keyframe", 1'000'001, {0, proto::kKeyframeReasonBeforeFirstFrame}, true},
      {"a window asks for its own picture", 200'000, {1, proto::kKeyframeReasonUser}, true},
  };
  for (const auto& c : cases) {
    SenderRig rig;
    rig.push_frame(1000);
    rig.push_frame(1000);
    rig.push_frame(3000, true);
    rig.push_frame(1000);
    ASSERT_TRUE(rig.sender->pass()) << c.name;
    ASSERT_EQ(rig.sender->next_frame_number(), 4u) << c.name;
    // The clock sets the keyframe's age when the request arrives: at 200 ms it may still be
    // travelling, while at 1,000,001 µs it no longer counts as an answer.
    rig.clock.advance_us(c.after_us);
    ASSERT_EQ(rig.to_media.try_push(proto::Packet{1, c.request}), link::PushResult::Accepted) << c.name;
    ASSERT_TRUE(rig.sender->pass()) << c.name;
    EXPECT_EQ(rig.shared->force_keyframe.load(), c.new_keyframe) << c.name;
    // Each request is counted, also one that the earlier keyframe answers, so the two counters
    // together show how many keyframes were saved.
    EXPECT_EQ(rig.sender->counters().keyframe_requests, 1u) << c.name;
    EXPECT_EQ(rig.sender->counters().keyframe_requests_answered, c.new_keyframe ? 0u : 1u) << c.name;
  }
}

// How the session's end travels: the sender tells the viewer when it stops
// or gives up on a silent viewer, and ends at once when the viewer tells it.
TEST(VideoSenderTest, SessionEndIsSaidUnlessTheViewerSaidItFirst) {
  struct Case {
    const char* name;
    bool stop;
    std::uint64_t after_us;
    bool viewer_ended;
    std::optional<std::string> reason;
    std::size_t ends_sent;
    std::uint8_t why = proto::kSessionEndUnspecified;         // what the host says of it
    std::uint8_t viewer_why = proto::kSessionEndUnspecified;  // what the viewer's end says
    // Defaults to why, as the reason set on the host is normally the one sent. The silent viewer
    // is the exception: nobody set a reason there, and the sender itself reports a lost link.
    std::uint8_t why_sent = why;
  };
  const std::string lost = "The connection to the viewer was lost.";
  // The reason kept on this side and the code sent to the viewer are separate: a host stop stores
  // no text but still sends its code. When the viewer ended the session, its code picks the text
  // and nothing is sent back.
  const Case cases[] = {
      {"the host stops the session", true, 0, false, std::nullopt, kSessionEndCopies},
      {"the host's person ends the session", true, 0, false, std::nullopt, kSessionEndCopies,
       proto::kSessionEndByPerson},
      {"the host's program is closing", true, 0, false, std::nullopt, kSessionEndCopies,
       proto::kSessionEndProgramClosed},
      {"a silent viewer", false, kViewerSilentLimitUs + 1, false, lost, kSessionEndCopies,
       proto::kSessionEndUnspecified, proto::kSessionEndUnspecified, proto::kSessionEndLinkLost},
      {"the viewer ended it", false, 0, true, "The viewer ended the session.", 0},
      {"the viewer heard nothing from this host", false, 0, true, lost, 0, proto::kSessionEndUnspecified,
       proto::kSessionEndLinkLost},
  };
  for (const auto& c : cases) {
    SenderRig rig;
    rig.push_frame(3000, true);
    ASSERT_TRUE(rig.sender->pass()) << c.name;
    (void)rig.drain_sent();
    // Set before the pass that sees the stop flag, because that pass copies it into the end
    // packets.
    rig.shared->end_why = c.why;
    rig.shared->stop = c.stop;
    rig.clock.advance_us(c.after_us);
    if (c.viewer_ended) {
      ASSERT_EQ(rig.to_media.try_push(proto::Packet{1, proto::SessionEnd{c.viewer_why}}), link::PushResult::Accepted)
          << c.name;
    }
    EXPECT_FALSE(rig.sender->pass()) << c.name;
    EXPECT_EQ(rig.shared->end_reason(), c.reason) << c.name;
    std::vector<std::uint32_t> numbers;
    for (const auto& p : rig.drain_sent())
      if (const auto* end = p.get<proto::SessionEnd>()) {
        numbers.push_back(p.sequence);
        EXPECT_EQ(end->why, c.why_sent) << c.name;
      }
    EXPECT_EQ(numbers.size(), c.ends_sent) << c.name;
    // Numbered on from the frame's fragments and repair (3 + 2): the number
    // seals the datagram, so none may repeat.
    if (c.ends_sent == 2) {
      // The end is sent in two copies, since a datagram may get lost. Each has a number of its
      // own, although the content is the same.
      EXPECT_EQ(numbers, (std::vector<std::uint32_t>{5, 6})) << c.name;
    }
  }
}

// The host's privacy screen as a test sees it: requests answered when the
// test says so, the sessions whose end was told.
class FakeHostPrivacy final : public HostPrivacy {
 public:
  // Keeps the reply instead of calling it, so a test can look at the time between a request and
  // its answer.
  void request(const std::string& session_id, const proto::PrivacyRequest& request, Reply reply) override {
    asked.push_back(session_id + " " + std::to_string(request.request_id));
    replies.push_back({request, std::move(reply)});
  }
  void session_ended(const std::string& session_id) override { ended.push_back(session_id); }
  void answer_all(bool active) {
    for (auto& [request, reply] : replies) {
      proto::PrivacyStatus s;
      s.request_id = request.request_id;
      s.active = active;
      reply(s);
    }
    // Cleared only after the loop: a reply that made a new request while the loop runs would add
    // to replies and invalidate the iteration.
    replies.clear();
  }
  std::vector<std::string> asked;
  std::vector<std::pair<proto::PrivacyRequest, Reply>> replies;
  std::vector<std::string> ended;
};

// Empties the media queue and drops whatever is no privacy answer, so frames or end packets have
// to be drained before this is called if a test needs them.
std::vector<proto::PrivacyStatus> privacy_answers(SenderRig& rig) {
  std::vector<proto::PrivacyStatus> out;
  for (const auto& p : rig.drain_sent())
    if (const auto* s = p.get<proto::PrivacyStatus>()) out.push_back(*s);
  return out;
}

// The viewer's privacy requests: handed to the host's privacy screen once
// per id, answered on the media lane, refused to a viewer that may not
// control this computer, and the session's end told once whichever way it ends.
TEST(VideoSenderTest, PrivacyRequestsReachTheHostsScreenOncePerIdAndEndWithTheSession) {
  auto privacy = std::make_shared<FakeHostPrivacy>();
  SenderRig rig(100'000, privacy);
  // Pushes one request and runs one pass, which both reads it and sends an answer that is already
  // known. An answer given later by the screen needs a further pass.
  const auto request = [&](std::uint32_t seq, std::uint32_t id, proto::PrivacyAction action) {
    ASSERT_EQ(rig.to_media.try_push(proto::Packet{seq, proto::PrivacyRequest{id, action}}), link::PushResult::Accepted);
    ASSERT_TRUE(rig.sender->pass());
  };
  request(1, 1, proto::PrivacyAction::On);
  // The session id comes from the sender's configuration, not from the viewer's packet.
  EXPECT_EQ(privacy->asked, (std::vector<std::string>{"s-7 1"}));
  EXPECT_TRUE(privacy_answers(rig).empty()) << "nothing before the screen answers";
  privacy->answer_all(true);
  ASSERT_TRUE(rig.sender->pass());
  auto answers = privacy_answers(rig);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].request_id, 1u);
  EXPECT_TRUE(answers[0].active);

  request(2, 1, proto::PrivacyAction::On);  // a resend: the same answer, not acted on again
  // The stored answer goes out within the same pass, without asking the screen, so a lost answer
  // is made good by a simple resend.
  answers = privacy_answers(rig);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].active);
  // Ids are compared across the wrap of 32 bits: 0xFFFFFFFF is two steps before 1, so this request
  // is older and gets no answer at all.
  request(3, 0xFFFFFFFF, proto::PrivacyAction::Off);  // older than 1: a late copy
  EXPECT_TRUE(privacy_answers(rig).empty());
  EXPECT_EQ(privacy->asked.size(), 1u);

  EXPECT_TRUE(privacy->ended.empty());
  rig.shared->stop = true;
  EXPECT_FALSE(rig.sender->pass());
  EXPECT_EQ(privacy->ended, (std::vector<std::string>{"s-7"}));
  // Destroying the sender also ends the session, so this checks that the ending done by the stop
  // is not told a second time.
  rig.sender.reset();
  EXPECT_EQ(privacy->ended.size(), 1u) << "told once";
}

TEST(VideoSenderTest, PrivacyRequestsAreRefusedOrAnsweredByWhatTheSessionMay) {
  using Input = SenderRig::Input;
  struct Case {
    const char* name;
    bool with_privacy;
    Input input;
    proto::PrivacyAction action;
    std::optional<proto::PrivacyResult> at_once;  // nothing: handed to the screen
  };
  // Switching needs a sink that takes input, while asking for the state does not. A host without a
  // privacy screen answers that the request failed, so the viewer is not left waiting.
  const Case cases[] = {
      {"a controlling viewer switches", true, Input::Injected, proto::PrivacyAction::On, std::nullopt},
      {"a view-only viewer may not switch on", true, Input::ViewOnly, proto::PrivacyAction::On,
       proto::PrivacyResult::NoControl},
      {"nor off", true, Input::ViewOnly, proto::PrivacyAction::Off, proto::PrivacyResult::NoControl},
      {"but may ask how it stands", true, Input::ViewOnly, proto::PrivacyAction::Query, std::nullopt},
      {"input only logged here (no XTEST) is view-only too", true, Input::LoggedOnly, proto::PrivacyAction::On,
       proto::PrivacyResult::NoControl},
      {"a host without a privacy screen", false, Input::Injected, proto::PrivacyAction::On,
       proto::PrivacyResult::Failed},
  };
  for (const auto& c : cases) {
    auto privacy = c.with_privacy ? std::make_shared<FakeHostPrivacy>() : nullptr;
    SenderRig rig(100'000, privacy, c.input);
    ASSERT_EQ(rig.to_media.try_push(proto::Packet{1, proto::PrivacyRequest{5, c.action}}), link::PushResult::Accepted);
    ASSERT_TRUE(rig.sender->pass()) << c.name;
    const auto answers = privacy_answers(rig);
    if (c.at_once) {
      ASSERT_EQ(answers.size(), 1u) << c.name;
      EXPECT_EQ(answers[0].request_id, 5u) << c.name;
      EXPECT_EQ(answers[0].result, *c.at_once) << c.name;
      if (privacy) {
        EXPECT_TRUE(privacy->asked.empty()) << c.name;
      }
    } else {
      EXPECT_TRUE(answers.empty()) << c.name;
      EXPECT_EQ(privacy->asked.size(), 1u) << c.name;
    }
    // No stop flag was raised here, so the destructor alone has to tell the screen that the
    // session is over. A screen that was never asked has nothing to undo and hears nothing.
    rig.sender.reset();
    if (privacy) {
      EXPECT_EQ(privacy->ended.size(), c.at_once ? 0u : 1u) << c.name << ": only a session that asked is told";
    }
  }
}

TEST(VideoSenderTest, ReferenceFramesArePendingUntilTheViewerAcknowledges) {
  SenderRig rig;
  // Starts generation 1, which the frame below must name; a reference frame of another generation
  // would not become pending.
  rig.shared->ltr.with([](LtrState& ltr) { ltr.begin_generation(); });
  HostFrame f;
  f.bytes.assign(10, 1);
  f.ltr_token = 77;
  f.ltr_generation = 1;
  ASSERT_EQ(rig.frames_in.try_push(std::move(f)), link::PushResult::Accepted);
  ASSERT_TRUE(rig.sender->pass());
  auto out = rig.drain_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].get<proto::VideoFragment>()->flags, kFlagLtrToken);
  EXPECT_EQ(rig.shared->ltr.get().pending.size(), 1u);

  // The viewer acknowledges by frame number, and this is frame 0. The sender looks up the pending
  // entry and hands on its token, 77, which is what the encoder knows the frame by.
  ASSERT_EQ(rig.to_media.try_push(proto::Packet{1, proto::LtrAck{0}}), link::PushResult::Accepted);
  ASSERT_TRUE(rig.sender->pass());
  const LtrState ltr = rig.shared->ltr.get();
  EXPECT_TRUE(ltr.pending.empty());
  EXPECT_EQ(ltr.acked, (std::deque<std::uint64_t>{77}));
}

TEST(VideoSenderTest, PublishesTheEncoderRateEveryPass) {
  SenderRig rig;  // balanced: 15 Mbit/s asked, the controller starts at 8
  ASSERT_TRUE(rig.sender->pass());
  // The first pass already replaces the preset's 15,000,000 with the controller's starting rate.
  EXPECT_EQ(rig.shared->target_bitrate.load(), 8'000'000u);
  rig.push_frame(10 * 1140, true);  // 2 repair shards for 10 fragments
  ASSERT_TRUE(rig.sender->pass());
  // Two repair shards for ten fragments are a share of 0.2, which counts in full from the first
  // frame: 8,000,000 / 1.2 = 6,666,666.
  EXPECT_EQ(rig.shared->target_bitrate.load(), static_cast<std::uint32_t>(8'000'000 / 1.2));
}

TEST(VideoSenderTest, InputIsAppliedInOrderAndAcknowledged) {
  SenderRig rig;
  for (std::uint32_t s : {1u, 3u}) {
    ASSERT_EQ(rig.to_control.try_push(proto::Packet{s, proto::InputEvent{0, proto::PointerMove{}}}),
              link::PushResult::Accepted);
  }
  ASSERT_TRUE(rig.sender->pass());
  // Number 3 is held back because 2 has not come yet, so just one event is injected and
  // acknowledged.
  EXPECT_EQ(rig.shared->last_input_seq.load(), 1u);
  EXPECT_EQ(rig.shared->input_injected.load(), 1u);
  // The second value is the last input applied. No frame has been sent yet, which the third value
  // shows as 0xFFFFFFFF, since 0 would name the first frame.
  EXPECT_EQ(rig.drain_status(), (std::vector<std::vector<std::uint32_t>>{{1, 1, 0xFFFF'FFFF, 0}}));
  ASSERT_EQ(rig.to_control.try_push(proto::Packet{2, proto::InputEvent{0, proto::PointerMove{}}}),
            link::PushResult::Accepted);
  ASSERT_TRUE(rig.sender->pass());
  // The arrival of 2 closes the gap and releases the 3 that was waiting, so a single packet moves
  // the count from 1 to 3.
  EXPECT_EQ(rig.shared->last_input_seq.load(), 3u);
  EXPECT_EQ(rig.shared->input_injected.load(), 3u);
}

TEST(VideoSenderTest, AFullMeshQueueCountsAsSentAndDropped) {
  SenderRig rig(2);
  rig.push_frame(5 * 1140);
  ASSERT_TRUE(rig.sender->pass());
  EXPECT_EQ(rig.sender->queued(), 0u);
  EXPECT_EQ(rig.drain_sent().size(), 2u);
  // Of five fragments two fit. The other three leave the sender's own queue as well and are
  // counted as dropped on the link, so a blocked mesh does not hold up later frames.
  EXPECT_EQ(rig.link->stats->dropped.load(), 3u);
}

}  // namespace
}  // namespace tr::media

namespace tr::media {
namespace {

TEST(VideoSenderLinkTest, FramesAndStatusReachTheViewerOverARealLink) {
  auto pair = link::make_loopback_link_pair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  auto shared = make_session_shared(1);
  auto [tx, rx] = make_host_frame_channel();
  auto sink = std::make_shared<session::LogOnlyInputSink>();
  VideoSender sender(rx, shared, pair->host, sink, VideoSenderConfig{&base::MonotonicClock::instance(), false});

  HostFrame frame;
  frame.keyframe = true;
  // Neighbouring pieces start at different points of the byte pattern, so a piece copied to the
  // wrong place would show in the comparison.
  for (int i = 0; i < 5000; ++i) frame.bytes.push_back(static_cast<std::uint8_t>(i * 13));
  const base::Bytes original = frame.bytes;
  ASSERT_EQ(tx.try_push(std::move(frame)), link::PushResult::Accepted);
  // One pass is enough: seven datagrams of at most about 1,200 bytes fit well within the opening
  // budget of the pacer.
  ASSERT_TRUE(sender.pass());

  // Five fragments and two repair shards, in any order the socket gives them.
  base::Bytes rebuilt(original.size());
  std::size_t fragments = 0;
  std::size_t repair = 0;
  while (fragments + repair < 7) {
    // The wait is bounded, so a lost datagram fails the test after five seconds, with the counts
    // so far, and does not hang it.
    auto packet = pair->controller->media.pop_wait(std::chrono::seconds(5));
    ASSERT_TRUE(packet.has_value()) << fragments << " fragments, " << repair << " repair";
    if (const auto* f = packet->get<proto::VideoFragment>()) {
      // Each piece but the last is full, so index times the piece size is its offset: index 4
      // starts at 4,560 and carries the last 440 bytes.
      std::copy(f->payload.begin(), f->payload.end(), rebuilt.begin() + f->index * proto::kVideoPieceSize);
      ++fragments;
    } else if (packet->get<proto::FecParity>()) {
      ++repair;
    }
  }
  EXPECT_EQ(fragments, 5u);
  EXPECT_EQ(repair, 2u);
  EXPECT_EQ(rebuilt, original);
  auto status = pair->controller->control.pop_wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  // Frame 0 went out, no input was applied and the frame names none, hence the three zeros.
  EXPECT_EQ(status->get<proto::Nack>()->sequences, (std::vector<std::uint32_t>{1, 0, 0, 0}));
}

}  // namespace
}  // namespace tr::media
