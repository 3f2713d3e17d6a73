#include "tr/record/startup.hpp"

#include "tr/base/log.hpp"

namespace tr::record {

std::optional<RecordingStore> open_recording_storage(CredentialStore* credentials,
                                                     const std::filesystem::path& recordings_folder,
                                                     const std::filesystem::path& key_file) {
  auto key = load_master_key(credentials, key_file);
  if (!key) {
    tr::base::diag("recording storage failed to open: " + key.error().message());
    return std::nullopt;
  }
  auto store = open_recording_store(recordings_folder, *key);
  if (!store) {
    tr::base::diag("recording storage failed to open: " + store.error().message());
    return std::nullopt;
  }
  return std::move(*store);
}

}  // namespace tr::record
