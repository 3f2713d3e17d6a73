/*
 * Turns the video nodes a probe found into a list of cameras with one permission for them all, and
 * writes the device status as JSON. cameras_from folds nodes into cameras; devices_status_json
 * then puts that scan beside a printer list its caller supplies. Nothing here opens a device or
 * keeps state between calls.
 */
#include "tr/devices/cameras.hpp"

#include <algorithm>

namespace tr::devices {

using base::Json;

const std::string_view kCameraHint =
    "Linux needs the Tovak Camera video device (a v4l2loopback kernel module), which must be loaded by an "
    "administrator with a device node this user may write to and kept loaded across restarts; this build does not "
    "set it up";

const char* camera_permission_name(CameraPermission permission) {
  switch (permission) {
    case CameraPermission::NotDetermined: return "not_determined";
    case CameraPermission::Restricted: return "restricted";
    case CameraPermission::Denied: return "denied";
    case CameraPermission::Authorized: return "authorized";
  }
  // Reached just for a value outside the enum; without a default label the compiler can still warn
  // about a missing case.
  return "not_determined";
}

CameraScan cameras_from(const std::vector<VideoNode>& nodes) {
  CameraScan scan;
  // Runs in step with scan.cameras: one index means the same camera in both, so they must grow
  // together.
  std::vector<bool> accessible;
  for (const VideoNode& node : nodes) {
    if (!node.capture) continue;
    // Nodes of one device share its bus text; a node without any stands for itself under its path.
    const std::string id = node.bus.empty() ? node.path : node.bus;
    // A camera with several capture nodes is listed once.
    auto same =
        std::find_if(scan.cameras.begin(), scan.cameras.end(), [&](const CameraEntry& c) { return c.id == id; });
    // The first node gives the name; a later one can turn the access flag on but not off.
    if (same != scan.cameras.end()) {
      accessible[static_cast<std::size_t>(same - scan.cameras.begin())] =
          accessible[static_cast<std::size_t>(same - scan.cameras.begin())] || node.accessible;
      continue;
    }
    scan.cameras.push_back(CameraEntry{id, node.card.empty() ? node.path : node.card});
    accessible.push_back(node.accessible);
  }
  // One camera the program may open is enough to use the camera.
  if (scan.cameras.empty()) {
    // No capture node reads as undecided, not as refused.
    scan.permission = CameraPermission::NotDetermined;
  } else if (std::any_of(accessible.begin(), accessible.end(), [](bool b) { return b; })) {
    scan.permission = CameraPermission::Authorized;
  } else {
    scan.permission = CameraPermission::Denied;
  }
  return scan;
}

Json devices_status_json(const std::vector<PrinterEntry>& printers, const CameraScan& cameras) {
  Json j = Json::object();
  j["demo"] = false;
  j["printers"] = printers_json(printers);
  Json list = Json::array();
  for (const CameraEntry& c : cameras.cameras) {
    Json e = Json::object();
    e["id"] = c.id;
    e["name"] = c.name;
    list.push_back(std::move(e));
  }
  j["cameras"] = std::move(list);
  j["cameraPermission"] = camera_permission_name(cameras.permission);
  j["hostCameraBlocked"] = std::string(kCameraHint);
  j["hostPrinterInstalled"] = false;
  return j;
}

}  // namespace tr::devices
