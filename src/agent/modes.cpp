#include "agent/modes.h"


#include "core/args.h"

namespace tandro::agent {

Mode pick_mode(const std::vector<std::string>& args) {
  using args::has;
  if (has(args, "--service")) return Mode::service;
  if (has(args, "--show")) return Mode::show;
  if (has(args, "--set-password")) return Mode::set_password;
  if (has(args, "--clear-password")) return Mode::clear_password;
  if (has(args, "--version")) return Mode::version;
  if (has(args, "--update-status")) return Mode::update_status;
  if (has(args, "--sas-status")) return Mode::sas_status;
  if (has(args, "--password-status")) return Mode::password_status;
  if (has(args, "--probe-encoders")) return Mode::probe_encoders;
  if (has(args, "--test-encode")) return Mode::test_encode;
  if (has(args, "--bench-region")) return Mode::bench_region;
  if (has(args, "--bench-synth")) return Mode::bench_synth;
  return Mode::run;
}

}  // namespace tandro::agent
