#pragma once
// Makes the input sink of one hosted session: the XTest injector when the X
// display opens and offers XTEST, else the log-only sink (with one line on
// standard error saying why). Called once per admitted session, so a display
// that comes up later is used by the next session.

#include <memory>
#include <string>

#include "tr/base/result.hpp"
#include "tr/input/event_injector.hpp"
#include "tr/input/input_error.hpp"
#include "tr/input/pointer_mapping.hpp"
#include "tr/session/input.hpp"

namespace tr::input {

std::shared_ptr<session::InputSink> make_input_sink();

// The injector on a named X display ("" for $DISPLAY), its layout read from
// RandR; PermissionDenied when the display does not open or lacks XTEST.
base::Result<std::unique_ptr<EventInjector>, InputError> open_xtest_injector(const std::string& display_name);

// Whether sessions get the injector: the display opens and offers XTEST.
// The host status reports the same condition the factory applies.
base::Result<void, InputError> input_injection_check(const std::string& display_name);

// The monitors of a display as RandR reports them (active ones, in the
// server's order), or the whole screen when RandR reports none.
base::Result<DisplayLayout, InputError> read_display_layout(const std::string& display_name);

}  // namespace tr::input
