/*
 * Tests the per-place access gate of the relay link: how an operator's arrival, codes, passwords,
 * consent answers and departures move each watcher's access cell between states. AccessFixture
 * builds one Access with the consent dialog and the sender start replaced by counters. Its code
 * helper runs on_code and then password_checked in the same order the link does. The guess limit
 * and the password lock counters are process-wide, so AccessFixture clears them before and after
 * each test. The Dialog tests run consent::ask against a shell script named zenity placed on PATH,
 * and ConsentText checks the dialog wording for an operator who gave no name.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/files.h"
#include "link/access.h"
#include "link/consent.h"
#include "temp_dir.h"
#include "window/state.h"
#include "window/window_dir.h"

namespace tandro::link {
namespace {

using namespace std::chrono_literals;

// A fresh connection's access state with the dialog replaced by a counter.
struct AccessFixture : ::testing::Test {
  // guesses() and the secret counters outlive any one Access, so they are cleared here and again
  // in TearDown; otherwise one test's wrong codes could lock the next.
  void SetUp() override {
    guesses().reset();
    secret::FAILURES.store(0);
    secret::LOCKED_UNTIL.store(0);
    // The one-time code that every test types as the right one.
    access.app.code = std::make_shared<const std::string>("123456");
    // Counting calls instead of opening a dialog or starting a sender lets tests assert how many
    // times the gate asked or started one.
    access.ask_consent = [this](const Смотрящий&) { ++dialogs; };
    access.start_sender = [this](uint8_t, const Смотрящий&) { ++senders; };
  }
  void TearDown() override {
    guesses().reset();
    secret::FAILURES.store(0);
    secret::LOCKED_UNTIL.store(0);
  }
  // Throws std::out_of_range when no watcher is at place, so tests call it only after on_operator.
  uint8_t state(uint8_t place) { return access.watchers.at(place).access->load(); }

  // The password check as the link runs it.
  void code(uint8_t place, const std::string& c, Clock::time_point now = Clock::now()) {
    // password_checked runs only when on_code reports that the text still needs a password check,
    // and secret::verify gets that same text.
    if (on_code(access, place, c, now)) password_checked(access, place, secret::verify(c), now);
  }

  void set_password(const std::string& password) {
    // A fixed salt of sixteen bytes of 7 and 1000 rounds; the written line repeats the round
    // count, then the hex salt and the hex hash, with $ between the parts.
    const secret::Bytes salt(16, 7);
    auto hash = secret::pbkdf2(password, salt, 1000);
    // A fatal assertion here returns only from set_password; gtest then goes on with the calling
    // test.
    ASSERT_TRUE(hash);
    auto path = secret::secret_path();
    ASSERT_TRUE(path);
    ASSERT_TRUE(files::write(*path, "pbkdf2-sha256$1000$" + secret::to_hex(salt) + "$" + secret::to_hex(*hash)));
  }

  testing::HomeScope home;
  Access access;
  int dialogs = 0;
  int senders = 0;
};

TEST_F(AccessFixture, NewOperatorNeedsTheCodeAndReplacesAnEarlierWatcher) {
  const Clock::time_point t0 = Clock::now();
  on_operator(access, 3, "op-a", "Анна", t0);
  EXPECT_EQ(state(3), kCodeNeeded);
  // The earlier watcher's stop flag is kept so it can still be checked after the replacement drops
  // that watcher.
  auto first_stop = access.watchers.at(3).stop;
  // Cleared first, so the check below proves that the second arrival asks for a full frame again.
  access.app.full_frame_requested->store(false);
  on_operator(access, 3, "op-b", std::nullopt, t0);
  EXPECT_TRUE(first_stop->load()) << "the replaced watcher's sender must end";
  // One sender is started per arrival: one for the replaced operator and one for the new one.
  EXPECT_EQ(senders, 2);
  EXPECT_TRUE(access.app.full_frame_requested->load());
  // An operator who gave no name gets a label from как_звать that holds his operator id.
  EXPECT_EQ(access.watchers.at(3).как_звать(), "не представился (op-b)");
}

TEST_F(AccessFixture, ReturnWithinAMinuteOnlyForTheSameNamedGrantedOperatorAndOnlyOnce) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    std::optional<std::string> кто_back;
    Clock::duration after;
    uint8_t expected;
  };
  // Only the first case returns in time under the same name. 61 s is past the minute, and a
  // different or missing name never counts as a return.
  const Case cases[] = {
      {"same name, 59 s", std::string("Анна"), 59s, kOpen},
      {"same name, 61 s", std::string("Анна"), 61s, kCodeNeeded},
      {"other name, 10 s", std::string("Мэллори"), 10s, kCodeNeeded},
      {"no name, 10 s", std::nullopt, 10s, kCodeNeeded},
  };
  for (const auto& c : cases) {
    access.watchers.clear();
    access.recently_gone.clear();
    on_operator(access, 1, "op-a", "Анна", t0);
    // Set so that the right code opens at once and the operator leaves as granted, the only case
    // that is remembered.
    access.app.consent_disabled = true;
    code(1, "123456", t0);
    ASSERT_EQ(state(1), kOpen);
    on_operator_gone(access, 1, t0);
    on_operator(access, 1, "op-a", c.кто_back, t0 + c.after);
    EXPECT_EQ(state(1), c.expected) << c.what;
    if (c.expected == kOpen) {
      // Let in without a code: not remembered when he leaves, and the entry is used up.
      on_operator_gone(access, 1, t0 + c.after);
      // One second later, under the same name, the entry is gone, because the visit that was let
      // in without a code was not remembered.
      on_operator(access, 1, "op-a", c.кто_back, t0 + c.after + 1s);
      EXPECT_EQ(state(1), kCodeNeeded) << c.what;
    }
  }
}

TEST_F(AccessFixture, RefusedOperatorIsNotRemembered) {
  const Clock::time_point t0 = Clock::now();
  on_operator(access, 1, "op-a", "Анна", t0);
  code(1, "123456", t0);
  EXPECT_EQ(state(1), kAsking);
  access.watchers.at(1).access->store(kRefused);  // the person said no
  // A refused watcher leaves no return entry, so coming back 5 s later still needs the code.
  on_operator_gone(access, 1, t0);
  on_operator(access, 1, "op-a", "Анна", t0 + 5s);
  EXPECT_EQ(state(1), kCodeNeeded);
}

TEST_F(AccessFixture, RebootHandBackWithinTenMinutesOfTheConnection) {
  const Clock::time_point up = Clock::now();
  // hand_back names op-r as the operator to be let back in, timed from up.
  access.hand_back = HandBack{"op-r", "Рома", up};
  // A different operator neither opens nor uses up the hand-back.
  on_operator(access, 2, "op-other", std::nullopt, up + 1s);
  EXPECT_EQ(state(2), kCodeNeeded);
  on_operator(access, 2, "op-r", std::nullopt, up + 599s);
  EXPECT_EQ(state(2), kOpen);
  EXPECT_FALSE(access.hand_back) << "used up";

  access.hand_back = HandBack{"op-r", "Рома", up};
  // 599 s after up still opens but 600 s does not, so the window ends just before ten minutes.
  on_operator(access, 4, "op-r", std::nullopt, up + 600s);
  EXPECT_EQ(state(4), kCodeNeeded);
}

TEST_F(AccessFixture, WrongCodesWithoutPasswordNeverLockButGuessingIsBounded) {
  const Clock::time_point t0 = Clock::now();
  on_operator(access, 1, "op", std::nullopt, t0);
  // Each wrong code, one second after the last, is counted by the shared guess limit and answered
  // with kWrong, for kMaxWrong codes in all.
  for (size_t i = 0; i < GuessLimit::kMaxWrong; ++i) {
    code(1, "000000", t0 + std::chrono::seconds(i));
    ASSERT_EQ(state(1), kWrong) << i;
  }
  // No password file exists, so these codes add no password failures and cannot set the password
  // lock.
  EXPECT_EQ(secret::FAILURES.load(), 0u);
  // Past the bound even the right code is refused, and no dialog opens.
  code(1, "123456", t0 + 30s);
  EXPECT_EQ(state(1), kLocked);
  EXPECT_EQ(dialogs, 0);
  code(1, "000000", t0 + 31s);
  EXPECT_EQ(state(1), kLocked);
  // Once the window has passed the oldest wrong code, codes count again.
  code(1, "123456", t0 + 10min + 1s);
  // The oldest wrong code came at t0, so at t0 + 10 min + 1 s it has left the window, and the
  // right code reaches the consent dialog again.
  EXPECT_EQ(state(1), kAsking);
  EXPECT_EQ(dialogs, 1);
}

TEST_F(AccessFixture, GuessWindowCountsOnlyTheLastTenMinutes) {
  GuessLimit limit;
  const Clock::time_point t0 = Clock::now();
  // Nineteen wrong codes one second apart stay below the bound.
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(limit.note_wrong(t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(limit.closed_for(t0 + 19s));
  EXPECT_TRUE(limit.note_wrong(t0 + 19s)) << "the 20th closes";
  // The window closes at t0 + 19 s and reopens when the code from t0 is 600 s old: 600 − 19 = 581
  // seconds remain.
  auto closed = limit.closed_for(t0 + 19s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 581u);  // until the first is ten minutes old
  EXPECT_FALSE(limit.closed_for(t0 + 10min)) << "the first has left the window";
  // Old ones never count: 19 more spread over hours close nothing.
  GuessLimit slow;
  // With one code per minute over 40 minutes, no ten-minute window ever holds the twenty needed to
  // close it.
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(slow.note_wrong(t0 + std::chrono::minutes(i)));
}

TEST_F(AccessFixture, PasswordLocksAfterTheFourthFailureAndAdmitsWithoutDialog) {
  set_password("верный-пароль");
  const Clock::time_point t0 = Clock::now();
  on_operator(access, 1, "op", "Анна", t0);
  // The first three wrong passwords each give kWrong and leave the lock unset.
  for (int i = 1; i <= 3; ++i) {
    code(1, "неверный", t0);
    EXPECT_EQ(state(1), kWrong) << i;
  }
  // The fourth failure sets the lock, and FAILURES records all four.
  code(1, "неверный", t0);
  EXPECT_EQ(state(1), kLocked);
  EXPECT_EQ(secret::FAILURES.load(), 4u);
  // While locked a password is not checked, even the right one; the one-time code still asks.
  code(1, "верный-пароль", t0);
  EXPECT_EQ(state(1), kLocked);
  EXPECT_EQ(secret::FAILURES.load(), 4u);
  // The six-digit code takes the one-time path, which the password lock does not block, so it
  // opens the dialog.
  code(1, "123456", t0);
  EXPECT_EQ(state(1), kAsking);

  secret::LOCKED_UNTIL.store(0);  // the lock has run out
  // With the lock over, the right password opens at once: no new dialog, FAILURES back to 0, and
  // the watcher counted in СМОТРЯТ.
  code(1, "верный-пароль", t0);
  EXPECT_EQ(state(1), kOpen);
  EXPECT_EQ(secret::FAILURES.load(), 0u);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(СМОТРЯТ.load(), 1u) << "a password grant is counted at once";
}

TEST_F(AccessFixture, RightCodeWhileTheDialogIsOpenOpensNoSecond) {
  on_operator(access, 1, "op", std::nullopt);
  // The second right code arrives while dialog_open is still set, so no second dialog is asked
  // for.
  code(1, "123456");
  code(1, "123456");
  EXPECT_EQ(dialogs, 1);
  access.watchers.at(1).dialog_open->store(false);  // the person answered
  code(1, "123456");
  EXPECT_EQ(dialogs, 2);
}

TEST_F(AccessFixture, NoConsentGrantsAtOnceAndCounts) {
  // With consent off, the right code opens without a dialog, and only for the place that sent it.
  access.app.consent_disabled = true;
  on_operator(access, 1, "op", std::nullopt);
  on_operator(access, 2, "op2", std::nullopt);
  code(1, "123456");
  EXPECT_EQ(state(1), kOpen);
  EXPECT_EQ(state(2), kCodeNeeded);
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(СМОТРЯТ.load(), 1u);
  // The window's session strip follows.
  auto window_state = [] {
    auto text = files::read(*window_mac::каталог() / "state.json");
    return text ? ui::прочитать_состояние(*text) : std::nullopt;
  };
  ASSERT_TRUE(window_state());
  EXPECT_EQ(window_state()->сеанс, "Идёт удалённое подключение");
  EXPECT_TRUE(window_state()->идёт);
  // end_all brings the count down to 0 and clears the session strip text.
  end_all(access);
  EXPECT_EQ(СМОТРЯТ.load(), 0u);
  EXPECT_EQ(window_state()->сеанс, "");
  EXPECT_FALSE(window_state()->идёт);
}

TEST_F(AccessFixture, CodeForAPlaceWithoutWatcherIsIgnored) {
  // Place 9 has no watcher, so on_code returns false and nothing is verified, and a departure
  // there adds no watcher.
  EXPECT_FALSE(on_code(access, 9, "000000", Clock::now()));
  on_operator_gone(access, 9);
  EXPECT_TRUE(access.watchers.empty());
}

TEST_F(AccessFixture, EndOfConnectionStopsEverySenderAndLateAnswersDoNotApply) {
  on_operator(access, 1, "op", std::nullopt);
  on_operator(access, 2, "op2", std::nullopt);
  code(1, "123456");
  // These shared cells stay alive through the copies held here, so they can be inspected after
  // end_all.
  auto cell = access.watchers.at(1).access;
  auto stop1 = access.watchers.at(1).stop;
  auto stop2 = access.watchers.at(2).stop;
  end_all(access);
  EXPECT_TRUE(stop1->load());
  EXPECT_TRUE(stop2->load());
  uint8_t asking = kAsking;
  // The cell no longer holds kAsking, so a dialog answer that arrives now cannot move it to kOpen.
  EXPECT_FALSE(cell->compare_exchange_strong(asking, kOpen)) << "a late 'allow' must not open anything";
}

// The dialog itself, with a stand-in zenity on PATH.
struct Dialog : ::testing::Test {
  void SetUp() override {
    // Each test gets its own bin directory under the temporary home, which is then put on PATH.
    bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    args_file = home.path() / "zenity.args";
  }
  void stand_in(const std::string& body) {
    const auto script = bin / "zenity";
    // The script writes every argument, each followed by a line of two dashes, to args_file, then
    // runs body; its exit status is the answer.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '"
                          << args_file.string() << "'\n" << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // Starts the dialog for a name that contains markup and quotes, runs meanwhile on the cell, then
  // polls up to 5 s (500 × 10 ms) for the done callback. By that time the open flag must be
  // cleared.
  uint8_t ask_and_wait(uint8_t start, std::function<void(std::atomic<uint8_t>&)> meanwhile = {}) {
    auto access = std::make_shared<std::atomic<uint8_t>>(start);
    auto open = std::make_shared<std::atomic<bool>>(true);
    auto done = std::make_shared<std::atomic<bool>>(false);
    consent::ask(std::string("<b>Иван</b> & \"Ко\""), access, open, [done] { done->store(true); });
    if (meanwhile) meanwhile(*access);
    for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done->load());
    EXPECT_FALSE(open->load());
    return access->load();
  }
  testing::HomeScope home;
  std::filesystem::path bin, args_file;
  testing::EnvScope path{"PATH", std::nullopt};
};

TEST_F(Dialog, AllowRefuseAndNoProgram) {
  ::setenv("PATH", bin.c_str(), 1);
  stand_in("exit 0");
  EXPECT_EQ(ask_and_wait(kAsking), kOpen);
  auto args = files::read(args_file);
  ASSERT_TRUE(args);
  // --no-markup makes the bold tags in the operator's name appear literally in the text checked
  // below.
  EXPECT_NE(args->find("--question\n--\n--no-markup\n--\n--title=Tandro — запрос подключения\n"), std::string::npos);
  EXPECT_NE(args->find("--text=К вашему компьютеру подключается <b>Иван</b> & \"Ко\".\n\nОн увидит ваш экран и "
                       "сможет управлять мышью и клавиатурой.\n\nРазрешить подключение?\n"),
            std::string::npos)
      << *args;
  EXPECT_NE(args->find("--ok-label=Разрешить\n--\n--cancel-label=Отклонить\n"), std::string::npos);

  // Exit status 1 is a refusal, and so is a missing program.
  stand_in("exit 1");
  EXPECT_EQ(ask_and_wait(kAsking), kRefused);
  std::filesystem::remove(bin / "zenity");
  EXPECT_EQ(ask_and_wait(kAsking), kRefused);
}

TEST_F(Dialog, AnswerAppliesOnlyWhileStillAsking) {
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  // sleep needs the system directories on PATH, and the 0.3 s delay lets the cell change before
  // the answer comes.
  stand_in("sleep 0.3; exit 0");
  // A wrong code arrives while the dialog is up: the late "allow" is void.
  EXPECT_EQ(ask_and_wait(kAsking, [](std::atomic<uint8_t>& a) { a.store(kWrong); }), kWrong);
}

// With no name, the text says that the operator did not introduce himself instead of naming him.
TEST(ConsentText, NamesTheOperatorOrSaysHeDidNot) {
  EXPECT_EQ(consent::text(std::nullopt),
            "К вашему компьютеру подключается специалист поддержки (он не представился).\n\nОн увидит ваш экран и "
            "сможет управлять мышью и клавиатурой.\n\nРазрешить подключение?");
}

}  // namespace
}  // namespace tandro::link
