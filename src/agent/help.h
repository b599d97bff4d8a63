// "--help": the options the agent understands, one row each. The README's
// "Command line" table holds the same rows (a unit test keeps them equal).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tandro::agent {

struct HelpRow {
  std::string_view options;  // as typed, e.g. "--connect URL"
  std::string_view meaning;
};

std::span<const HelpRow> help_rows();

// The text "--help" prints: a usage line and the rows, options padded to one column.
std::string help_text();

}  // namespace tandro::agent
