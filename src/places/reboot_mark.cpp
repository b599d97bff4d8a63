/*
 * Locates, writes and consumes the reboot hand-back mark. путь joins the data directory with the
 * mark's file name, and записать stores a Метка as compact JSON. забрать_из reads the mark,
 * deletes it, then validates it and checks its age. забрать runs that on the real path at the
 * current UNIX time, so a caller needs nothing but the result.
 */
#include "places/reboot_mark.h"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "places/data_dir.h"

namespace tandro::reboot {
namespace {

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::filesystem::path> путь() {
  auto dir = bind::каталог();
  if (!dir) return fail("нет каталога настроек");
  return *dir / "tandro.reboot";
}

Result<void> записать(const std::filesystem::path& path, const Метка& mark) {
  json::OrderedJson v;
  v["оператор"] = mark.оператор;
  v["имя"] = mark.имя;
  v["когда"] = mark.когда;
  if (auto w = files::write(path, json::compact(v)); !w) {
    return fail_with(w.error().context(fmt::format("записать {}", path.string())));
  }
  return {};
}

std::optional<Метка> забрать_из(const std::filesystem::path& path, int64_t now) {
  auto text = files::read(path);
  std::error_code ec;
  // The file is removed before parsing, so a mark can be taken at most once even when its content
  // proves invalid. A failed removal is ignored.
  std::filesystem::remove(path, ec);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto op = v->find("оператор");
  auto when = v->find("когда");
  // когда must be a non-negative integer that fits int64_t. A negative or fractional value fails
  // is_number_unsigned, and 2^63 is above INT64_MAX.
  if (op == v->end() || !op->is_string() || when == v->end() || !when->is_number_unsigned() ||
      when->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return std::nullopt;
  }
  Метка mark{op->get<std::string>(), "", when->get<int64_t>()};
  // имя is optional: when it is missing or not a string, the name stays empty.
  if (auto name = v->find("имя"); name != v->end() && name->is_string()) mark.имя = name->get<std::string>();
  // With когда 300 at now 1000 the age is 700, above 600, so the mark is refused. An age of
  // exactly 600 is still accepted.
  const int64_t age = now - mark.когда;
  if (age > kMarkLifetimeSeconds) {
    log::err("reboot", "метка возврата просрочена ({} с), не пускаю без кода", age);
    return std::nullopt;
  }
  return mark;
}

std::optional<Метка> забрать() {
  auto path = путь();
  if (!path) return std::nullopt;
  return забрать_из(*path, unix_now());
}

}  // namespace tandro::reboot
