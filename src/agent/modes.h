// The argument table: which mode a command line selects. Tested in a fixed
// order; the first row that matches decides. Rows join the table as the
// modes they select are built.
#pragma once

#include <string>
#include <vector>

namespace tandro::agent {

enum class Mode {
  service,
  show,
  set_password,
  clear_password,
  version,
  update_status,
  sas_status,
  password_status,
  probe_encoders,
  test_encode,
  bench_region,
  bench_synth,
  run,
};

Mode pick_mode(const std::vector<std::string>& args);

}  // namespace tandro::agent
