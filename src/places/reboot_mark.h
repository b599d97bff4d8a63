// The reboot hand-back mark: "tandro.reboot" in the data directory, a JSON
// object {"оператор":…,"имя":…,"когда":…} naming the operator who asked for a
// restart and when, so that he may come back without a code. Whoever takes
// the mark deletes it, whatever it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace tandro::reboot {

inline constexpr int64_t kMarkLifetimeSeconds = 600;

struct Метка {
  std::string оператор;
  std::string имя;
  int64_t когда = 0;  // UNIX seconds
};

// The mark's file; the error "нет каталога настроек" without a data directory.
Result<std::filesystem::path> путь();

// Writes the mark, members in the order оператор, имя, когда, no spaces.
// The error reads "записать {path}" with its cause.
Result<void> записать(const std::filesystem::path& path, const Метка& mark);

// Reads and deletes the mark. None when it is missing, unreadable, not a
// valid mark, or older than 600 seconds at `now` (that case is logged).
std::optional<Метка> забрать_из(const std::filesystem::path& path, int64_t now);

// The same for the mark's own path and the current time.
std::optional<Метка> забрать();

}  // namespace tandro::reboot
