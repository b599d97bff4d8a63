/*
 * Decides, for each watcher place in the map, whether its operator may see the screen. on_operator
 * admits a new watcher, opened at once when it is the operator expected back after a reboot or one
 * that left within the return window, otherwise waiting for a code. on_code checks the one-time
 * code, then opens directly or asks the person; it returns true only when the text should go on to
 * the permanent-password check, whose verdict password_checked applies. Wrong attempts feed the
 * shared GuessLimit over a sliding window. After each change the СМОТРЯТ count and the screen note
 * are recomputed.
 */
#include "link/access.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/log.h"
#include "link/consent.h"
#include "link/dispatch.h"
#include "rtc/session.h"
#include "link/reboot.h"
#include "places/journal.h"
#include "window/ui.h"

namespace tandro::link {

// Counts only watchers whose access is kOpen; one still asking or waiting for a code is not
// counted.
std::atomic<uint32_t> СМОТРЯТ{0};

namespace {

bool same_code(const std::string& given, const std::string& code) {
  // CRYPTO_memcmp compares equal-length codes in time independent of where they differ.
  return given.size() == code.size() && CRYPTO_memcmp(given.data(), code.data(), code.size()) == 0;
}

// A watcher that leaves the map: its sender ends, and a dialog still open
// for it finds it no longer asking.
void retire(Смотрящий& w) {
  w.stop->store(true);
  // Dropping access back to kCodeNeeded is what a still-open consent dialog sees as the watcher no
  // longer asking.
  w.access->store(kCodeNeeded);
  w.slots->clear();
  if (w.input) w.input->close();
  // The direct channel goes with him: its reader ends, its connection is
  // taken down.
  if (w.direct_input) w.direct_input->channel.close();
  w.rtc.reset();
}

// A code attempt answered with `state` (wrong or locked).
void refuse_attempt(Смотрящий& w, uint8_t state) {
  w.access->store(state);
  w.refusals->fetch_add(1);
}

void note_wrong_code(Clock::time_point now) {
  // note_wrong is true only at the exact count kMaxWrong, so the journal gets one entry per
  // crossing, not one per later wrong code.
  if (guesses().note_wrong(now)) {
    log::err("link", "неверных кодов {} за 10 минут, приём кодов закрыт", GuessLimit::kMaxWrong);
    secret_link::в_журнал(
        fmt::format("похоже на подбор кода: {} неверных кодов за 10 минут, приём кодов закрыт", GuessLimit::kMaxWrong));
  }
}

void ask_default(Access& access, const Смотрящий& w) {
  consent::ask(w.кто, w.access, w.dialog_open, access.answered);
}

}  // namespace

std::optional<uint64_t> GuessLimit::closed_for(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forget_old(now);
  if (wrong_.size() < kMaxWrong) return std::nullopt;
  // Open again once the oldest counted one leaves the window.
  const auto until = wrong_[wrong_.size() - kMaxWrong] + kWindow;
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  // ceil together with the floor of 1 means a remainder of 0.3 s reports 1 s, never 0.
  return static_cast<uint64_t>(std::max<int64_t>(left, 1));
}

bool GuessLimit::note_wrong(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forget_old(now);
  wrong_.push_back(now);
  return wrong_.size() == kMaxWrong;
}

void GuessLimit::reset() {
  std::lock_guard lock(mutex_);
  wrong_.clear();
}

void GuessLimit::forget_old(Clock::time_point now) {
  while (!wrong_.empty() && now - wrong_.front() >= kWindow) wrong_.pop_front();
}

GuessLimit& guesses() {
  static GuessLimit limit;
  return limit;
}

uint32_t пересчитать(const std::map<uint8_t, Смотрящий>& watchers) {
  uint32_t n = 0;
  for (const auto& [place, w] : watchers) {
    if (w.access->load() == kOpen) ++n;
  }
  СМОТРЯТ.store(n);
  return n;
}

void обновить_надпись(const std::map<uint8_t, Смотрящий>& watchers) {
  const uint32_t n = пересчитать(watchers);
  if (n == 0) {
    ui::set_note(std::nullopt);
  } else if (n == 1) {
    ui::set_note("Идёт удалённое подключение");
  } else {
    ui::set_note(fmt::format("Идёт удалённое подключение, смотрят {}", n));
  }
}

void on_operator(Access& access, uint8_t place, std::optional<std::string> op, std::optional<std::string> кто,
                 Clock::time_point now) {
  std::optional<std::string> how;
  if (op) {
    // Either return path is consumed when used: the reboot mark is reset and the recently-gone
    // entry erased, so each admits only one return.
    if (access.hand_back && access.hand_back->op == *op && now - access.hand_back->up_at < kHandBackWindow) {
      how = "после перезагрузки";
      access.hand_back.reset();
    } else if (auto it = access.recently_gone.find(*op); it != access.recently_gone.end() &&
                                                        now - it->second.left < kReturnWindow &&
                                                        it->second.кто == кто) {
      // Only the same page under the same relay-given name, and only once.
      how = "в течение минуты";
      access.recently_gone.erase(it);
    }
  }

  Смотрящий w;
  w.op = std::move(op);
  w.кто = std::move(кто);
  w.access->store(how ? kOpen : kCodeNeeded);
  if (how) {
    log::out("link", "тот же оператор вернулся, код не спрашиваю");
    secret_link::в_журнал(fmt::format("оператор {} вернулся {}, код не спрашивали", w.как_звать(), *how));
  }

  // A watcher already in this place is retired before the new one takes the place.
  if (auto old = access.watchers.find(place); old != access.watchers.end()) {
    retire(old->second);
    access.watchers.erase(old);
  }
  // The sender starts with a reference into the map, which stays valid until the entry is erased.
  auto& placed = access.watchers.emplace(place, std::move(w)).first->second;
  if (access.start_sender) access.start_sender(place, placed);

  обновить_надпись(access.watchers);
  // Asks for a whole frame and the cursor shape so the new watcher does not start from partial
  // updates.
  access.app.full_frame_requested->store(true);
  access.app.cursor_shape_requested->store(true);
}

bool on_code(Access& access, uint8_t place, const std::string& code, Clock::time_point now) {
  auto it = access.watchers.find(place);
  if (it == access.watchers.end()) return false;
  Смотрящий& w = it->second;

  // Checked before the code is compared, so while closed even the right one-time code is refused.
  if (auto left = guesses().closed_for(now)) {
    log::out("link", "слишком много неверных кодов, попытки закрыты ещё на {} с", *left);
    refuse_attempt(w, kLocked);
    return false;
  }

  if (access.app.code && same_code(code, *access.app.code)) {
    // With consent disabled the right code opens access at once, and the dialog path below is
    // skipped.
    if (access.app.consent_disabled) {
      w.granted_op = w.op;
      w.access->store(kOpen);
      log::out("link", "код принят, подтверждение отключено");
      secret_link::в_журнал(fmt::format("назван одноразовый код, вход без подтверждения (оператор {})", w.как_звать()));
      пересчитать(access.watchers);
      ui::set_note("Идёт удалённое подключение");
      return false;
    }
    // One dialog per watcher: a right code repeated while the person is
    // still being asked opens no second one.
    if (w.dialog_open->exchange(true)) {
      log::out("link", "код уже принят, жду ответа человека");
      return false;
    }
    log::out("link", "код принят, спрашиваю разрешение");
    secret_link::в_журнал(fmt::format("назван одноразовый код, спрашиваю разрешение (оператор {})", w.как_звать()));
    w.granted_op = w.op;
    w.access->store(kAsking);
    пересчитать(access.watchers);
    if (access.ask_consent) {
      access.ask_consent(w);
    } else {
      ask_default(access, w);
    }
    return false;
  }

  // Reached only when the text is not the one-time code; a running password lock refuses it here,
  // before any hash is computed.
  if (auto left = secret::locked_for()) {
    log::out("link", "попытки закрыты ещё на {} с", *left);
    refuse_attempt(w, kLocked);
    return false;
  }
  // true means the text was not the one-time code and password checks are open.
  return true;
}

void password_checked(Access& access, uint8_t place, const secret::Check& check, Clock::time_point now) {
  auto it = access.watchers.find(place);
  if (it == access.watchers.end()) return;
  Смотрящий& w = it->second;
  switch (check.verdict) {
    case secret::Verdict::accepted:
      secret_link::в_журнал(fmt::format("вход по постоянному паролю, без подтверждения (оператор {})", w.как_звать()));
      log::out("link", "принят постоянный пароль, подключение без подтверждения");
      w.access->store(kOpen);
      w.granted_op = w.op;
      пересчитать(access.watchers);
      ui::set_note("Идёт удалённое подключение по постоянному паролю");
      // An accepted password returns before note_wrong_code, so it never counts toward GuessLimit.
      return;
    case secret::Verdict::locked:
      log::out("link", "попытки закрыты ещё на {} с", check.locked_seconds);
      refuse_attempt(w, kLocked);
      break;
    case secret::Verdict::rejected:
    // A missing password counts as a wrong code, the same as a mismatch.
    case secret::Verdict::no_password:
      log::out("link", "код не подошёл");
      refuse_attempt(w, kWrong);
      break;
  }
  пересчитать(access.watchers);
  // Locked and rejected attempts both count toward GuessLimit.
  note_wrong_code(now);
}

void on_operator_gone(Access& access, uint8_t place, Clock::time_point now) {
  auto it = access.watchers.find(place);
  if (it == access.watchers.end()) return;
  // Moved out before erasing so its fields can still be read and retired.
  Смотрящий w = std::move(it->second);
  access.watchers.erase(it);
  secret_link::в_журнал(fmt::format("оператор {} отключился", w.как_звать()));
  // Only an operator that was actually granted and still open is remembered, under its granted op
  // and name, for on_operator to let back without a code.
  if (w.granted_op && w.access->load() == kOpen) access.recently_gone[*w.granted_op] = Returning{now, w.кто};
  retire(w);
  обновить_надпись(access.watchers);
  if (access.cancel_upload) access.cancel_upload(place);
  log::out("link", "оператор ушёл, разрешение сброшено");
}

void end_all(Access& access) {
  // Every watcher is retired before the map is cleared, so no sender or channel outlives its
  // entry.
  for (auto& [place, w] : access.watchers) retire(w);
  access.watchers.clear();
  обновить_надпись(access.watchers);
}

void take_hand_back(Access& access, Clock::time_point now) {
  // Without a mark from reboot::забрать nothing is expected back.
  auto mark = reboot::забрать();
  if (!mark) return;
  log::out("link", "поднялся после перезагрузки по просьбе оператора, жду его обратно");
  // An empty stored name is passed to назвать as no name at all.
  const std::optional<std::string> name =
      mark->имя.empty() ? std::nullopt : std::optional<std::string>(mark->имя);
  secret_link::в_журнал(fmt::format("компьютер поднялся после перезагрузки, ждём оператора {} обратно",
                                    назвать(mark->оператор, name)));
  access.hand_back = HandBack{mark->оператор, mark->имя, now};
}

}  // namespace tandro::link
