// Waiting for the desktop to report something instead of asking it again and
// again: changes of a display's image, motion of the pointer, a new cursor
// image. Beside platform.h, whose rules (threads, failures) hold here too.
#pragma once

#include <chrono>

#include "platform/platform.h"

namespace tandro::platform {

// Waits until the display reports a change that the next grab would copy, or
// until `limit` passes; true when a change is waiting. A backend that cannot
// tell (or a grabber that has never grabbed) says true at once.
bool wait_for_damage(Grab& grabber, std::chrono::milliseconds limit);

// After a change was reported: lets the drawing finish before the next grab.
// Returns once no further change was reported for `quiet`, or after
// `longest`; what was reported meanwhile is kept for that grab. (X11: a
// large image arrives in strips, each drawn as it comes, and a grab between
// two would copy half a picture and the rest a cycle later.) A backend that
// cannot tell returns at once.
void settle_damage(Grab& grabber, std::chrono::milliseconds quiet, std::chrono::milliseconds longest);

// What the desktop reported about the pointer since the previous call.
struct PointerActivity {
  bool moved = false;          // it may stand elsewhere now
  bool shape_changed = false;  // cursor_image() may give another image
};
// Waits up to `limit` for the pointer to move or its image to change, and
// says which (X11: XInput 2 raw motion and XFixes cursor notifications on a
// connection of their own; a pointer warped by a program moves no device, so
// it is not reported). Without such reports it says both at once, and the
// caller polls. Meant for one thread.
PointerActivity wait_for_pointer_activity(std::chrono::milliseconds limit);

}  // namespace tandro::platform
