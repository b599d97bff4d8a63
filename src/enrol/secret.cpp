/*
 * Stores and checks the permanent password. set_password takes it from TANDRO_PASSWORD or from two
 * no-echo prompts through ask_secret, salts it with 16 random bytes, derives a PBKDF2 hash with
 * kIterations and writes the one-line record that parse reads back. verify rereads and parses the
 * file on every call, derives a hash with the stored salt and count, and compares it in constant
 * time. Mismatches raise the process-wide FAILURES and LOCKED_UNTIL counters that locked_for
 * reads. ask_secret and the signal handler share the saved terminal settings through EchoGuard.
 */
#include "enrol/secret.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "places/data_dir.h"

namespace tandro::secret {

// Both are set back to 0 together on an accepted password, so the lock and its doubling start over
// after any success.
std::atomic<uint32_t> FAILURES{0};
std::atomic<uint64_t> LOCKED_UNTIL{0};

namespace {

// The first field of every record; parse refuses any other scheme name.
constexpr std::string_view kScheme = "pbkdf2-sha256";

// Wall-clock seconds, so LOCKED_UNTIL is an absolute time compared against this same clock.
uint64_t now_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Accepts both letter cases, although to_hex only writes lowercase.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars does not take a leading '+', so it is dropped first: "+600000" gives 600000, while
// "", "-1" and "12x" fail as invalid digits. An all-digit value too large for uint64_t passes the
// first test with p at the end and is caught by the out-of-range one.
Result<uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return fail("invalid digit found in string");
  }
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  return v;
}

