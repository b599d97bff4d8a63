/*
 * Reads, serialises and atomically replaces the window state file. Each update runs under one
 * process-wide mutex. It loads the current file, treating a missing or unreadable one as default
 * fields, lets the caller change the struct, makes sure the directory exists, then writes a
 * temporary file and renames it over the old one. A reader therefore sees either the old text or
 * the new one.
 */
#include "window/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "window/window_dir.h"

namespace tandro::ui {
namespace {

// Far above any real state; a larger file is not ours.
constexpr size_t kStateReadLimit = 64 * 1024;

// One writer at a time within the process: each update reads, changes and
// rewrites the whole file.
std::mutex& writer_lock() {
  static std::mutex m;
  return m;
}

// An absent key keeps the default already in out and counts as success; only a present key of the
// wrong type fails.
bool take_string(const json::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool take_bool(const json::Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Loops over short writes and retries interrupted ones; a write of zero bytes counts as failure,
// so the loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A new file under a name no other writer uses, created 0600 whatever the
// umask, then renamed over the state file.
void put_in_place(const std::filesystem::path& path, std::string_view text) {
  std::string tmp = path.string() + ".новый.XXXXXX";
  // mkostemp fills in the six X's of tmp itself and creates the file exclusively, which is why tmp
  // must be a writable string.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
  const bool closed = ::close(fd) == 0;
  // Any failed step removes the temporary file and leaves the previous state file as it was.
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::optional<Состояние> прочитать_состояние(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Состояние s;
  const auto& o = *parsed;
  if (!take_string(o, "номер", s.номер) || !take_string(o, "код", s.код) ||
      !take_string(o, "версия", s.версия) || !take_string(o, "организация", s.организация) ||
      !take_bool(o, "пароль", s.пароль) || !take_string(o, "сеанс", s.сеанс) ||
      !take_bool(o, "идёт", s.идёт) || !take_string(o, "файл", s.файл)) {
    return std::nullopt;
  }
  return s;
}

std::string текст_состояния(const Состояние& s) {
  json::OrderedJson o;
  o["номер"] = s.номер;
  o["код"] = s.код;
  o["версия"] = s.версия;
  o["организация"] = s.организация;
  o["пароль"] = s.пароль;
  o["сеанс"] = s.сеанс;
  o["идёт"] = s.идёт;
  o["файл"] = s.файл;
  return json::compact(o);
}

bool завести_каталог(const std::filesystem::path& dir) {
  if (!files::create_dirs(dir)) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  // Only a directory owned by this user is narrowed; a directory owned by someone else is left as
  // it is and still counts as made.
  if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
  return true;
}

void обновить_состояние_в(const std::filesystem::path& dir, const std::function<void(Состояние&)>& change) {
  std::lock_guard lock(writer_lock());
  const auto path = dir / kStateFile;
  Состояние s;
  if (auto text = files::read(path, kStateReadLimit)) {
    if (auto old = прочитать_состояние(*text)) s = std::move(*old);
  }
  change(s);
  // The change has already been applied to the in-memory copy, so if the directory cannot be made
  // the change is lost and the old file stays.
  if (!завести_каталог(dir)) return;
  put_in_place(path, текст_состояния(s));
}

void обновить_состояние(const std::function<void(Состояние&)>& change) {
  auto dir = window_mac::каталог();
  if (!dir) return;
  обновить_состояние_в(*dir, change);
}

}  // namespace tandro::ui
