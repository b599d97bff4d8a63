// The capture loop: the agent's picture engine, on an operating-system thread
// of its own. While anyone watches it grabs the screen as soon as the desktop
// reports a change (at most about fifteen times a second), and the whole
// screen every few seconds whatever was reported; it finds the changed tiles, answers what it can from the viewer's tile
// bank, encodes the rest as patches (or one full picture when too much
// changed), publishes the message on the frame bus and keeps the screen
// snapshot current. It paces itself by the bandwidth budget, feeds the health
// record and acts on the operator's refresh and monitor requests.
//
// The supervisor restarts the loop whenever it ends (it ends only with an
// error: the display could not be opened, the first grab failed, or the
// operator chose another display), waiting 1 s, then twice as long each time,
// up to 30 s.
#pragma once

#include <stop_token>

#include "agent/app_state.h"
#include "core/error.h"

namespace tandro {

// Runs until an error ends it; the stop token lets tests end it (the error is
// then "остановлен").
Error capture_loop(const AppState& state, std::stop_token stop = {});

// The supervisor's thread body: capture_loop forever.
void capture_supervisor(const AppState& state, std::stop_token stop = {});

}  // namespace tandro
