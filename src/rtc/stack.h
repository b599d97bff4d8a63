// The WebRTC stack's home in this process: GStreamer, initialised once, and a
// GLib main loop on a thread of its own. Work that must not run inside the
// stack's own callbacks (reading the peer connection's properties, taking a
// connection down) is handed to that loop.
//
// GStreamer-typed helpers live in stack_gst.h; this header stays free of them.
#pragma once

#include <chrono>
#include <functional>

namespace tandro::rtc {

// Initialises GStreamer and starts the loop thread (once; later calls return
// at once) and, in the background, makes the process's DTLS certificate, which
// the first connection would otherwise wait for.
void prepare();

// Runs `fn` on the loop thread, soon (or after `delay`); returns at once.
void on_loop(std::function<void()> fn);
void on_loop_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace tandro::rtc
