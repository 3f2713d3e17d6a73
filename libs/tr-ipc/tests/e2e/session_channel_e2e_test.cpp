// The session commands between two processes: the headless engine node
// hosts, this process views through the dispatcher as the page would. The
// video channel's messages must carry checkable headers and decodable H.264;
// input and keyframe requests must reach the other process.

#include <algorithm>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ask_after_chain.hpp"
#include "viewer_frames.hpp"
#include "ipc_test_util.hpp"
#include "tr/base/clock.hpp"
#include "tr/engine/remote.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/ipc/hosting_switch.hpp"
#include "tr/ipc/memory_channel.hpp"
#include "tr/link/refusal.hpp"
#include "tr/ipc/session_commands.hpp"
#include "tr/ipc/video_channel.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/local_engine.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/udp_fixtures.hpp"
#include "tr/video/annexb.hpp"

namespace tr::ipc {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kNode = testsupport::engine_node_path();

// An H.264 decoder that counts what it could decode.
class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    opened_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~H264Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool opened() const { return opened_; }
  // True when the access unit was accepted and yielded a picture.
  bool decode(base::ByteView au) {
    if (av_new_packet(packet_, static_cast<int>(au.size())) != 0) return false;
    std::copy(au.begin(), au.end(), packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return false;
    width_ = frame_->width;
    height_ = frame_->height;
    av_frame_unref(frame_);
    return true;
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool opened_ = false;
  int width_ = 0;
  int height_ = 0;
};

std::vector<int> nal_types(base::ByteView au) {
  std::vector<int> types;
  for (base::ByteView unit : video::split_annexb(au))
    if (!unit.empty()) types.push_back(unit[0] & 0x1F);
  return types;
}

using test::AskAfterChain;
using testsupport::LocalEngine;
using testsupport::make_local_engine;

class SessionChannelE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kNode)) << kNode;
    ASSERT_TRUE(service_.start());
    service_.set_relay({relay_.address()});
    ::setenv("TR_LINK_LOOPBACK", "1", 1);
  }
  void TearDown() override { ::unsetenv("TR_LINK_LOOPBACK"); }

  std::vector<std::string> node(const testsupport::TempDir& dir, std::vector<std::string> rest) {
    std::vector<std::string> argv = {kNode, dir.path().string(), service_.base_url()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  // This process's engine connects to the host node with the id and code it
  // printed.
  void view(ChildProcess& host, LocalEngine& viewer, std::string& session) {
    const std::string id = host.line_starting("id ").value_or("");
    const std::string code = host.line_starting("code ").value_or("");
    ASSERT_FALSE(id.empty()) << "the host printed:\n" << host.transcript();
    viewer = make_local_engine(view_dir_.path(), service_.base_url());
    ASSERT_TRUE(viewer.engine) << viewer.error;
    auto connected = viewer.engine->connect(ConnectRequest{id, code, SecretKind::OneTimeCode});
    ASSERT_TRUE(connected) << connected.error().text;
    session = connected->session_id;
  }

  // The host's next report line of this kind for the session.
  static std::optional<std::string> report(ChildProcess& host, const std::string& kind, const std::string& session) {
    if (!host.write_line("report")) return std::nullopt;
    return host.line_starting(kind + " " + session + " ", 60s);
  }

  tr::test::RdvTestService service_;
  testsupport::UdpRelay relay_;
  testsupport::TempDir host_dir_;
  testsupport::TempDir view_dir_;
  const std::vector<std::string> env_ = {"TR_LINK_LOOPBACK=1"};
};

// Waits until `channel` holds at least `count` messages, keeping them in `out`.
void collect(MemoryByteChannel& channel, std::vector<base::Bytes>& out, std::size_t count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& m : channel.take()) out.push_back(std::move(m));
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(SessionChannelE2e, VideoInputAndKeyframeRequestsCrossBetweenProcesses) {
  ChildProcess host(node(host_dir_, {"host"}), env_);
  LocalEngine viewer;
  std::string session;
  ASSERT_NO_FATAL_FAILURE(view(host, viewer, session));
  ASSERT_EQ(host.line_starting("live "), session);

  Services services = test::fake_services(std::make_shared<test::FakeEngine>());
  services.video->engine = viewer.engine;
  Dispatcher dispatcher(services);
  register_session_commands(dispatcher,
                            std::make_shared<SessionCommands>(SessionCommandsConfig{services.video, {}, nullptr}));

  // Two windows' channels; the page names them by id.
  auto first = std::make_shared<MemoryByteChannel>();
  auto second = std::make_shared<MemoryByteChannel>();
  auto call = [&](std::string_view name, const std::string& args) {
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto future = promise->get_future();
    CallContext context{"viewer-" + session + "-remote-0", [&](std::uint32_t channel) -> std::shared_ptr<ByteChannel> {
                          if (channel == 7) return first;
                          if (channel == 8) return second;
                          return nullptr;
                        }};
    dispatcher.invoke(context, name, args, [promise](InvokeResult r) { promise->set_value(std::move(r)); });
    return future.wait_for(60s) == std::future_status::ready ? future.get() : InvokeResult{false, "<no answer>"};
  };
  const std::string sid = "\"sessionId\":\"" + session + "\"";

  // --- video: headers check out and the frames decode -----------------------
  // The window attaches once the session's frames flow, as a page that opens
  // its window late does: the keyframe that started the stream went to no
  // window, the frames up to the next keyframe are of no use to this one, and
  // the keyframe request the attach makes must bring it a picture.
  ASSERT_TRUE(test::frames_delivered(*viewer.engine, session, 3, 120s)) << "the session delivered no frames";
  EXPECT_EQ(call("attach_video", "{" + sid + ",\"onAu\":7}"), test::ok("null"));
  std::vector<base::Bytes> messages;
  const auto video_deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < video_deadline) {
    collect(*first, messages, messages.size() + 1, 1s);
    if (messages.size() >= test::first_keyframe(messages) + 40) break;
  }
  const std::size_t key = test::first_keyframe(messages);
  ASSERT_LT(key, messages.size()) << "no keyframe reached the window among " << messages.size() << " frames";
  ASSERT_GE(messages.size(), key + 40);
  RecordProperty("frames_before_keyframe", static_cast<int>(key));
  const std::uint64_t engine_now = base::uptime_us();
  H264Decoder decoder;
  ASSERT_TRUE(decoder.opened());
  std::size_t decoded = 0;
  std::optional<std::uint32_t> previous_number;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto m = decode_video_frame_message(messages[i]);
    ASSERT_TRUE(m) << i << ": " << m.error();
    ASSERT_FALSE(m->payload.empty()) << i;
    if (i == key) {
      const auto types = nal_types(m->payload);
      EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "sequence parameters";
      EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end()) << "picture parameters";
    }
    if (previous_number) {
      EXPECT_GT(m->header.frame_number, *previous_number) << i;
    }
    previous_number = m->header.frame_number;
    // Both times are on this process's engine clock (the one engine_clock_us reads).
    EXPECT_LE(m->header.send_time_us, engine_now) << i;
    EXPECT_LT(engine_now - m->header.send_time_us, 150'000'000u) << i;
    EXPECT_LT(m->header.frame_time_us > m->header.send_time_us ? m->header.frame_time_us - m->header.send_time_us
                                                               : m->header.send_time_us - m->header.frame_time_us,
              2'000'000u)
        << i << ": frame time and send time lie on one clock";
    // A window decodes nothing before a keyframe (the page drops those frames).
    if (i >= key && decoder.decode(m->payload)) ++decoded;
  }
  EXPECT_GE(decoded + 2, messages.size() - key)
      << "every frame from the keyframe on decodes (the decoder may hold one back)";
  EXPECT_GT(decoder.width(), 0);

  // --- keyframe request: reaches the host's sender -------------------------
  // The attach asked for one already (its window decodes nothing before a
  // keyframe); the window's own request is the second.
  std::string kfr = "0";
  for (int i = 0; i < 50 && kfr == "0"; ++i) {
    kfr = report(host, "kfr", session).value_or("0");
    if (kfr == "0") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(kfr, "1") << "the attach's keyframe request reached the host once";
  EXPECT_EQ(call("request_keyframe", "{" + sid + "}"), test::ok("null"));
  for (int i = 0; i < 50 && kfr == "1"; ++i) {
    kfr = report(host, "kfr", session).value_or("1");
    if (kfr == "1") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(kfr, "2") << "the window's keyframe request reached the host once";

  // --- input: in order, exactly once ---------------------------------------
  std::string expected;
  for (int batch = 0; batch < 20; ++batch) {
    std::string events;
    for (int k = 1; k <= 10; ++k) {
      const int x = batch * 10 + k;
      events += std::string(events.empty() ? "" : ",") + "{\"kind\":\"move\",\"x\":" + std::to_string(x) +
                ",\"y\":5,\"seq\":" + std::to_string(x) + "}";
      expected += std::string(expected.empty() ? "" : ",") + std::to_string(x);
    }
    ASSERT_EQ(call("session_input", "{" + sid + ",\"events\":[" + events + "]}"), test::ok("null")) << batch;
  }
  std::string moves;
  for (int i = 0; i < 50 && moves != expected; ++i) {
    moves = report(host, "moves", session).value_or("");
    if (moves != expected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(moves, expected);

  // --- a second window takes the session's frames over ----------------------
  EXPECT_EQ(call("attach_video", "{" + sid + ",\"onAu\":8}"), test::ok("null"));
  (void)first->take();
  std::vector<base::Bytes> later;
  collect(*second, later, 10, 60s);
  EXPECT_GE(later.size(), 10u);
  EXPECT_TRUE(first->take().empty()) << "the first window no longer gets frames";

  EXPECT_TRUE(viewer.engine->end_session(session));
}

// A window that asks for frames further apart than the stream sends them.
// Frame times are the host's capture times on this clock.
class PacedSink final : public media::VideoSink {
 public:
  void take(const media::ReceivedFrame& frame) override {
    std::lock_guard lock(mutex_);
    times_.push_back(frame.frame_time_us);
  }
  std::uint64_t frame_interval_us() override { return interval_us.load(); }

  // Waits until `gaps` gaps in a row between the frames taken from now on
  // each fit `fits`; false when they have not within `limit`.
  template <class Fits>
  bool gaps_in_a_row(std::size_t gaps, Fits fits, std::chrono::seconds limit) {
    std::size_t from = 0;
    {
      std::lock_guard lock(mutex_);
      from = times_.size();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t run = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (; from + 1 < times_.size(); ++from) {
          run = fits(times_[from + 1] - std::min(times_[from + 1], times_[from])) ? run + 1 : 0;
          if (run >= gaps) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::atomic<std::uint64_t> interval_us{0};

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> times_;
};

// The viewer's window asks for 200 ms between frames: the remote host's
// frames come that far apart, and as fast as before once the ask is gone.
TEST_F(SessionChannelE2e, ARemoteHostSendsNoMoreFramesThanTheViewersWindowTakes) {
  ChildProcess host(node(host_dir_, {"host"}), env_);
  LocalEngine viewer;
  std::string session;
  ASSERT_NO_FATAL_FAILURE(view(host, viewer, session));
  ASSERT_TRUE(test::frames_delivered(*viewer.engine, session, 3, 120s)) << "the session delivered no frames";

  auto sink = std::make_shared<PacedSink>();
  ASSERT_TRUE(viewer.engine->attach_video_sink(session, sink));
  auto closer_than = [](std::uint64_t us) { return [us](std::uint64_t gap) { return gap < us; }; };
  auto at_least = [](std::uint64_t us) { return [us](std::uint64_t gap) { return gap >= us; }; };
  EXPECT_TRUE(sink->gaps_in_a_row(1, closer_than(100'000), 60s))
      << "no ask: the host sends more than 10 frames a second";

  sink->interval_us = 200'000;
  // A few milliseconds spare for the clock offset's estimate moving between frames.
  EXPECT_TRUE(sink->gaps_in_a_row(5, at_least(190'000), 30s)) << "five frames in a row at least 200 ms apart";

  sink->interval_us = 0;
  EXPECT_TRUE(sink->gaps_in_a_row(3, closer_than(100'000), 30s)) << "the ask withdrawn, the host is fast again";
  EXPECT_TRUE(viewer.engine->end_session(session));
}

TEST_F(SessionChannelE2e, HostingSwitchAndConsentRoundTripWithAViewerProcess) {
  LocalEngine host = make_local_engine(host_dir_.path(), service_.base_url());
  ASSERT_TRUE(host.engine) << host.error;
  auto identity = host.engine->get_identity();
  ASSERT_TRUE(identity) << identity.error().text;

  auto events = std::make_shared<RecordingEventSink>();
  Services services = test::fake_services(std::make_shared<test::FakeEngine>());
  services.video->engine = host.engine;
  Dispatcher dispatcher(services);
  testsupport::TempDir config_dir;
  SessionCommandsConfig config;
  config.video = services.video;
  config.hosting.config_dir = [&]() -> base::Result<std::filesystem::path, std::string> { return config_dir.path(); };
  config.hosting.credentials = std::make_shared<host_service::MemoryCredentialStore>();
  config.hosting.incoming = services.incoming;
  config.hosting.permissions = services.permissions;
  config.hosting.consent = ui_consent_prompter(events, services.consents, config.hosting.config_dir);
  config.hosting.agent.wrap_gate = [](std::shared_ptr<IncomingGate> chain,
                                      host_service::AgentDecisionHook) -> std::shared_ptr<IncomingGate> {
    return std::make_shared<AskAfterChain>(std::move(chain));
  };
  register_session_commands(dispatcher, std::make_shared<SessionCommands>(std::move(config)));

  const auto on = test::call(dispatcher, "host_set_enabled", R"({"enabled":true})").result;
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_EQ(base::Json::parse(on.json)["hosting"], true);

  // Waits for the next consent prompt and answers it from the main window.
  std::size_t seen = 0;
  auto answer_next = [&](const std::string& answer) {
    for (int i = 0; i < 600; ++i) {
      const auto all = events->events();
      for (; seen < all.size(); ++seen) {
        if (all[seen].name != "host://consent") continue;
        const std::string id = base::Json::parse(all[seen].payload)["id"].get<std::string>();
        ++seen;
        return test::call(dispatcher, "host_consent_answer", R"({"id":")" + id + R"(","answer":")" + answer + R"("})")
            .result;
      }
      std::this_thread::sleep_for(100ms);
    }
    return InvokeResult{false, "no consent prompt"};
  };

  struct Case {
    std::string name;
    std::string answer;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"accepted", "accept", true},
      {"denied", "deny", false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir view_dir;
    ChildProcess viewer(node(view_dir, {"view", identity->device_id, identity->one_time_code, "5", "60"}), env_);
    EXPECT_EQ(answer_next(c.answer), test::ok("null")) << c.name;
    if (c.admitted) {
      EXPECT_TRUE(viewer.line_starting("live ", 60s)) << c.name;
      EXPECT_EQ(viewer.line_starting("frames ", 90s), "5") << c.name;
    } else {
      EXPECT_EQ(viewer.line_starting("error ", 60s), link::refusal_message("declined")) << c.name;
    }
  }

  const auto off = test::call(dispatcher, "host_set_enabled", R"({"enabled":false})").result;
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(base::Json::parse(off.json)["hosting"], false);
}

}  // namespace
}  // namespace tr::ipc
