// The argument table: which mode a command line selects, and whether the
// command line is one the agent understands at all.
//
// check_arguments runs first: an argument that no row of the table knows (and
// that is not the value of an option before it) is an error, so that a typo
// never starts the long-lived agent. pick_mode then tests the rows in a fixed
// order; the first that matches decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandro::agent {

enum class Mode {
  window,           // the agent's own window: no target, ends with its parent
  operator_window,  // a window for another computer: Pick::target
  help,
  service,
  show,
  set_password,
  clear_password,
  version,
  update_status,
  rtc_selftest,
  sas_status,
  password_status,
  probe_encoders,
  test_encode,
  bench_region,
  bench_synth,
  install_service,
  uninstall_service,
  check_update,
  self_update,
  bind,
  join,
  unbind,
  bind_status,
  run,
};

struct Pick {
  Mode mode;
  std::optional<std::string> target;   // for Mode::operator_window
};

// The error for an unknown option or a stray argument; nothing when every
// argument is known. args[0] is the program.
Result<void> check_arguments(const std::vector<std::string>& args);

// "--window" anywhere first, then "--help", then the table in its order;
// the run mode when no row matches.
Pick pick_mode(const std::vector<std::string>& args);

// The computer number given with "--id", checked: digits only.
Result<void> check_id(const std::vector<std::string>& args);

}  // namespace tandro::agent
