#include "link/watcher.h"

#include <fmt/format.h>

namespace tandro::link {

std::string назвать(const std::optional<std::string>& op, const std::optional<std::string>& кто) {
  if (кто) return *кто;
  if (op) {
    // Eight characters, not bytes: the identifier is the page's own text.
    size_t i = 0, n = 0;
    while (i < op->size() && n < 8) {
      ++i;
      while (i < op->size() && (static_cast<unsigned char>((*op)[i]) & 0xC0) == 0x80) ++i;
      ++n;
    }
    return fmt::format("не представился ({})", op->substr(0, i));
  }
  return "не представился";
}

std::string Смотрящий::как_звать() const { return назвать(op, кто); }

}  // namespace tandro::link
