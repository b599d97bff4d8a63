// Small files beside the executable that say how the agent updates itself:
// "tandro-обновления.txt" (the person's choice, "вручную" for manual) and
// "tandro-обновление.txt" (the state of an update in progress).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandro::update {

// Both files hold a word or two; one that is not a regular file or is larger
// than this counts as missing.
inline constexpr size_t kStateFileLimit = 4096;

// False only when "tandro-обновления.txt" says "вручную" (leading byte-order
// marks and surrounding white space ignored). Missing or unreadable: true.
bool обновляться_самой();

// Major, minor, patch of a version text; a missing, empty, non-numeric or
// too large part counts as 0 and further parts are ignored.
std::array<uint64_t, 3> parse_version(std::string_view text);

// Replaces the content of "tandro-обновление.txt"; errors ignored.
void записать_состояние(std::string_view text);

// Start-up clean-up: a "ждёт"/"ставлю" state for a version not newer than this
// one is cleared (the update arrived); any other non-empty state is cleared.
void прибрать_состояние();

// The trimmed content of "tandro-обновление.txt"; empty when missing.
std::string состояние();

}  // namespace tandro::update
