// Cameras from the V4L2 nodes found, and the device status they make.

#include "tr/devices/cameras.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tr/testsupport/scoped.hpp"

namespace tr::devices {
namespace {

// The node fields are path, bus, card, capture and accessible, in that order. The cases show that
// a metadata node adds no camera even when it can be opened, and that one usable capture node is
// enough for the whole scan.
TEST(Cameras, FromVideoNodes) {
  struct Case {
    const char* what;
    std::vector<VideoNode> nodes;
    std::vector<CameraEntry> cameras;
    const char* permission;
  };
  const Case cases[] = {
      {"none", {}, {}, "not_determined"},
      {"metadata node only", {{"/dev/video1", "usb-1", "Cam", false, true}}, {}, "not_determined"},
      {"one usable camera with its metadata node",
       {{"/dev/video0", "usb-1", "Cam", true, true}, {"/dev/video1", "usb-1", "Cam", false, true}},
       {{"usb-1", "Cam"}},
       "authorized"},
      {"camera we may not open", {{"/dev/video0", "", "", true, false}}, {{"/dev/video0", "/dev/video0"}}, "denied"},
      {"two capture nodes of one camera, one openable",
       {{"/dev/video0", "usb-1", "Cam", true, false}, {"/dev/video2", "usb-1", "Cam", true, true}},
       {{"usb-1", "Cam"}},
       "authorized"},
      {"two cameras, one openable",
       {{"/dev/video0", "usb-1", "A", true, false}, {"/dev/video2", "usb-2", "B", true, true}},
       {{"usb-1", "A"}, {"usb-2", "B"}},
       "authorized"},
  };
  // One array holds all the cases, so the label tells which one failed.
  for (const Case& c : cases) {
    const CameraScan scan = cameras_from(c.nodes);
    EXPECT_EQ(scan.cameras, c.cameras) << c.what;
    EXPECT_STREQ(camera_permission_name(scan.permission), c.permission) << c.what;
  }
}

// "video" has no number, "videox" has a letter in its place, and "vide0" and "null" lack the
// prefix.
TEST(Cameras, ProbeSkipsWhatIsNotAVideoNode) {
  testsupport::TempDir dir("tr-cams");
  for (const char* name : {"videox", "video", "vide0", "null"}) std::ofstream((dir.path() / name).string()) << "";
  EXPECT_TRUE(probe_video_nodes(dir.path().string()).empty());
  // A folder that is not there gives an empty list, not an exception.
  EXPECT_TRUE(probe_video_nodes((dir.path() / "missing").string()).empty());
}

// The hint is pasted into the expected JSON unescaped, so it must stay free of quotes and
// backslashes. The comparison also fixes the order of the keys.
TEST(DevicesStatus, EmptyComputerStillCarriesTheHint) {
  EXPECT_EQ(base::dump_json(devices_status_json({}, CameraScan{})),
            R"({"demo":false,"printers":[],"cameras":[],"cameraPermission":"not_determined","hostCameraBlocked":")" +
                std::string(kCameraHint) + R"(","hostPrinterInstalled":false})");
}

}  // namespace
}  // namespace tr::devices
