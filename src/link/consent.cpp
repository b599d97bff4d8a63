/*
 * Asks the person at the computer, through a zenity question dialog, whether an operator may
 * connect. ask starts a detached thread that blocks on the dialog, moves the watcher's access cell
 * from kAsking to kOpen or kRefused only if it still holds kAsking, journals the answer, clears
 * dialog_open and then calls answered.
 */
#include "link/consent.h"

#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "link/watcher.h"
#include "places/journal.h"
#include "window/ui.h"

namespace tandro::consent {

std::string text(const std::optional<std::string>& кто) {
  // Without кто, a fixed sentence takes the place of the name.
  std::string t = кто ? "К вашему компьютеру подключается " + *кто + "."
                      : std::string("К вашему компьютеру подключается специалист поддержки (он не представился).");
  t += "\n\nОн увидит ваш экран и сможет управлять мышью и клавиатурой.\n\nРазрешить подключение?";
  return t;
}

std::vector<std::string> zenity_args(const std::optional<std::string>& кто) {
  return {"--question",
          "--no-markup",
          "--title=" + std::string(kTitle),
          "--text=" + text(кто),
          "--ok-label=" + std::string(kAllow),
          "--cancel-label=" + std::string(kRefuse),
          "--icon-name=dialog-warning"};
}

bool спросить(const std::optional<std::string>& кто) {
  // If zenity cannot start, the request counts as refused. Otherwise only a successful exit, from
  // the allow button, means allowed.
  auto out = process::run("zenity", zenity_args(кто));
  if (!out) {
    log::err("consent", "zenity не запустился ({}), отклоняю", out.error().with_causes());
    return false;
  }
  return out->success();
}

void ask(std::optional<std::string> кто, std::shared_ptr<std::atomic<uint8_t>> access,
         std::shared_ptr<std::atomic<bool>> dialog_open, std::function<void()> answered) {
  std::thread([кто = std::move(кто), access, dialog_open, answered = std::move(answered)] {
    const bool allowed = спросить(кто);
    uint8_t waiting = link::kAsking;
    // The answer applies only while the cell still holds kAsking; any state set meanwhile stays as
    // it is.
    const bool applied = access->compare_exchange_strong(waiting, allowed ? link::kOpen : link::kRefused);
    log::out("consent", "человек {} подключение", allowed ? "разрешил" : "ОТКЛОНИЛ");
    secret_link::в_журнал(allowed ? "человек за компьютером РАЗРЕШИЛ подключение"
                                  : "человек за компьютером ОТКЛОНИЛ подключение");
    // The note is set only when this answer actually opened access.
    if (applied && allowed) ui::set_note("Идёт удалённое подключение");
    // Cleared before answered runs, so whatever answered schedules sees the dialog as closed.
    dialog_open->store(false);
    if (answered) answered();
  }).detach();
}

}  // namespace tandro::consent
