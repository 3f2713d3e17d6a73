/*
 * Tells the server's XTEST devices from the others by a device property, or by name where the
 * server has no such atom.
 */
#include "linux_x_devices.hpp"

#include <string>

namespace tr::input::x11 {

bool is_xtest_device(Display* display, Atom xtest, const XIDeviceInfo& device) {
  // For example, "Virtual core XTEST pointer" matches.
  if (xtest == None) {
    const std::string name = device.name ? device.name : "";
    return name.find(" XTEST ") != std::string::npos;
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // One 32-bit unit is requested, enough for the single 8-bit flag, which must be 1.
  const bool found = XIGetProperty(display, device.deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format,
                                   &items, &after, &data) == Success &&
                     items > 0 && format == 8 && data && data[0] == 1;
  if (data) XFree(data);
  return found;
}

}  // namespace tr::input::x11
