#pragma once
// The engine as the commands reach it: the engine handle (the engine
// interface, or the fallback whose every operation fails with one text when
// the engine could not be built) and the video state (a second reference to
// the running engine, empty after such a failure).

#include <filesystem>
#include <memory>

#include "tr/ipc/engine_types.hpp"
#include "tr/ipc/host_state.hpp"

namespace tr::ipc {

inline constexpr std::string_view kEngineFailedText = "The engine failed to start; see the app log.";
inline constexpr std::string_view kVideoEngineFailedText = "The video engine failed to start; see the app log.";

struct EngineHandles {
  std::shared_ptr<EngineApi> api;     // never null
  std::shared_ptr<VideoState> video;  // never null; its engine is empty after a failure
};

// The handles of a running engine.
EngineHandles engine_handles(std::shared_ptr<Engine> engine);
// The handles after a failed start: the fallback engine and an empty video state.
EngineHandles fallback_engine_handles();

// Start-up's engine: the store in `data_dir`, and the rendezvous connection
// unless TR_RDV turns it off or it cannot be made (the engine then serves
// this computer over loopback and keeps the reason). When the store cannot be
// loaded, writes "tovak-remote: engine failed to start, UI calls will error: {}"
// and answers the fallback handles.
EngineHandles start_engine(const std::filesystem::path& data_dir, std::shared_ptr<EngineEvents> events,
                           bool screen_source);

}  // namespace tr::ipc
