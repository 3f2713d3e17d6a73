#pragma once
// The host's X server repeats a key that stays down past its repeat delay. An
// injected key stays down for as long as the viewer holds it plus however
// late its release arrives (a busy page, a late datagram), so the server's
// own repeats typed it again and again. While a session injects keys, the
// server repeats none of its XTEST keyboards' keys (where injected input
// comes from): a held key repeats only as the viewer's repeats say. The
// keyboards of the host's own person keep repeating as they did.
//
// The setting it changed is recorded on the X server itself, where it lives
// and dies with the setting: each session that holds the repeat off owns an
// X selection of its own name and keeps the setting from before in a root
// window property of that name. The last holder to let go puts the setting
// back. The server lets a selection go when its owner's connection closes,
// so the record of a program that was killed is seen as abandoned, and the
// next start of the program on that display (or its next session there)
// puts the setting back, while those of programs still running stay.

#include <string>

namespace tr::input {

// Puts back the key repeat of injected keys that programs no longer running
// turned off, unless a running one still holds it off ("" for $DISPLAY).
// Whether it put something back.
bool restore_abandoned_key_repeat(const std::string& display_name);

}  // namespace tr::input
