// The reboot hand-back mark: written before a reboot an operator asked for,
// taken once when the relay link next comes up, so that the same operator can
// return without a code. A JSON object in "tandro.reboot" in the data directory:
//   {"оператор": text, "имя": text (optional), "когда": UNIX seconds}
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace tandro::reboot {

inline constexpr uint64_t kMaxAgeSeconds = 600;

struct Метка {
  std::string оператор;
  std::string имя;
  uint64_t когда = 0;
};

// The mark's file; error "нет каталога настроек" when there is no data directory.
Result<std::filesystem::path> путь();

// Reads and deletes the mark. Nothing, silently, when it is missing, unreadable
// or malformed; nothing with "[reboot] метка возврата просрочена ({} с), не
// пускаю без кода" on standard error when it is older than 600 seconds.
std::optional<Метка> забрать();
std::optional<Метка> забрать_из(const std::filesystem::path& file, uint64_t now_unix);

// Parses a mark's text; nothing when it is not a valid mark.
std::optional<Метка> разобрать(std::string_view text);

}  // namespace tandro::reboot
