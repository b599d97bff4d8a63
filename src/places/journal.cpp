#include "places/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "places/beside_exe.h"

namespace tandro::secret_link {
namespace {

std::mutex queue_mutex;
std::deque<std::string> ОЧЕРЕДЬ;

void enqueue(std::string_view text) {
  std::lock_guard lock(queue_mutex);
  if (ОЧЕРЕДЬ.size() >= kQueueCapacity) ОЧЕРЕДЬ.pop_front();
  ОЧЕРЕДЬ.emplace_back(text);
}

// Keeps the newer half of the lines behind a note saying the rest was dropped.
// A file that is not UTF-8 text is left as it is.
void cut_if_large(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < kJournalCutSize) return;
  auto content = files::read(path);
  if (!content || !text::is_utf8(*content)) return;
  const auto all = text::lines(*content);
  std::string out = fmt::format("(начало журнала отброшено: файл перерос {} МБ)\n",
                                kJournalCutSize / (1024 * 1024));
  for (size_t i = all.size() / 2; i < all.size(); ++i) {
    out.append(all[i]);
    out.push_back('\n');
  }
  (void)files::write(path, out);
}

Result<void> append_line(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail_with(Error::from_errno(errno).context("открыть " + path.string()));
  // One write call so that concurrent entries do not interleave within a line.
  ssize_t n = ::write(fd, line.data(), line.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return fail_with(Error::from_errno(n < 0 ? e : EIO).context("записать строку"));
  }
  return {};
}

}  // namespace

std::string time_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void в_журнал_файл(const Result<std::filesystem::path>& journal, std::string_view text) {
  Result<void> written = journal ? Result<void>{} : fail_with(journal.error());
  if (journal) {
    cut_if_large(*journal);
    std::string line = time_stamp(std::chrono::system_clock::now());
    line += "  ";
    line += text;
    line += '\n';
    written = append_line(*journal, line);
  }
  if (!written) {
    log::err("audit", "событие не записано ({}): {}", written.error().with_causes(), text);
  }
  enqueue(text);
}

void в_журнал(std::string_view text) { в_журнал_файл(update::beside_exe("tandro-журнал.txt"), text); }

std::deque<std::string> забрать_очередь() {
  std::lock_guard lock(queue_mutex);
  return std::exchange(ОЧЕРЕДЬ, {});
}

void вернуть_в_очередь(std::deque<std::string> unsent) {
  std::lock_guard lock(queue_mutex);
  // Entries queued meanwhile are newer; the unsent ones go before them, and
  // the oldest give way when the queue would overflow.
  for (auto it = ОЧЕРЕДЬ.begin(); it != ОЧЕРЕДЬ.end(); ++it) unsent.push_back(std::move(*it));
  while (unsent.size() > kQueueCapacity) unsent.pop_front();
  ОЧЕРЕДЬ = std::move(unsent);
}

}  // namespace tandro::secret_link
