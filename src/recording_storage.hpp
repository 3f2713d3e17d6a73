#pragma once
// Start-up's recording storage step: the recordings folder and its 32-byte
// master key. The key lives in the OS credential store; without one it stays
// in a key file. That file sits in its own owner-only folder ("keys"), not in
// the recordings folder it protects, and is created 0600 from the start.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::app {

inline constexpr std::size_t kMasterKeyBytes = 32;
using MasterKey = std::array<std::uint8_t, kMasterKeyBytes>;

// The credential-store entry of the recording master key.
class MasterKeyEntry {
 public:
  virtual ~MasterKeyEntry() = default;
  // nullopt when the entry holds nothing; the error is the store's text.
  virtual base::Result<std::optional<MasterKey>, std::string> get() = 0;
  virtual base::Result<void, std::string> set(const MasterKey& key) = 0;
};
// Opens the entry; the error says why there is no credential store.
using OpenMasterKeyEntry = std::function<base::Result<std::unique_ptr<MasterKeyEntry>, std::string>()>;

inline constexpr std::string_view kRecordingKeyAccount = "recording-master-key";

// The entry in the user's Secret Service (service "com.fernloft.tovak-remote",
// account "recording-master-key"; the key as 64 hex digits); fails with the
// client's text when no Secret Service answers.
base::Result<std::unique_ptr<MasterKeyEntry>, std::string> open_secret_service_entry();

struct RecordingStorage {
  std::filesystem::path recordings_dir;  // data/"recordings"
  std::filesystem::path policy_file;     // recordings/"policy.json"
  std::filesystem::path key_file;        // data/"keys"/"recording-master.key"
  MasterKey master_key{};
  ~RecordingStorage();
  RecordingStorage() = default;
  RecordingStorage(RecordingStorage&&) noexcept = default;
  RecordingStorage& operator=(RecordingStorage&&) noexcept = default;
};

// The key in `path`; when the file cannot be read, a new random key in a new
// 0600 file (its folder made 0700). A file of another length is an error and
// stays as it is.
base::Result<MasterKey, std::string> read_master_key_file(const std::filesystem::path& path);
// The key held by the entry; else the key file's key, taken over into the
// entry; else a new random key stored there.
base::Result<MasterKey, std::string> load_or_create_master_key(MasterKeyEntry& entry,
                                                               const std::filesystem::path& key_file);

// The whole step: prints "no OS credential store ({}); recording key stays in
// {}" when `open_entry` fails (or is empty), and returns the error that
// start-up prints after "recording storage failed to open: ".
base::Result<RecordingStorage, std::string> open_recording_storage(const std::filesystem::path& data_dir,
                                                                   const OpenMasterKeyEntry& open_entry);

}  // namespace tr::app
