/*
 * Checks the update server for a newer signed build, decides from files beside the executable
 * whether to install it, and acts on the result. run carries one check through fetch, signature
 * check, version comparison and the local gates, and returns an Outcome. следить repeats run on a
 * background schedule and writes to the update log, while report_update runs it once for the
 * command line. The server address, key and limit sit in shared state under a mutex, so tests can
 * repoint them while other threads read.
 */
#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <thread>

#include "core/build_settings.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "places/beside_exe.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/update_state.h"

namespace tandro::update {
namespace {

std::mutex server_mutex;
std::string server_base{settings::update_base};
std::string server_key{settings::update_key};
std::chrono::milliseconds request_limit{kRequestLimit};

struct Server {
  std::string base;
  std::string key;
  std::chrono::milliseconds limit;
};

// Copies all three under one lock, so a caller never gets a base from one setting and a key from
// another.
Server server() {
  std::lock_guard lock(server_mutex);
  return {server_base, server_key, request_limit};
}

constexpr std::string_view kUpdatesOff =
    "обновления выключены: в эту сборку не зашит открытый ключ подписи обновлений (TANDRO_UPDATE_KEY)";

// Whole seconds since the epoch; a clock set before the epoch gives 0 rather than wrapping the
// unsigned value.
uint64_t now_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// True when any line of the failed list, trimmed, equals the version exactly; a missing,
// unreadable or over-1 MiB file means no list.
bool listed_as_failed(std::string_view version) {
  auto path = beside_exe("tandro-update.failed");
  if (!path) return false;
  auto content = files::read(*path, 1024 * 1024);
  if (!content) return false;
  for (std::string_view line : text::lines(*content)) {
    if (text::trim(line) == version) return true;
  }
  return false;
}

// The busy file holds a time in seconds; no file, or anything but a plain decimal number, means no
// session.
bool session_going_on() {
  auto path = beside_exe("tandro-session.busy");
  if (!path) return false;
  auto content = files::read(*path, 4096);
  if (!content) return false;
  const std::string_view t = text::trim(*content);
  uint64_t at = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return false;
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch cannot be compared, so the session is taken as busy.
  if (d.count() < 0) return true;
  // Busy for 30 seconds after the recorded time: with 1000 stored, now 1029 is busy and 1030 is
  // not; a time so large that adding 30 wraps also counts as busy.
  return now_seconds() < at + 30 || at + 30 < at;
}

Outcome with(Outcome::Kind kind, std::string version = {}) { return Outcome{kind, std::move(version), {}}; }

void sleep_full(std::chrono::seconds s) { std::this_thread::sleep_for(s); }

}  // namespace

std::string manifest_url() { return server().base + "/manifest-linux-x86_64.json"; }

void set_server_for_tests(std::string base, std::string public_key, std::chrono::milliseconds limit) {
  std::lock_guard lock(server_mutex);
  server_base = std::move(base);
  server_key = std::move(public_key);
  request_limit = limit;
}

// Fails on a transport error, a non-success status or a body cut off at limit, and each error
// names the URL; the time limit comes from the shared server settings.
Result<std::string> get_bytes(const std::string& url, size_t limit) {
  http::Request request;
  request.url = url;
  request.limit = server().limit;
  request.max_body = limit;
  request.follow_redirects = true;
  auto answer = http::fetch(request);
  if (!answer) return fail_with(answer.error().context("запрос " + url));
  if (!answer->success()) return fail_with(Error(fmt::format("HTTP {}", answer->status)).context("запрос " + url));
  if (answer->too_long) return fail("ответ {} длиннее допустимого ({} байт)", url, limit);
  return std::move(answer->body);
}

// Each gate returns as soon as it says no, so the install starts only after the manifest verified,
// its version is newer, and every local check agreed.
Outcome run(bool install_allowed) {
  const Server s = server();
  auto error = [](Error e) { return Outcome{Outcome::Kind::error, {}, std::move(e)}; };
  if (text::trim(s.key).empty()) return error(Error(std::string(kUpdatesOff)));

  // 1-2. The manifest, and nothing more unless its signature holds.
  auto body = get_bytes(manifest_url(), kMaxManifest);
  if (!body) return error(body.error());
  auto m = parse_manifest(*body);
  if (!m) return error(m.error().context("разобрать манифест"));
  if (auto ok = verify(*m, s.key); !ok) return error(ok.error());

  // 3-5.
  if (parse_version(m->version) <= parse_version(kVersion)) return with(Outcome::Kind::up_to_date);
  if (listed_as_failed(m->version)) return with(Outcome::Kind::failed_before, m->version);
  if (session_going_on()) return with(Outcome::Kind::session_busy, m->version);

  // 6-9.
  if (!install_allowed) return with(Outcome::Kind::newer, m->version);
  if (!обновляться_самой()) {
    // Records the waiting version; at start-up, прибрать_состояние keeps this entry until the
    // running version reaches it.
    записать_состояние("ждёт " + m->version);
    return with(Outcome::Kind::manual, m->version);
  }
  if (!можно_писать_рядом()) {
    записать_состояние("нельзя " + m->version);
    return with(Outcome::Kind::not_writable, m->version);
  }
  // Written before installing and cleared again if the install fails, so the state names the
  // version only while it may still arrive.
  записать_состояние("ставлю " + m->version);
  if (auto installed = install(*m); !installed) {
    записать_состояние("");
    return error(installed.error());
  }
  return with(Outcome::Kind::newer, m->version);
}

void журнал(std::string_view line) {
  auto path = beside_exe("tandro-update.log");
  if (!path) return;
  // Opened anew for each line with O_APPEND, so every line is one write at the end of the file;
  // the process umask narrows 0666.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string text = fmt::format("{} {}\n", now_seconds(), line);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Writes a real file and removes it whether or not the write succeeded; only the write's success
// counts.
bool можно_писать_рядом() {
  auto path = beside_exe("tandro-проба-записи.tmp");
  if (!path) return false;
  const bool ok = files::write(*path, "1").has_value();
  ::unlink(path->c_str());
  return ok;
}

void следить() {
  if (text::trim(server().key).empty()) {
    log::err("update", "{}", kUpdatesOff);
    return;
  }
  std::thread([] {
    using std::chrono::seconds;
    sleep_full(seconds(120));
    for (;;) {
      const Outcome o = run(true);
      // Four hours by default, which covers up_to_date, manual and not_writable; errors retry
      // after 15 minutes, a busy session after 5, a failed-before version after 30.
      seconds next{14400};
      switch (o.kind) {
        case Outcome::Kind::error:
          журнал("обновление не вышло: " + o.error.with_causes());
          next = seconds(900);
          break;
        case Outcome::Kind::up_to_date:
          break;
        case Outcome::Kind::session_busy:
          журнал("обновление " + o.version + " есть, но идёт сеанс — жду простоя");
          next = seconds(300);
          break;
        case Outcome::Kind::newer:
          журнал("обновляюсь до " + o.version + ", сторож запущен");
          // The install has started, so the thread ends instead of checking again.
          return;
        case Outcome::Kind::failed_before:
          журнал(o.version + " уже пробовали и откатились — жду следующую");
          next = seconds(1800);
          break;
        case Outcome::Kind::manual:
          журнал("версия " + o.version + " доступна, но обновление вручную — жду кнопки");
          break;
        case Outcome::Kind::not_writable:
          журнал("версия " + o.version +
                 " доступна, но писать рядом со своим файлом нельзя — обновление ставится установщиком");
          break;
      }
      sleep_full(next);
    }
  }).detach();
}

// Runs one check and reports each outcome with log::out; unlike the watch thread, it writes
// nothing to the update log.
void report_update(bool install_allowed) {
  log::out("update", "моя версия {}", kVersion);
  const Outcome o = run(install_allowed);
  switch (o.kind) {
    case Outcome::Kind::error:
      log::out("update", "не вышло: {}", o.error.with_causes());
      break;
    case Outcome::Kind::up_to_date:
      log::out("update", "обновление не нужно");
      break;
    case Outcome::Kind::session_busy:
      log::out("update", "есть {}, но идёт сеанс — подожду простоя", o.version);
      break;
    case Outcome::Kind::newer:
      if (install_allowed) {
        log::out("update", "ставлю {}: сторож подменит файл и перезапустит службу", o.version);
      } else {
        log::out("update", "доступна {} (проверка без применения)", o.version);
      }
      break;
    case Outcome::Kind::failed_before:
      log::out("update", "{} уже пробовали и откатились — жду следующую", o.version);
      break;
    case Outcome::Kind::manual:
      log::out("update", "доступна {}, но обновление вручную — жду кнопки в окне", o.version);
      break;
    case Outcome::Kind::not_writable:
      log::out("update", "доступна {}, но своей папке я писать не могу —", o.version);
      log::out("update", "обновление ставится установщиком с {}", settings::download_page);
      break;
  }
}

}  // namespace tandro::update
