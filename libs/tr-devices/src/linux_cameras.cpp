/*
 * Finds the video nodes in a device folder and asks each one, through V4L2, what it is. The result
 * is in node number order and keeps nodes that do not capture; cameras_from later drops those and
 * merges the rest. A node that cannot be opened is described from sysfs instead.
 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tr/base/text.hpp"
#include "tr/devices/cameras.hpp"

namespace tr::devices {
namespace {

// The driver's fields have a fixed size, so the scan for the ending zero must stop at that size.
std::string c_text(const __u8* bytes, std::size_t size) {
  const auto* p = reinterpret_cast<const char*>(bytes);
  return std::string(p, strnlen(p, size));
}

// The card name from sysfs, for a node this user may not open.
std::string sysfs_name(const std::string& node) {
  std::ifstream in("/sys/class/video4linux/" + std::filesystem::path(node).filename().string() + "/name");
  std::string name;
  std::getline(in, name);
  return std::string(base::trim_unicode_space(name));
}

}  // namespace

std::vector<VideoNode> probe_video_nodes(const std::string& dev_dir) {
  std::vector<std::pair<unsigned long, std::string>> found;
  std::error_code ec;
  // With the error code overload a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dev_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    const std::string digits = name.substr(5);
    // Nine digits at most keep std::stoul in range, so it cannot throw here.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 9)
      continue;
    found.emplace_back(std::stoul(digits), entry.path().string());
  }
  // Sorted by number, not by text, so video2 comes before video10.
  std::sort(found.begin(), found.end());
  std::vector<VideoNode> nodes;
  for (const auto& [number, path] : found) {
    VideoNode node;
    node.path = path;
    node.accessible = ::access(path.c_str(), R_OK | W_OK) == 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      v4l2_capability cap{};
      if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
        // device_caps describes this node alone, while capabilities covers the whole device and
        // would make a metadata node look like a capture one.
        const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        node.capture = (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
        node.card = c_text(cap.card, sizeof cap.card);
        node.bus = c_text(cap.bus_info, sizeof cap.bus_info);
      }
      ::close(fd);
    } else {
      // Unreadable: a camera we may not use still counts as a camera.
      node.capture = true;
      node.card = sysfs_name(path);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace tr::devices
