/*
 * Locates, parses and consumes the reboot mark file. забрать works out the file's path and the
 * current UNIX time, then hands both to забрать_из, which reads, deletes, parses and ages the
 * mark. разобрать alone decides whether a text is a valid mark.
 */
#include "link/reboot.h"

#include <chrono>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "places/data_dir.h"

namespace tandro::reboot {

// Fails when bind::каталог gives no directory; otherwise the file name is joined onto that
// directory.
Result<std::filesystem::path> путь() {
  auto dir = bind::каталог();
  if (!dir) return fail("нет каталога настроек");
  return *dir / "tandro.reboot";
}

// "оператор" must be a string and "когда" an unsigned integer, or the mark is rejected. "имя" is
// optional and stays empty when it is absent or not a string.
std::optional<Метка> разобрать(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  auto op = j.find("оператор");
  auto when = j.find("когда");
  if (op == j.end() || !op->is_string()) return std::nullopt;
  if (when == j.end() || !when->is_number_unsigned()) return std::nullopt;
  Метка m;
  m.оператор = op->get<std::string>();
  m.когда = when->get<uint64_t>();
  if (auto name = j.find("имя"); name != j.end() && name->is_string()) m.имя = name->get<std::string>();
  return m;
}

std::optional<Метка> забрать_из(const std::filesystem::path& file, uint64_t now_unix) {
  auto content = files::read(file);
  std::error_code ec;
  // The file is removed before its content is judged, so even a malformed or expired mark is taken
  // only once. A removal error, such as a missing file, is ignored.
  std::filesystem::remove(file, ec);
  if (!content) return std::nullopt;
  auto mark = разобрать(*content);
  if (!mark) return std::nullopt;
  // A mark from the future has age 0.
  const uint64_t age = now_unix > mark->когда ? now_unix - mark->когда : 0;
  // For example, когда 1000 and now 1700 give age 700, which exceeds 600 and is refused. An age of
  // exactly 600 is still accepted.
  if (age > kMaxAgeSeconds) {
    log::err("reboot", "метка возврата просрочена ({} с), не пускаю без кода", age);
    return std::nullopt;
  }
  return mark;
}

std::optional<Метка> забрать() {
  auto file = путь();
  if (!file) return std::nullopt;
  // The wall clock is used because the mark stores UNIX seconds; a steady clock's epoch does not
  // survive the reboot the mark spans.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return забрать_из(*file, static_cast<uint64_t>(now));
}

}  // namespace tandro::reboot
