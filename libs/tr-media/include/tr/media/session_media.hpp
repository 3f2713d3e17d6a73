#pragma once
// The media threads a remote session starts once its link is up. A hosted
// session runs "tr-p2p-enc" (capture and encode), "tr-p2p-host" (video
// sender) and "tr-p2p-stats"; a viewed one runs "tr-p2p-view" (receive loop)
// and "tr-p2p-stats". The threads hold their own link and SessionShared
// references and end at the session's stop flag (stop_session_threads).

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/capture_encode.hpp"
#include "tr/media/host_audio.hpp"
#include "tr/media/privacy_relay.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/session/events.hpp"
#include "tr/session/input.hpp"
#include "tr/session/records.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::media {

// Gives each admitted session the sink its viewer's input is posted to;
// a provider that yields nothing leaves the session with a log-only sink.
using InputSinkProvider = std::function<std::shared_ptr<session::InputSink>(const session::SessionInfo& info)>;

struct HostedMediaStart {
  std::string session_id;
  std::shared_ptr<SessionShared> shared;
  link::LinkHandle link;
  std::shared_ptr<session::InputSink> input;
  std::shared_ptr<session::EngineEvents> events;
  bool real_screen = false;  // the screen, else the synthetic test pattern
  HostSourceOpener open_source = default_host_source_opener();
  HostEncoderMaker make_encoder = default_host_encoder_maker();
  ThreadSpawner spawn = default_thread_spawner();
  // The sound: system audio or none; nothing starts no audio thread.
  std::optional<HostAudioMode> audio = HostAudioMode::SystemOnly;
  SystemAudioStarter start_system_audio;  // empty: the PulseAudio monitor
  std::shared_ptr<Locked<base::Json>> audio_status = std::make_shared<Locked<base::Json>>();
  // The session's end as its start was reported to the session hook: held by
  // "tr-p2p-enc", and let go when it ends or when it cannot start.
  std::shared_ptr<session::HostSessionEnd> session_end;
  // The privacy screen the viewer may ask for; nothing: none to offer.
  std::shared_ptr<HostPrivacy> privacy;
};

// Starts the hosted session's threads in the order "tr-p2p-enc",
// "tr-p2p-host", "tr-p2p-stats" (then "tr-audio-host" with sound), the first
// two joined by a HostFrame channel of capacity 4, and returns their handles
// in that order. When one cannot start, the ones
// already running are stopped and joined and the error is "Could not start
// the session thread: <system error>".
base::Result<std::vector<std::thread>, std::string> start_hosted_media(HostedMediaStart start);

struct ViewerMediaStart {
  std::string session_id;
  std::shared_ptr<SessionShared> shared;
  link::LinkHandle link;
  std::shared_ptr<session::EngineEvents> events;
  ThreadSpawner spawn = default_thread_spawner();
};

// Starts "tr-p2p-view" and "tr-p2p-stats" of a viewed session; same failure
// rule as start_hosted_media.
base::Result<std::vector<std::thread>, std::string> start_viewer_media(ViewerMediaStart start);

}  // namespace tr::media
