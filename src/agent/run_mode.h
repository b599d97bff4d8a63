// The run mode: the long-lived agent. Takes the single-instance place, builds
// the shared state, starts its threads and tasks, and serves the local viewer
// server on 127.0.0.1:9000 until that fails.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tandro::agent {

// Returns only when the process must end: success when another agent already
// runs (exit status 0), the server's error otherwise.
Result<void> run_mode(const std::vector<std::string>& args);

}  // namespace tandro::agent
