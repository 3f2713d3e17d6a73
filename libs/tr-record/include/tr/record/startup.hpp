#pragma once
// Start-up's recording-storage step: the master key (credential store, else
// the owner-only fallback file), then the recordings folder. Recording is
// optional: on failure the line "tovak-remote: recording storage failed to
// open: {}" goes to standard error and the program goes on without it.

#include <filesystem>
#include <optional>

#include "tr/record/master_key.hpp"
#include "tr/record/store.hpp"

namespace tr::record {

// The application's folders: <data>/recordings, and the key file in its own
// owner-only folder <data>/keys (never beside the recordings it protects).
std::filesystem::path default_recordings_folder();
std::filesystem::path default_recording_key_file();

// `key_file` lives in its own owner-only folder, apart from the recordings.
std::optional<RecordingStore> open_recording_storage(const tr::host_service::OpenedCredentialStore& credentials,
                                                     const std::filesystem::path& recordings_folder,
                                                     const std::filesystem::path& key_file);

}  // namespace tr::record
