// The computer number of a machine that is not enrolled, derived from its
// name, and the one-time access code of this agent process.
#pragma once

#include <string>
#include <string_view>

namespace tandro::ui {

// Nine digits: FNV-1a 64 of the machine name modulo 10^9, zero-padded. The name
// is COMPUTERNAME, else HOSTNAME (even when empty), else the trimmed output of
// `hostname`, else "tandro".
std::string machine_id();
std::string machine_id_of(std::string_view name);

// Six digits from the system's entropy source. Stops the process with
// "система не выдала случайные числа для кода" when there is no entropy.
std::string random_code();

}  // namespace tandro::ui
