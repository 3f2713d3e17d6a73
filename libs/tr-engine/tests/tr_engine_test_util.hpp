#pragma once
// Helpers shared by the engine's tests.

#include <filesystem>
#include <string_view>

#include "tr/session/recording_events.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::engine::test {

using session::RecordingEvents;
using testsupport::TempDir;

void write_text(const std::filesystem::path& file, std::string_view text);

}  // namespace tr::engine::test
