// The permanent password: a salted PBKDF2-HMAC-SHA256 hash kept in
// "tandro.secret" in the data directory, one line:
//   pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
// Verification reads the file each time (a regular file of at most kFileLimit
// bytes); consecutive mismatches lock further checks for a growing pause (5 s
// after the 4th, doubling, at most 300 s). The file is written 0600 through
// a new file renamed into place.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandro::secret {

using Bytes = std::vector<unsigned char>;

inline constexpr uint64_t kIterations = 600000;
inline constexpr size_t kMinLength = 8;
// The record is about 130 bytes; a longer file is refused unread.
inline constexpr size_t kFileLimit = 4096;

struct Stored {
  uint64_t iterations = 0;
  Bytes salt;
  Bytes hash;
};

// Process-wide failure counter and lock time (seconds since the epoch).
extern std::atomic<uint32_t> FAILURES;
extern std::atomic<uint64_t> LOCKED_UNTIL;

Result<std::filesystem::path> secret_path();

// PBKDF2-HMAC-SHA256 with a 32-byte key. 0 iterations count as 1; more than
// 4294967295 is an error.
Result<Bytes> pbkdf2(std::string_view password, const Bytes& salt, uint64_t iterations);

std::string to_hex(const Bytes& bytes);
Result<Bytes> from_hex(std::string_view text);

// Parses the file's text (trimmed, four "$" fields).
Result<Stored> parse(std::string_view text);

// The record line for a password with the given salt.
Result<std::string> record_line(std::string_view password, const Bytes& salt);

bool is_set();
Result<bool> clear();  // whether a file was removed

// "--set-password": TANDRO_PASSWORD or two prompts without echo.
Result<void> set_password();
// Prompts on the controlling terminal and reads one line without echo. Echo
// comes back also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process
// at the prompt.
Result<std::string> ask_secret(std::string_view prompt);

enum class Verdict { accepted, rejected, locked, no_password };
struct Check {
  Verdict verdict;
  uint64_t locked_seconds = 0;  // for Verdict::locked
};

// Seconds left of the lock, or nothing when checks are open.
std::optional<uint64_t> locked_for();

// Verifies a candidate against the file (the caller tests the lock first).
Check verify(std::string_view candidate);

}  // namespace tandro::secret
