// Who may watch: the watchers of one relay connection and the decisions on
// "operator", "code" and "operator_gone".
//
// Everything in Access belongs to the relay link's task and is touched only
// from it. The consent dialog runs on a thread of its own and changes nothing
// here but the watcher's shared cells; its `answered` hook lets the link
// recount afterwards.
//
// Beyond the one-time code and the permanent password, wrong codes are bounded
// process-wide: after 20 wrong codes within 10 minutes every further code,
// right or wrong, is refused (state 6) until fewer than 20 remain in the
// window, so a guesser learns nothing while it lasts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/app_state.h"
#include "enrol/secret.h"
#include "link/watcher.h"

namespace tandro::link {

using Clock = std::chrono::steady_clock;

inline constexpr auto kReturnWindow = std::chrono::seconds(60);
inline constexpr auto kHandBackWindow = std::chrono::seconds(600);

// How many watchers are open, as last counted (read by the clipboard watcher).
extern std::atomic<uint32_t> СМОТРЯТ;

class GuessLimit {
 public:
  static constexpr size_t kMaxWrong = 20;
  static constexpr auto kWindow = std::chrono::minutes(10);

  // Whole seconds until codes may be tried again, or nothing when they may.
  std::optional<uint64_t> closed_for(Clock::time_point now);
  // Counts one wrong code; true when it is the one that closes the window.
  bool note_wrong(Clock::time_point now);
  void reset();

 private:
  void forget_old(Clock::time_point now);
  std::mutex mutex_;
  std::deque<Clock::time_point> wrong_;
};

// The process-wide bound.
GuessLimit& guesses();

struct Returning {
  Clock::time_point left;
  std::optional<std::string> кто;
};

struct HandBack {
  std::string op;
  std::string name;
  Clock::time_point up_at;
};

struct Access {
  AppState app;
  std::map<uint8_t, Смотрящий> watchers;
  std::map<std::string, Returning> recently_gone;  // by granted operator identifier
  std::optional<HandBack> hand_back;

  // Starts the session sender of a new watcher (the relay link's).
  std::function<void(uint8_t place, const Смотрящий&)> start_sender;
  // Opens the consent dialog; by default consent::ask with `answered` below.
  std::function<void(const Смотрящий&)> ask_consent;
  // Called from the dialog's thread after its answer is applied.
  std::function<void()> answered;
  // Cancels the file upload of the operator at this place, if any.
  std::function<void(uint8_t place)> cancel_upload;
};

void on_operator(Access& access, uint8_t place, std::optional<std::string> op, std::optional<std::string> кто,
                 Clock::time_point now = Clock::now());

// Handles everything of a "code" that needs no key derivation. True when the
// code must still be tried as the permanent password: the caller runs
// secret::verify off the runtime's threads and hands the verdict to
// password_checked before reading the next message.
bool on_code(Access& access, uint8_t place, const std::string& code, Clock::time_point now = Clock::now());
void password_checked(Access& access, uint8_t place, const secret::Check& check,
                      Clock::time_point now = Clock::now());

void on_operator_gone(Access& access, uint8_t place, Clock::time_point now = Clock::now());

// The connection ended: every watcher's sender stops and no late dialog answer
// applies to it.
void end_all(Access& access);

// Recounts СМОТРЯТ; returns the count.
uint32_t пересчитать(const std::map<uint8_t, Смотрящий>& watchers);
// Recounts and sets the session note from the count.
void обновить_надпись(const std::map<uint8_t, Смотрящий>& watchers);

// The reboot hand-back of a new connection: logs it, records the audit entry
// and keeps (operator, now).
void take_hand_back(Access& access, Clock::time_point now = Clock::now());

}  // namespace tandro::link
