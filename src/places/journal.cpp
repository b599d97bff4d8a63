#include "places/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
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

// One journal file is worked on by one thread at a time: two cuts at once, or
// an entry appended while a cut copies the file, would lose entries.
std::mutex file_mutex;

Result<int> open_regular(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK: a FIFO in the journal's place must not hold the caller.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return fail_with(Error::from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("не обычный файл");
  }
  return fd;
}

// Once the file has reached the cut size, keeps its newer half: the lines
// that start within the last kJournalCutSize / 2 bytes, behind a note saying
// the rest was dropped. The cut works on bytes, so any content can be cut,
// and the new file is written beside the old one and renamed over it, so
// that an interrupted cut leaves the old file whole.
void cut_if_large(const std::filesystem::path& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return;
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<uintmax_t>(st.st_size) < kJournalCutSize) return;

  // From one byte before the kept half: a line starts there when that byte
  // ends the line before it.
  const off_t from = st.st_size - static_cast<off_t>(kJournalCutSize / 2) - 1;
  std::string tail(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  const size_t line_end = tail.find('\n');
  std::string out = fmt::format("(начало журнала отброшено: файл перерос {} МБ)\n", kJournalCutSize / (1024 * 1024));
  if (line_end != std::string::npos) out.append(tail, line_end + 1);
  if (!out.ends_with('\n')) out.push_back('\n');

  std::string tmp = path.string() + ".XXXXXX";
  int out_fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out_fd < 0) return;
  bool ok = ::fchmod(out_fd, st.st_mode & 0777) == 0;
  for (size_t done = 0; ok && done < out.size();) {
    ssize_t n = ::write(out_fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::close(out_fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

Result<void> append_line(const std::filesystem::path& path, std::string_view line) {
  auto opened = open_regular(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!opened) return fail_with(opened.error().context("открыть " + path.string()));
  const int fd = *opened;
  // One write call so that entries of other processes do not interleave within a line.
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
    std::lock_guard lock(file_mutex);
    cut_if_large(*journal);
    std::string line = time_stamp(std::chrono::system_clock::now());
    line += "  ";
    line += text;
    line += '\n';
    written = append_line(*journal, line);
  }
  if (!written) {
    log::err("audit", "событие не записано ({}): {}", written.error().with_causes(), log::quote(text));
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
