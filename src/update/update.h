// The self-update: a check of the signed manifest on the update server, the
// decision whether to install, the watch thread that checks on a schedule,
// and the command-line report.
//
// A manifest whose signature does not verify with the built-in public key is
// not acted upon in any way. A build without a public key does not update
// itself at all and says so.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandro::update {

inline constexpr size_t kMaxManifest = 65536;
inline constexpr std::chrono::seconds kRequestLimit{180};

struct Outcome {
  enum class Kind { error, up_to_date, session_busy, newer, failed_before, manual, not_writable };
  Kind kind = Kind::error;
  std::string version;  // all but error and up_to_date
  Error error;          // error only
};

// "{base}/manifest-linux-x86_64.json".
std::string manifest_url();

// HTTPS GET of at most `limit` bytes within the whole-request limit.
Result<std::string> get_bytes(const std::string& url, size_t limit);

// One check; installs when allowed and everything says yes.
Outcome run(bool install_allowed);

// Starts the detached watch thread (not at all without a public key).
void следить();

// The command-line check of "--check-update" (false) and "--self-update" (true).
void report_update(bool install_allowed);

// Appends "{seconds since the epoch} {text}" to "tandro-update.log"; errors ignored.
void журнал(std::string_view text);

// One byte to "tandro-проба-записи.tmp" beside the executable, removed at once.
bool можно_писать_рядом();

// The update server and the public key, and the request limit; tests point
// them at a stand-in.
void set_server_for_tests(std::string base, std::string public_key, std::chrono::milliseconds limit);

}  // namespace tandro::update
