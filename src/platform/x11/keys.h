// macOS virtual key numbers (the kVK_* codes of the HIToolbox key list) name
// keys by their place on the keyboard. Here they become XKB key names (AC01
// is the first letter key of the home row, whatever it prints), which the X
// server's keycode map turns into keycodes; the keysym a US keyboard has at
// that place is the fallback for a server without XKB names.
#pragma once

#include <X11/X.h>

#include <cstdint>

namespace tandro::platform::x11 {

// The keysym of the key at the virtual key's place on a US keyboard; NoSymbol
// for a number with no key here (the Fn key, the JIS-only keys, unused numbers).
KeySym keysym_for_virtual_key(uint16_t virtual_key);

// The XKB name of the key at the virtual key's place ("AC01", "LFSH" ...);
// nullptr exactly where keysym_for_virtual_key gives NoSymbol.
const char* xkb_name_for_virtual_key(uint16_t virtual_key);

// The keysym that types this Unicode character: Latin-1 keysyms are the
// code points, others are 0x01000000 + code point; line feed and carriage
// return type Return, tab Tab, backspace BackSpace. NoSymbol for the other
// control characters.
KeySym keysym_for_char(char32_t c);

}  // namespace tandro::platform::x11
