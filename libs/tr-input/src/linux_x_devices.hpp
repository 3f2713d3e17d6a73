#pragma once
// XInput devices as the injector and the local input lock tell them apart.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace tr::input::x11 {

// The server marks its XTEST devices, where every injected event comes from,
// with the property "XTEST Device" (`xtest`, interned with only_if_exists);
// a server without that atom is told by the devices' names.
bool is_xtest_device(Display* display, Atom xtest, const XIDeviceInfo& device);

}  // namespace tr::input::x11