// Every byte pair is looked at; the differences are tested once at the end.
bool equal_constant_time(const Bytes& a, const Bytes& b) {
  // A length mismatch returns at once; only equal-length inputs get the full byte-by-byte pass.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Kept in the same data directory as the binding; with no data directory there is no password path
// at all.
Result<std::filesystem::path> secret_path() {
  auto dir = bind::каталог();
  if (!dir) return fail("нет каталога данных для файла пароля");
  return *dir / "tandro.secret";
}

// Counts above the uint32_t maximum are refused before OpenSSL is asked, so 4294967296 fails here
// instead of being passed on.
Result<Bytes> pbkdf2(std::string_view password, const Bytes& salt, uint64_t iterations) {
  if (iterations > std::numeric_limits<uint32_t>::max()) {
    return fail("слишком много повторов PBKDF2: {}", iterations);
  }
  // One round gives U1 alone, which is what a count of 0 means here too.
  uint64_t rounds = std::max<uint64_t>(iterations, 1);
  // The context keeps its own reference to the fetched algorithm, so the handle can be freed right
  // after the context is made.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  if (kdf == nullptr) return fail("PBKDF2 недоступен");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return fail("PBKDF2 недоступен");
  // A writable array because the parameter constructor takes char*; a size of 0 lets OpenSSL take
  // the length from the terminating zero.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &rounds),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // The 32 bytes are the SHA-256 output length, and the same length the stored hash must have for
  // equal_constant_time to compare it.
  Bytes out(32);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is checked, so the context is released on both the success and failure
  // paths.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail("PBKDF2 не посчитался");
  return out;
}

std::string to_hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0xA5 becomes "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Result<Bytes> from_hex(std::string_view text) {
  // Each byte needs two digits, so "abc" is refused before any digit is read; an empty string
  // gives no bytes.
  if (text.size() % 2 != 0) return fail("нечётная длина шестнадцатеричной строки");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("не шестнадцатеричная цифра");
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

Result<Stored> parse(std::string_view text) {
  // Trimming removes the line feed that record_line appends.
  std::string_view t = text::trim(text);
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t pos = t.find('$', start);
    // Splits at every '$', so "pbkdf2-sha256$600000$ab$cd" gives four fields, while an extra '$'
    // gives five and the record is refused.
    fields.push_back(t.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (fields.size() != 4 || fields[0] != kScheme) {
    return fail("формат файла не тот, ожидалось pbkdf2-sha256$<повторы>$<соль>$<хеш>");
  }
  Stored s;
  auto count = parse_count(fields[1]);
  if (!count) return fail_with(count.error().context("число повторов"));
  s.iterations = *count;
  auto salt = from_hex(fields[2]);
  if (!salt) return fail_with(salt.error().context("соль"));
  s.salt = std::move(*salt);
  auto hash = from_hex(fields[3]);
  if (!hash) return fail_with(hash.error().context("хеш"));
  s.hash = std::move(*hash);
  return s;
}

// New records always use kIterations; parse still accepts any stored count, so records written
// with other counts keep verifying.
Result<std::string> record_line(std::string_view password, const Bytes& salt) {
  auto hash = pbkdf2(password, salt, kIterations);
  if (!hash) return fail_with(hash.error());
  return fmt::format("{}${}${}${}\n", kScheme, kIterations, to_hex(salt), to_hex(*hash));
}

bool is_set() {
  auto path = secret_path();
  if (!path) return false;
  std::error_code ec;
  // The error_code form keeps a permission or I/O failure from throwing.
  auto st = std::filesystem::status(*path, ec);
  if (!ec && std::filesystem::is_regular_file(st)) return true;
  if (!ec && !std::filesystem::exists(st)) return false;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  // A directory or a device under the file's name is no password.
  log::err("secret", "файл пароля есть, но недоступен: {}", ec ? ec.message() : "не обычный файл");
  return false;
}

Result<bool> clear() {
  auto path = secret_path();
  if (!path) return fail_with(path.error());
  // A missing file gives false, meaning nothing was removed; any other failure is left for unlink
  // to report.
  if (::access(path->c_str(), F_OK) != 0 && errno == ENOENT) return false;
  if (::unlink(path->c_str()) != 0) {
    return fail_with(Error::from_errno(errno).context("удалить " + path->string()));
  }
  return true;
}

namespace {

// While echo is off, a signal that ends the process must give the terminal
// its echo back first. The handler restores the saved settings and then lets
// the signal do what it would have done.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Read inside the signal handler, hence sig_atomic_t; -1 means no prompt currently has echo off.
volatile sig_atomic_t quiet_fd = -1;
termios echo_settings{};

// Resetting to SIG_DFL before raise makes the second delivery take the default action, normally
// ending the process, now with echo restored.
void restore_echo_and_reraise(int sig) {
  const int saved_errno = errno;
  if (quiet_fd >= 0) ::tcsetattr(quiet_fd, TCSANOW, &echo_settings);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

// Installs the handler for the life of the prompt and puts the old ones back.
class EchoGuard {
 public:
  // The globals are filled before any handler is installed, so a signal arriving right after
  // sigaction already finds the settings to restore.
  EchoGuard(int fd, const termios& settings) {
    echo_settings = settings;
    quiet_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = restore_echo_and_reraise;
    ::sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &sa, &old_[i]);
  }
  // Puts back each signal's previous disposition and marks the prompt as over, so a later signal
  // leaves the terminal alone.
  ~EchoGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
    quiet_fd = -1;
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  struct sigaction old_[std::size(kEndingSignals)] {};
};

}  // namespace

Result<std::string> ask_secret(std::string_view prompt) {
  auto failed = [](int e) { return fail_with(Error::from_errno(e).context("прочитать ввод")); };
  // Reading the controlling terminal keeps the prompt working when standard input or output is
  // redirected; without a terminal the open fails and so does the prompt.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct Closer {
    int fd;
    // Closes the terminal on every return path below.
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Echo goes off before the prompt appears, and without flushing, so that
  // nothing typed right after the prompt is echoed or lost.
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return failed(errno);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the Enter key, so the cursor moves to the next line after the hidden
  // input.
  quiet.c_lflag |= ECHONL;
  // The guard holds the unchanged settings, so a signal between here and the restores below brings
  // echo back.
  EchoGuard guard(fd, old);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return failed(errno);
  if (::write(fd, prompt.data(), prompt.size()) < 0) {
    int e = errno;
    ::tcsetattr(fd, TCSANOW, &old);
    return failed(e);
  }

  std::string line;
  int err = 0;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // A signal that interrupts the read but does not end the process just resumes reading.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // End of input also ends the line, so Ctrl-D with nothing typed yields an empty string, not an
    // error.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSANOW, &old);
  if (err != 0) return failed(err);
  // Drops the carriage return a terminal in raw-ish mode may deliver before the line feed.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<void> set_password() {
  std::string password;
  const char* env = std::getenv("TANDRO_PASSWORD");
  // A non-empty variable skips both prompts; an empty one counts as unset.
  if (env != nullptr && *env != '\0') {
    password = env;
  } else {
    auto first = ask_secret("Новый постоянный пароль: ");
    if (!first) return fail_with(first.error());
    auto second = ask_secret("Повторите: ");
    if (!second) return fail_with(second.error());
    if (*first != *second) return fail("пароли не совпали");
    password = std::move(*first);
  }
  if (!text::is_utf8(password)) return fail("пароль не в UTF-8");
  // Counts characters, not bytes: "пароль12" is 14 bytes but 8 characters and passes the minimum
  // of 8.
  if (text::count_chars(password) < kMinLength) return fail("пароль короче {} знаков", kMinLength);

  // 16 bytes is within the 256 getentropy allows in one call.
  Bytes salt(16);
  if (::getentropy(salt.data(), salt.size()) != 0) {
    return fail("система не выдала случайные числа для соли: {}", Error::from_errno(errno).message());
  }
  auto line = record_line(password, salt);
  if (!line) return fail_with(line.error());

  auto path = secret_path();
  if (!path) return fail_with(path.error());
  if (auto w = files::write_secret(*path, *line); !w) {
    return fail_with(w.error().context("записать " + path->string()));
  }
  // A failure to narrow permissions is only logged; the password stays set.
  if (auto n = files::narrow_to_owner(*path); !n) {
    log::err("secret", "ВНИМАНИЕ: права на {} не сужены до 0600: {}", path->string(), n.error().with_causes());
  }
  log::out("secret", "файл пароля: {}", path->string());
  log::out("secret", "постоянный пароль задан");
  log::out("secret",
           "теперь оператор может подключиться, когда за компьютером никого нет: вместо одноразового "
           "кода он вводит этот пароль, и окно подтверждения не показывается");
  return {};
}

std::optional<uint64_t> locked_for() {
  const uint64_t until = LOCKED_UNTIL.load();
  const uint64_t now = now_seconds();
  // An until of 0, or one already past, means checks are open.
  if (until > now) return until - now;
  return std::nullopt;
}

Check verify(std::string_view candidate) {
  auto path = secret_path();
  // A missing, unreadable or unparsable file is treated as no password, so such a failure never
  // counts as a wrong guess.
  if (!path) return {Verdict::no_password};
  auto content = files::read(*path, kFileLimit);
  if (!content) {
    if (content.error().missing()) return {Verdict::no_password};
    log::err("secret", "файл пароля не прочитан: {}", content.error().error.with_causes());
    return {Verdict::no_password};
  }
  auto stored = parse(*content);
  if (!stored) {
    log::err("secret", "файл пароля не прочитан: {}", stored.error().with_causes());
    return {Verdict::no_password};
  }
  auto hash = pbkdf2(candidate, stored->salt, stored->iterations);
  if (!hash) {
    log::err("secret", "не посчитался хеш: {}", hash.error().with_causes());
    // A hash that cannot be computed is rejected without raising FAILURES.
    return {Verdict::rejected};
  }
  if (equal_constant_time(*hash, stored->hash)) {
    FAILURES.store(0);
    LOCKED_UNTIL.store(0);
    return {Verdict::accepted};
  }
  // fetch_add returns the old value, so n is this mismatch's number. From the 4th on the pause is
  // 5 << (n - 4) seconds: 5, 10, 20, 40, 80, 160, then 320 capped to 300; the shift cap of 20
  // keeps the shift in range for any n.
  const uint32_t n = FAILURES.fetch_add(1) + 1;
  if (n >= 4) {
    const uint64_t pause = std::min<uint64_t>(5ULL << std::min<uint32_t>(n - 4, 20), 300);
    LOCKED_UNTIL.store(now_seconds() + pause);
    log::err("secret", "неудачных попыток {}, проверка закрыта на {} с", n, pause);
  }
  // Reports a lock still running from an earlier mismatch as well as one set just now.
  if (auto left = locked_for()) return {Verdict::locked, *left};
  return {Verdict::rejected};
}

}  // namespace tandro::secret
