#pragma once
// What the engine reports to the user interface: a session's phase changes,
// its figures every 250 ms, its paths, the list of known devices, and what
// the host loop tells the person here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr/session/records.hpp"

namespace tr::session {

struct SessionStateEvent {
  std::string session_id;
  SessionPhase phase = SessionPhase::Connecting;
  std::optional<std::string> reason;
  bool recording_required = false;
  bool operator==(const SessionStateEvent&) const = default;
};

struct SessionStatsEvent {
  std::string session_id;
  std::uint64_t at = 0;
  float rtt_ms = 0;
  float fps = 0;
  float bitrate_kbps = 0;
  float loss_pct = 0;
  std::optional<float> pipeline_ms;
  // What the host said of its pictures (each none until it said so): the
  // share of the picture that changed per picture (0 while none came), the
  // refresh rate of its display, and the best chroma it sends ("c420",
  // "c422" or "c444"), and the size its pictures are coded at (pixels).
  std::optional<float> moving_share;
  std::optional<float> refresh_hz;
  std::optional<std::string> chroma;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// The figures of one network path of a session's link.
struct PathStats {
  std::uint64_t index = 0;
  std::string kind;
  std::string remote;
  bool active = false;
  bool standby = false;
  bool alive = false;
  std::optional<double> srtt_ms;
  std::optional<double> min_rtt_ms;
  double fwd_loss_pct = 0;
  double rt_loss_pct = 0;
  std::optional<double> score_ms;
};

struct SessionPathsEvent {
  std::string session_id;
  std::uint64_t at = 0;
  std::vector<PathStats> paths;
};

// A connect request whose host asks its person: the viewer waits for the
// answer, at most `seconds` more as the host last said.
struct ConnectWaitingEvent {
  std::string device_id;
  std::uint32_t seconds = 0;
};

// What the host loop tells the person at this computer of requests it could
// not take: a session not started because its admission could not be
// recorded (who, and why), and, once as it begins, that connection requests
// are being refused as busy (how many are being answered meanwhile).
struct HostNoticeEvent {
  enum class Kind : std::uint8_t { NotRecorded, RefusingBusy };
  Kind kind = Kind::NotRecorded;
  std::string device_id;        // NotRecorded
  std::string device_name;      // NotRecorded
  std::string why;              // NotRecorded: why the entry is not on disk
  std::uint32_t answering = 0;  // RefusingBusy
  bool operator==(const HostNoticeEvent&) const = default;
};

// The engine's reports to the user interface. Called from any thread; an
// implementation never blocks on the caller's locks.
class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  virtual void session_state(const SessionStateEvent& event) = 0;
  virtual void session_stats(const SessionStatsEvent& event) = 0;
  virtual void devices_changed(const std::vector<DeviceEntry>& devices) = 0;
  virtual void session_paths(const SessionPathsEvent& event) = 0;
  virtual void connect_waiting(const ConnectWaitingEvent&) {}
  virtual void host_notice(const HostNoticeEvent&) {}
};

}  // namespace tr::session
