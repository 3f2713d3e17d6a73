/*
 * Opens recording storage: the master key is loaded first because the store is built with it, and
 * a failure of either step is logged and gives an empty optional instead of an error. The default
 * paths keep the recordings and the key file in separate folders under the application's data
 * directory.
 */
#include "tr/record/startup.hpp"

#include "tr/base/log.hpp"
#include "tr/host_service/paths.hpp"

namespace tr::record {

std::filesystem::path default_recordings_folder() { return tr::host_service::app_data_dir() / "recordings"; }

std::filesystem::path default_recording_key_file() {
  return tr::host_service::app_data_dir() / "keys" / std::string(kKeyFileName);
}

std::optional<RecordingStore> open_recording_storage(const tr::host_service::OpenedCredentialStore& credentials,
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
