#pragma once
// The engine's records as the user interface reads and writes them: the JSON
// of each answer and event with its keys in their fixed order, and the
// readers of the request records the engine commands take. A record is taken
// as an object (unknown keys ignored) or as an array of its field values in
// order; the readers' errors are the reader's messages ("missing field `x`",
// "invalid type: …", "unknown variant `…`, expected one of …").

#include <string>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/ipc/engine_types.hpp"

namespace tr::ipc {

// Writers. Floats are written in their shortest form; a float that is not
// finite is written as null.
base::Json identity_json(const Identity& id);
base::Json device_json(const DeviceEntry& d);
base::Json devices_json(const std::vector<DeviceEntry>& devices);
base::Json session_info_json(const SessionInfo& info);
base::Json recent_json(const std::vector<RecentConnection>& recent);
base::Json settings_json(const Settings& s);

base::Json session_state_payload(const SessionStateEvent& e);
base::Json session_stats_payload(const SessionStatsEvent& e);
base::Json session_paths_payload(const SessionPathsEvent& e);

// Readers.
base::Result<ConnectRequest, std::string> read_connect_request(const base::Json& v);
base::Result<FileTransferRequest, std::string> read_file_transfer_request(const base::Json& v);
base::Result<SettingsPatch, std::string> read_settings_patch(const base::Json& v);
// A value the generic argument check already accepted as a Quality.
Quality quality_from_arg(const base::Json& v);

}  // namespace tr::ipc
