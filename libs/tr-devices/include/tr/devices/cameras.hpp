#pragma once
// Which cameras and printers this computer has, and whether the program may
// use the camera. Cameras are the V4L2 video capture nodes; the program may
// use them when it can open them for reading and writing (the device's
// group or an ACL grants that; there is no prompt to ask).

#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/devices/printing.hpp"

namespace tr::devices {

enum class CameraPermission : std::uint8_t { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
const char* camera_permission_name(CameraPermission permission);

struct CameraEntry {
  std::string id;    // the bus the camera sits on, else its device path
  std::string name;  // the driver's card name
  bool operator==(const CameraEntry&) const = default;
};

struct CameraScan {
  std::vector<CameraEntry> cameras;
  CameraPermission permission = CameraPermission::NotDetermined;
};

// Why the host offers no virtual camera.
extern const std::string_view kCameraHint;

// One video node as found: its capture ability and whether we may open it.
struct VideoNode {
  std::string path;
  std::string bus;   // empty when unknown
  std::string card;  // empty when unknown
  bool capture = false;
  bool accessible = false;
};
// Capture nodes become cameras (one per bus); the permission is authorised
// when some camera may be opened, denied when none may, not determined when
// there is no camera.
CameraScan cameras_from(const std::vector<VideoNode>& nodes);
// The /dev/video* nodes of `dev_dir`, in number order.
std::vector<VideoNode> probe_video_nodes(const std::string& dev_dir = "/dev");

base::Json devices_status_json(const std::vector<PrinterEntry>& printers, const CameraScan& cameras);

}  // namespace tr::devices
