/*
 * Decides at start-up whether this process becomes the user's one agent. It uses a non-blocking
 * flock on the lock file, and a raise file that the running window removes. A person's start first
 * asks an existing window to come forward, and only then tries the lock.
 */
#include "window/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "window/messages.h"
#include "window/window_dir.h"

namespace tandro::ui {

bool занять_место() {
  auto dir = window_mac::каталог();
  if (!dir) return true;
  (void)files::create_dirs(*dir);
  const auto path = *dir / "lock";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  // When the lock file cannot be opened, the start goes on without a lock rather than stopping the
  // agent.
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Deliberately never closed: the lock lasts as long as this process.
    return true;
  }
  ::close(fd);
  return false;
}

bool поднять_окно() {
  auto dir = window_mac::каталог();
  if (!dir) return false;
  if (!files::create_dirs(*dir)) return false;
  const auto path = *dir / "raise";
  if (!files::write(path, "")) return false;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return true;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return false;
}

bool take_place_at_start(StartKind kind) {
  switch (kind) {
    case StartKind::autostart:
      return занять_место();
    case StartKind::background:
      (void)занять_место();
      return true;
    case StartKind::person:
      break;
  }
  // A window that answered belongs to another agent, so this start ends.
  if (поднять_окно()) return false;
  if (занять_место()) return true;
  // Twenty tries at 250 ms give another agent's starting window about five seconds to appear, plus
  // up to 1.5 s of waiting inside each raise attempt.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (поднять_окно()) return false;
  }
  log::err("ui", "{}", kAlreadyRunning);
  return false;
}

}  // namespace tandro::ui
