// The page's audio command, defaults and audio check records: any JSON text
// either reads or fails with a message, and what reads applies to a session
// record without leaving its volumes outside 0..1 or its written form
// unreadable; a check spec that reads normalises into its ranges.

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "tr/audio/audio_state.hpp"
#include "tr/audio/sim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::audio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = tr::base::parse_json(text);
  if (!json.ok()) return 0;

  if (auto cmd = read_audio_command(*json)) {
    SessionAudioState s;
    apply_audio_command(s, *cmd);
    if (!(s.host_volume >= 0.0f && s.host_volume <= 1.0f && s.mic_volume >= 0.0f && s.mic_volume <= 1.0f)) std::abort();
    if (!tr::base::parse_json(tr::base::dump_json(session_audio_state_json(s))).ok()) std::abort();
  } else if (cmd.error().empty()) {
    std::abort();
  }

  if (auto d = read_audio_defaults(*json)) {
    AudioState state;
    const AudioDefaults stored = state.set_defaults(*d);
    if (!(stored.host_volume >= 0.0f && stored.host_volume <= 1.0f)) std::abort();
    auto back = read_audio_defaults(audio_defaults_json(stored));
    if (!back.ok() || !(*back == stored)) std::abort();
  } else if (d.error().empty()) {
    std::abort();
  }

  if (auto spec = read_sim_spec(*json)) {
    const SimSpec n = normalise_sim_spec(*spec);
    if (!(n.loss_pct >= 0.0 && n.loss_pct <= 50.0) && !std::isnan(spec->loss_pct)) std::abort();
    if (n.seconds < 2 || n.seconds > 30) std::abort();
  } else if (spec.error().empty()) {
    std::abort();
  }
  return 0;
}
