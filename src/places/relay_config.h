// Where the relay is: "tandro.conf" beside the executable and in the data
// directory, the command line, and the built-in default. Also the migration
// that rewrites configuration files still naming the former relay host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tandro::config {

// A configuration file is a few lines; one that is not a regular file or is
// larger than this counts as absent (and is never rewritten).
inline constexpr size_t kConfigLimit = 64 * 1024;

// The built-in default: wss://{relay host}/agent.
std::string default_relay_address();
// The former relay address in its two forms, ws:// and wss://.
std::vector<std::string> former_relay_addresses();

// "tandro.conf" beside the executable.
Result<std::filesystem::path> config_path();

// The first line that is neither blank nor a "#" comment, trimmed. Nothing when
// the file is absent, unreadable, not a regular file, larger than
// kConfigLimit, not UTF-8 or holds no such line.
std::optional<std::string> прочитать_адрес(const std::filesystem::path& path);

// Rewrites lines naming the former relay address in one file; other lines stay
// as they were. The file is written only when a line changed. Errors ignored.
void migrate_file(const std::filesystem::path& path);

// Runs migrate_file on both configuration files. Every process does this first.
void migrate_relay_address();

}  // namespace tandro::config

namespace tandro {

// The relay address to dial, or nothing for a local-only run:
// "--connect" value, then tandro.conf beside the executable, then in the data
// directory, then nothing when "--listen" is given, else the built-in default.
std::optional<std::string> куда_звонить(const std::vector<std::string>& args);

}  // namespace tandro
