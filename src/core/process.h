// Child processes: system commands started by name from PATH.
//
// run() starts a program, feeds it standard input, and collects its exit
// status, standard output and standard error; it blocks, so async code calls
// it from the blocking worker pool. start_detached() starts a program in a
// session of its own that outlives this process and does not wait for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tandro::process {

struct Output {
  int status = -1;        // exit status; -1 when ended by a signal
  std::string out;        // standard output
  std::string err;        // standard error
  bool success() const { return status == 0; }
};

// Fails only when the program cannot be started (not found, not executable).
Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input = {});

struct Detached {
  std::optional<std::string> stdout_path;  // appended to; /dev/null when empty
  std::optional<std::string> stderr_path;
};

// Returns once the program has been started; fails when it cannot be.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            const Detached& io = {});

}  // namespace tandro::process
