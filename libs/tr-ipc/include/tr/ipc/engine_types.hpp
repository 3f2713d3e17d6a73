#pragma once
// The session engine's types as the command layer names them. The component
// reaches the engine's headers only through this file.

#include "tr/engine/engine.hpp"
#include "tr/engine/gate.hpp"
#include "tr/engine/refusal.hpp"

namespace tr::ipc {

using engine::CodecPreference;
using engine::ConnectRequest;
using engine::DeviceEntry;
using engine::DeviceOs;
using engine::Engine;
using engine::EngineApi;
using engine::EngineError;
using engine::EngineEvents;
using engine::EngineResult;
using engine::FileTransferRequest;
using engine::Identity;
using engine::PathStats;
using engine::Quality;
using engine::RecentConnection;
using engine::SecretKind;
using engine::SessionDisplay;
using engine::SessionInfo;
using engine::SessionPathsEvent;
using engine::SessionPhase;
using engine::SessionStateEvent;
using engine::SessionStatsEvent;
using engine::Settings;
using engine::SettingsPatch;
using engine::Theme;
using engine::UnattendedPatch;
using engine::UnavailableEngine;

using engine::ConsentAnswer;
using engine::IncomingGate;
using engine::kReasonIncomingOff;

// Control and direction-changing characters of outside text written as escapes.
using engine::escape_peer_text;

}  // namespace tr::ipc
