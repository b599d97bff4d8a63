#include "commands/special_requests.h"

#include <chrono>

#include "core/log.h"
#include "places/journal.h"
#include "core/files.h"
#include "core/json.h"
#include "link/reboot.h"
#include "screen/records.h"
#include "screen/screen.h"

namespace tandro::special {
namespace {

void publish_refusal(const AppState& state, std::string_view text) {
  send_frame(state.bus, pack_file(kNoteFailed, text));
}

}  // namespace

Result<void> записать_метку(const std::filesystem::path& path, const std::string& operator_id, uint64_t when) {
  json::OrderedJson mark;
  mark["оператор"] = operator_id;
  mark["имя"] = "";
  mark["когда"] = when;
  if (auto w = files::write(path, json::compact(mark)); !w) {
    return fail_with(w.error().context(fmt::format("записать {}", path.string())));
  }
  return {};
}

void on_sas(const AppState& state) {
  publish_refusal(state, fmt::format("Ctrl+Alt+Del не отправлен: {}", kSasReason));
  secret_link::в_журнал(fmt::format("оператор просил Ctrl+Alt+Del, не вышло: {}", kSasReason));
}

void on_reboot(const AppState& state, const std::optional<std::string>& operator_id,
               const Result<std::filesystem::path>& mark_path) {
  std::string text;
  if (operator_id) {
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    Result<void> written = mark_path ? записать_метку(*mark_path, *operator_id, now)
                                     : Result<void>(fail_with(mark_path.error().context("записать метку")));
    if (!written) log::err("reboot", "метка возврата не записалась: {}", written.error().with_causes());
    // The restart exists only on another platform: the mark goes straight back.
    if (mark_path) (void)reboot::забрать_из(*mark_path, now);
    text = fmt::format("перезагрузка не запущена: {}", kRebootReason);
  } else {
    text = std::string(kRebootNobody);
  }
  publish_refusal(state, text);
  secret_link::в_журнал(fmt::format("оператор просил перезагрузку, не вышло: {}", text));
}

void on_caps(const AppState& state, bool video) { state.viewer_decodes_video->store(video); }

}  // namespace tandro::special
