#include "platform/x11/keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>

namespace tandro::platform::x11 {
namespace {

constexpr std::array<KeySym, 128> make_table() {
  std::array<KeySym, 128> t{};
  // Letters.
  t[0x00] = XK_a, t[0x01] = XK_s, t[0x02] = XK_d, t[0x03] = XK_f, t[0x04] = XK_h, t[0x05] = XK_g;
  t[0x06] = XK_z, t[0x07] = XK_x, t[0x08] = XK_c, t[0x09] = XK_v, t[0x0B] = XK_b, t[0x0C] = XK_q;
  t[0x0D] = XK_w, t[0x0E] = XK_e, t[0x0F] = XK_r, t[0x10] = XK_y, t[0x11] = XK_t, t[0x1F] = XK_o;
  t[0x20] = XK_u, t[0x22] = XK_i, t[0x23] = XK_p, t[0x25] = XK_l, t[0x26] = XK_j, t[0x28] = XK_k;
  t[0x2D] = XK_n, t[0x2E] = XK_m;
  // Digits.
  t[0x12] = XK_1, t[0x13] = XK_2, t[0x14] = XK_3, t[0x15] = XK_4, t[0x16] = XK_6, t[0x17] = XK_5;
  t[0x19] = XK_9, t[0x1A] = XK_7, t[0x1C] = XK_8, t[0x1D] = XK_0;
  // Punctuation.
  t[0x18] = XK_equal, t[0x1B] = XK_minus, t[0x1E] = XK_bracketright, t[0x21] = XK_bracketleft;
  t[0x27] = XK_apostrophe, t[0x29] = XK_semicolon, t[0x2A] = XK_backslash, t[0x2B] = XK_comma;
  t[0x2C] = XK_slash, t[0x2F] = XK_period, t[0x32] = XK_grave;
  // Editing.
  t[0x24] = XK_Return, t[0x30] = XK_Tab, t[0x31] = XK_space, t[0x33] = XK_BackSpace;
  t[0x35] = XK_Escape, t[0x75] = XK_Delete;
  t[0x72] = XK_Insert;  // Help sits where PC keyboards have Insert
  t[0x6E] = XK_Menu;    // the contextual-menu key
  // Modifiers: Command is the key beside the space bar that PC keyboards
  // call Super (the Windows key), Option is Alt.
  t[0x37] = XK_Super_L, t[0x36] = XK_Super_R, t[0x38] = XK_Shift_L, t[0x3C] = XK_Shift_R;
  t[0x39] = XK_Caps_Lock, t[0x3A] = XK_Alt_L, t[0x3D] = XK_Alt_R, t[0x3B] = XK_Control_L;
  t[0x3E] = XK_Control_R;
  // Function keys.
  t[0x7A] = XK_F1, t[0x78] = XK_F2, t[0x63] = XK_F3, t[0x76] = XK_F4, t[0x60] = XK_F5;
  t[0x61] = XK_F6, t[0x62] = XK_F7, t[0x64] = XK_F8, t[0x65] = XK_F9, t[0x6D] = XK_F10;
  t[0x67] = XK_F11, t[0x6F] = XK_F12, t[0x69] = XK_F13, t[0x6B] = XK_F14, t[0x71] = XK_F15;
  t[0x6A] = XK_F16, t[0x40] = XK_F17, t[0x4F] = XK_F18, t[0x50] = XK_F19, t[0x5A] = XK_F20;
  // Navigation.
  t[0x73] = XK_Home, t[0x74] = XK_Prior, t[0x77] = XK_End, t[0x79] = XK_Next;
  t[0x7B] = XK_Left, t[0x7C] = XK_Right, t[0x7D] = XK_Down, t[0x7E] = XK_Up;
  // Keypad. Clear sits where PC keypads have Num Lock.
  t[0x52] = XK_KP_0, t[0x53] = XK_KP_1, t[0x54] = XK_KP_2, t[0x55] = XK_KP_3, t[0x56] = XK_KP_4;
  t[0x57] = XK_KP_5, t[0x58] = XK_KP_6, t[0x59] = XK_KP_7, t[0x5B] = XK_KP_8, t[0x5C] = XK_KP_9;
  t[0x41] = XK_KP_Decimal, t[0x43] = XK_KP_Multiply, t[0x45] = XK_KP_Add, t[0x4B] = XK_KP_Divide;
  t[0x4C] = XK_KP_Enter, t[0x4E] = XK_KP_Subtract, t[0x51] = XK_KP_Equal, t[0x47] = XK_Num_Lock;
  // Media.
  t[0x48] = XF86XK_AudioRaiseVolume, t[0x49] = XF86XK_AudioLowerVolume, t[0x4A] = XF86XK_AudioMute;
  return t;
}

constexpr std::array<KeySym, 128> kTable = make_table();

// The same places by their XKB names (the names of the evdev and xfree86
// keycode sets alike).
constexpr std::array<const char*, 128> make_names() {
  std::array<const char*, 128> t{};
  // Letters: rows AD (Q row), AC (home row), AB (bottom row), counted from the left.
  t[0x00] = "AC01", t[0x01] = "AC02", t[0x02] = "AC03", t[0x03] = "AC04", t[0x04] = "AC06", t[0x05] = "AC05";
  t[0x06] = "AB01", t[0x07] = "AB02", t[0x08] = "AB03", t[0x09] = "AB04", t[0x0B] = "AB05", t[0x0C] = "AD01";
  t[0x0D] = "AD02", t[0x0E] = "AD03", t[0x0F] = "AD04", t[0x10] = "AD06", t[0x11] = "AD05", t[0x1F] = "AD09";
  t[0x20] = "AD07", t[0x22] = "AD08", t[0x23] = "AD10", t[0x25] = "AC09", t[0x26] = "AC07", t[0x28] = "AC08";
  t[0x2D] = "AB06", t[0x2E] = "AB07";
  // Digits: row AE.
  t[0x12] = "AE01", t[0x13] = "AE02", t[0x14] = "AE03", t[0x15] = "AE04", t[0x16] = "AE06", t[0x17] = "AE05";
  t[0x19] = "AE09", t[0x1A] = "AE07", t[0x1C] = "AE08", t[0x1D] = "AE10";
  // Punctuation.
  t[0x18] = "AE12", t[0x1B] = "AE11", t[0x1E] = "AD12", t[0x21] = "AD11";
  t[0x27] = "AC11", t[0x29] = "AC10", t[0x2A] = "BKSL", t[0x2B] = "AB08";
  t[0x2C] = "AB10", t[0x2F] = "AB09", t[0x32] = "TLDE";
  // Editing.
  t[0x24] = "RTRN", t[0x30] = "TAB", t[0x31] = "SPCE", t[0x33] = "BKSP";
  t[0x35] = "ESC", t[0x75] = "DELE";
  t[0x72] = "INS";
  t[0x6E] = "MENU";
  // Modifiers.
  t[0x37] = "LWIN", t[0x36] = "RWIN", t[0x38] = "LFSH", t[0x3C] = "RTSH";
  t[0x39] = "CAPS", t[0x3A] = "LALT", t[0x3D] = "RALT", t[0x3B] = "LCTL";
  t[0x3E] = "RCTL";
  // Function keys.
  t[0x7A] = "FK01", t[0x78] = "FK02", t[0x63] = "FK03", t[0x76] = "FK04", t[0x60] = "FK05";
  t[0x61] = "FK06", t[0x62] = "FK07", t[0x64] = "FK08", t[0x65] = "FK09", t[0x6D] = "FK10";
  t[0x67] = "FK11", t[0x6F] = "FK12", t[0x69] = "FK13", t[0x6B] = "FK14", t[0x71] = "FK15";
  t[0x6A] = "FK16", t[0x40] = "FK17", t[0x4F] = "FK18", t[0x50] = "FK19", t[0x5A] = "FK20";
  // Navigation.
  t[0x73] = "HOME", t[0x74] = "PGUP", t[0x77] = "END", t[0x79] = "PGDN";
  t[0x7B] = "LEFT", t[0x7C] = "RGHT", t[0x7D] = "DOWN", t[0x7E] = "UP";
  // Keypad.
  t[0x52] = "KP0", t[0x53] = "KP1", t[0x54] = "KP2", t[0x55] = "KP3", t[0x56] = "KP4";
  t[0x57] = "KP5", t[0x58] = "KP6", t[0x59] = "KP7", t[0x5B] = "KP8", t[0x5C] = "KP9";
  t[0x41] = "KPDL", t[0x43] = "KPMU", t[0x45] = "KPAD", t[0x4B] = "KPDV";
  t[0x4C] = "KPEN", t[0x4E] = "KPSU", t[0x51] = "KPEQ", t[0x47] = "NMLK";
  // Media.
  t[0x48] = "VOL+", t[0x49] = "VOL-", t[0x4A] = "MUTE";
  return t;
}

constexpr std::array<const char*, 128> kNames = make_names();

}  // namespace

KeySym keysym_for_virtual_key(uint16_t virtual_key) {
  return virtual_key < kTable.size() ? kTable[virtual_key] : NoSymbol;
}

const char* xkb_name_for_virtual_key(uint16_t virtual_key) {
  return virtual_key < kNames.size() ? kNames[virtual_key] : nullptr;
}

KeySym keysym_for_char(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return NoSymbol;
  if (c < 0x100) return c;
  return 0x01000000 + c;
}

}  // namespace tandro::platform::x11
