// macOS virtual key numbers (the kVK_* codes of the HIToolbox key list) to X
// keysyms of a US keyboard: a key is named by its place on the keyboard, and
// the X server's keymap then tells which keycode sits at that place.
#pragma once

#include <X11/X.h>

#include <cstdint>

namespace tandro::platform::x11 {

// The keysym of the key at the virtual key's place; NoSymbol for a number
// with no key here (the Fn key, the JIS-only keys, unused numbers).
KeySym keysym_for_virtual_key(uint16_t virtual_key);

// The keysym that types this Unicode character: Latin-1 keysyms are the
// code points, others are 0x01000000 + code point; line feed and carriage
// return type Return, tab Tab, backspace BackSpace. NoSymbol for the other
// control characters.
KeySym keysym_for_char(char32_t c);

}  // namespace tandro::platform::x11
