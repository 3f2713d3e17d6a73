/*
 * Translates keyboard usages to keysyms through a table of runs, each a first usage and the
 * keysyms of the consecutive usages after it. A lookup scans the runs in order and indexes into
 * the one that covers the usage; gaps between runs are how a usage is marked as not posted.
 */
#include "tr/input/key_table.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <vector>

namespace tr::input {
namespace {

// Position in the list decides the usage, so adding or removing a keysym in the middle shifts all
// that follow it in that run.
struct Range {
  std::uint16_t first;
  std::vector<std::uint32_t> keysyms;  // for first, first + 1, ...
};

// Usages not listed are not posted.
const Range kRanges[] = {
    {0x04, {XK_a, XK_b, XK_c, XK_d, XK_e, XK_f, XK_g, XK_h, XK_i, XK_j, XK_k, XK_l, XK_m,
            XK_n, XK_o, XK_p, XK_q, XK_r, XK_s, XK_t, XK_u, XK_v, XK_w, XK_x, XK_y, XK_z}},
    {0x1E, {XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9, XK_0}},
    {0x28,
     {XK_Return, XK_Escape, XK_BackSpace, XK_Tab, XK_space, XK_minus, XK_equal, XK_bracketleft, XK_bracketright,
      XK_backslash}},
    {0x33, {XK_semicolon, XK_apostrophe, XK_grave, XK_comma, XK_period, XK_slash}},
    {0x39, {XK_Caps_Lock}},
    {0x3A, {XK_F1, XK_F2, XK_F3, XK_F4, XK_F5, XK_F6, XK_F7, XK_F8, XK_F9, XK_F10, XK_F11, XK_F12}},
    {0x49, {XK_Insert, XK_Home, XK_Prior, XK_Delete, XK_End, XK_Next, XK_Right, XK_Left, XK_Down, XK_Up}},
    {0x53, {XK_Num_Lock, XK_KP_Divide, XK_KP_Multiply, XK_KP_Subtract, XK_KP_Add, XK_KP_Enter}},
    {0x59, {XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7, XK_KP_8, XK_KP_9, XK_KP_0, XK_KP_Decimal}},
    {0x65, {XK_Menu}},
    {0x67, {XK_KP_Equal}},
    {0x68, {XK_F13, XK_F14, XK_F15, XK_F16, XK_F17, XK_F18, XK_F19, XK_F20}},
    {0x75, {XK_Help, XK_Menu}},
    {0x7F, {XF86XK_AudioMute, XF86XK_AudioRaiseVolume, XF86XK_AudioLowerVolume}},
    {0x82, {XK_Caps_Lock, XK_Num_Lock}},
    {0x86, {XK_KP_Equal}},
    {0xE0, {XK_Control_L, XK_Shift_L, XK_Alt_L, XK_Super_L, XK_Control_R, XK_Shift_R, XK_Alt_R, XK_Super_R}},
};

}  // namespace

// For 0x1F the run at 0x04 gives index 27, past its 26 entries, and the run at 0x1E gives index 1,
// XK_2. 0x46 lies just past the 12 entries from 0x3A and before 0x49, so it yields nothing.
std::optional<std::uint32_t> hid_usage_to_keysym(std::uint16_t usage) {
  for (const Range& r : kRanges) {
    if (usage < r.first) continue;
    const std::size_t i = usage - r.first;
    if (i < r.keysyms.size()) return r.keysyms[i];
  }
  return std::nullopt;
}

}  // namespace tr::input
