#pragma once
// The session engine's types (its records, events and interface) as the
// command layer names them. The component reaches the engine's headers only
// through this file and engine_handle.cpp.

#include "tr/engine/engine.hpp"
#include "tr/engine/gate.hpp"
#include "tr/link/refusal.hpp"
#include "tr/session/events.hpp"
#include "tr/session/records.hpp"

namespace tr::ipc {

// Records and events shared by the engine, the media threads and the links.
using session::CodecPreference;
using session::DeviceEntry;
using session::DeviceOs;
using session::EngineEvents;
using session::PathStats;
using session::Quality;
using session::SessionDisplay;
using session::SessionInfo;
using session::SessionPathsEvent;
using session::SessionPhase;
using session::SessionStateEvent;
using session::SessionStatsEvent;

// The engine and its interface.
using engine::ConnectRequest;
using engine::Engine;
using engine::EngineApi;
using engine::EngineError;
using engine::EngineResult;
using engine::FileTransferRequest;
using engine::Identity;
using engine::RecentConnection;
using engine::SecretKind;
using engine::Settings;
using engine::SettingsPatch;
using engine::Theme;
using engine::UnattendedPatch;
using engine::UnavailableEngine;

using engine::ConsentAnswer;
using engine::IncomingGate;
using engine::kReasonIncomingOff;

// Control and direction-changing characters of outside text written as escapes.
using link::escape_peer_text;

}  // namespace tr::ipc
