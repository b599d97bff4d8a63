/*
 * Runs the built agent as a child process in an AgentSandbox and checks its exit status, standard
 * output and standard error for each command-line mode: fixed answers, argument errors, the login
 * service, the password commands and the encoder probe. Most tests call box.run and compare whole
 * outputs. Modes that could hang are started with box.start instead, and wait_exit kills them
 * after a timeout, so a stuck agent fails the test rather than blocking it. The password prompts
 * are driven through pseudo-terminals: the test reads until a prompt appears before it types, and
 * afterwards reads the terminal's echo flag. Files under box.dir() and box.home(), and variables
 * set with box.env, persist across runs of one sandbox, and several tests depend on that.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "xvfb.h"

namespace tandro {
namespace {

using testing::AgentSandbox;

// Creates any missing parent folders, so nested paths such as .config/systemd/user need one call.
// The stream truncates an earlier file and writes in binary mode, so byte-order marks and \r\n
// endings reach the agent exactly as given.
void put(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TEST(Cli, VersionAndMigrationBeforeTheOptionTest) {
  AgentSandbox box;
  // The configuration holds an old relay address. The expected file after --version shows it
  // rewritten, so the migration runs even for a mode that only prints and exits.
  put(box.dir() / "tandro.conf", "# relay\nwss://old-relay.invalid/agent\n");
  auto r = box.run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.58.0\n");
  EXPECT_EQ(AgentSandbox::read(box.dir() / "tandro.conf"), "# relay\nwss://relay.invalid/agent\n");
}

TEST(Cli, UpdateStatusSixLines) {
  AgentSandbox box;
  auto r = box.run({"--update-status"});
  EXPECT_EQ(r.status, 0);
  // A fresh sandbox has no state files and no unit, so every line shows its default. The last line
  // is the agent's own executable path, which the test takes from the sandbox.
  EXPECT_EQ(r.out, "версия:        1.58.0\n"
                   "режим:         сама\n"
                   "состояние:     ничего не происходит\n"
                   "автозапуск:    нет\n"
                   "поднимут меня: нет, подниму себя сам\n"
                   "мой файл:      " + box.exe().string() + "\n");

  // The mode file starts with two UTF-8 byte-order marks and leading spaces and ends in \r\n. The
  // expected "вручную" shows that all of this is stripped before the word is printed.
  put(box.dir() / "tandro-обновления.txt", "\xEF\xBB\xBF\xEF\xBB\xBF  вручную\r\n");
  put(box.dir() / "tandro-обновление.txt", "  ждёт 1.60.0\n");
  // The unit here is a one-line stub, so its presence alone is expected to turn autostart into
  // "есть" and the restart line into "да".
  put(box.home() / ".config/systemd/user/ru.tandro.agent.service", "[Unit]\n");
  r = box.run({"--update-status"});
  EXPECT_EQ(r.out, "версия:        1.58.0\n"
                   "режим:         вручную\n"
                   "состояние:     ждёт 1.60.0\n"
                   "автозапуск:    есть\n"
                   "поднимут меня: да\n"
                   "мой файл:      " + box.exe().string() + "\n");
}

TEST(Cli, FixedAnswersAndErrors) {
  AgentSandbox box;
  // One row per invocation: the arguments, the expected exit status, and the exact standard output
  // and error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--sas-status"}, 0, "[sas] Ctrl+Alt+Del — механизм Windows, на этой платформе его нет\n", ""},
      {{"--probe-encoders"}, 0, "[h264] кодировщиков H.264 не найдено вовсе\n", ""},
      {{"--bench-synth"}, 1, "", "Error: кодировщик H.264 на этой платформе пока не поддержан\n"},
      {{"--service", "--version"}, 1, "",
       "Error: режим --service — механизм службы Windows; на этой платформе автозапуск ведёт launchd/systemd\n"},
      {{"--version", "--service"}, 1, "",  // the table's order decides, not the argument order
       "Error: режим --service — механизм службы Windows; на этой платформе автозапуск ведёт launchd/systemd\n"},
      {{"--password-status"}, 0, "[secret] постоянный пароль не задан\n", ""},
      {{"--show"}, 0, "",
       "[ui] Tandro сейчас не запущен.\n\nПрограмма работает службой и поднимается сама при включении "
       "компьютера. Если окна нет, перезагрузите компьютер или обратитесь в поддержку.\n"},
  };
  // All cases share one sandbox, so state written by one case would be seen by later ones. The
  // first argument labels each failure.
  for (const auto& c : cases) {
    auto r = box.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Help and unknown options end at once: no
// single-instance place, no port 9000, nothing left running.
TEST(Cli, HelpUnknownAndUnbuiltOptionsEndWithoutStartingTheAgent) {
  AgentSandbox box;
  // With DISPLAY removed, every mode that needs a window must fail at once with the no-display
  // error.
  box.env("DISPLAY", std::nullopt);
  // Only this first line of the help is compared, as a prefix of standard output.
  const std::string usage = "usage: tandro-agent [option ...]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // out_start is a prefix because help and the update check print more after it. err must match
    // exactly.
    std::string out_start, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--listen", "-h"}, 0, usage, ""},
      {{"--bind"}, 0, "укажите код: tandro-agent.exe --bind XXXXXXXX\n", ""},
      {{"--join"}, 0, "укажите ключ: tandro-agent.exe --join КЛЮЧ\n", ""},
      {{"--bind-status"}, 0, "[bind] машина ЕЩЁ НЕ ЗАВЕДЕНА — номер считается от имени машины\n", ""},
      {{"--check-update"}, 0, "[update] моя версия 1.58.0\n[update] не вышло: обновления выключены: ", ""},
      // The window modes come first; without a display there is no window.
      {{"--version", "--window"}, 1, "", "Error: окно не открыть: нет графического дисплея\n"},
      {{"--help", "--window"}, 1, "", "Error: окно не открыть: нет графического дисплея\n"},
      {{"tandro://123456789"}, 1, "", "Error: окно не открыть: нет графического дисплея\n"},
      {{"--hlep"}, 1, "",
       "Error: неизвестный параметр «--hlep»; что агент понимает, показывает tandro-agent --help\n"},
      {{"--listen", "stray"}, 1, "",
       "Error: лишний аргумент «stray»; что агент понимает, показывает tandro-agent --help\n"},
      {{"--listen", "--id", "--123"}, 1, "", "Error: --id «--123»: номер компьютера — от 1 до 32 цифр\n"},
      {{"--id", "1\n[tandro] слушаю"}, 1, "",
       "Error: --id «1\\n[tandro] слушаю»: номер компьютера — от 1 до 32 цифр\n"},
  };
  // start is used instead of run so that a mode that wrongly keeps running can be caught:
  // wait_exit gives up after 15 s, and the child is then killed.
  for (const auto& c : cases) {
    auto run = box.start(c.args, "case");
    auto status = AgentSandbox::wait_exit(run.pid, std::chrono::seconds(15));
    if (!status) ::kill(run.pid, SIGKILL);
    const std::string what = ::testing::PrintToString(c.args);
    ASSERT_TRUE(status.has_value()) << what << " kept running: " << AgentSandbox::read(run.out);
    EXPECT_EQ(*status, c.status) << what;
    const std::string out = AgentSandbox::read(run.out);
    // For failing cases the next check also demands completely empty output, so no partial answer
    // may be printed before the error.
    EXPECT_TRUE(out.starts_with(c.out_start)) << what << ": " << out;
    if (c.status != 0) {
      EXPECT_EQ(out, "") << what;
    }
    // In the --id case with an embedded newline, the expected error shows the newline as a literal
    // backslash-n, so an argument cannot start a log line of its own.
    EXPECT_EQ(AgentSandbox::read(run.err), c.err) << what;
    // A missing lock file in the window directory shows that the single-instance place was never
    // taken.
    EXPECT_FALSE(std::filesystem::exists(box.window_dir() / "lock")) << what;
  }
}

// A new user installs and removes the login service; systemctl is a stand-in
// on PATH that records its arguments.
TEST(Cli, LoginServiceInstallAndRemove) {
  AgentSandbox box;
  const auto bin = box.dir() / "bin";
  const auto calls = box.dir() / "calls";
  std::filesystem::create_directories(bin);
  // The script appends its whole argument list as one line to calls, so the file records every
  // systemctl invocation in order.
  put(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
  // owner_all includes the execute bit; without it the agent could not run the script it finds on
  // PATH.
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
  // bin comes first, so this script is found before any systemctl in /usr/bin or /bin.
  box.env("PATH", bin.string() + ":/usr/bin:/bin");
  // DISPLAY must reappear in the unit's Environment line. With XDG_STATE_HOME unset, the expected
  // log path falls back to ~/.local/state.
  box.env("DISPLAY", ":7");
  box.env("XAUTHORITY", std::nullopt);
  box.env("XDG_STATE_HOME", std::nullopt);
  const auto unit = box.home() / ".config/systemd/user/ru.tandro.agent.service";

  auto r = box.run({"--install-service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[service] автозапуск включён (systemd, " + unit.string() + ")\n");
  const std::string text = AgentSandbox::read(unit);
  // Each search includes the newlines on both sides, so only a whole line matches. ExecStart
  // quotes the executable path and adds --autostart.
  EXPECT_NE(text.find("\nExecStart=\"" + box.exe().string() + "\" --autostart\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"DISPLAY=:7\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStandardError=append:" + (box.home() / ".local/state/tandro/tandro-agent.err.log").string() +
                      "\n"),
            std::string::npos)
      << text;
  // Expected order: the old unit is disabled and stopped, systemd rereads its units, then the new
  // unit is enabled and started.
  EXPECT_EQ(AgentSandbox::read(calls),
            "--user disable --now ru.tandro.agent.service\n--user daemon-reload\n"
            "--user enable --now ru.tandro.agent.service\n");
  // After the install, --update-status sees the unit file and reports autostart.
  EXPECT_NE(box.run({"--update-status"}).out.find("автозапуск:    есть\n"), std::string::npos);

  r = box.run({"--uninstall-service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[service] автозапуск выключен (systemd)\n");
  EXPECT_FALSE(std::filesystem::exists(unit));

  // systemctl refusing is the mode's error.
  put(bin / "systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  r = box.run({"--install-service"});
  EXPECT_EQ(r.status, 1);
  // The script's stderr text is carried into the agent's error, after the name of the failing
  // systemctl step.
  EXPECT_EQ(r.err, "Error: systemctl --user enable не удался: Failed to connect to bus\n");
}

// The direct channel's self-test on this machine, which reaches no STUN
// server: host candidates, none from outside, the warning, and success; a
// URL that is no STUN URL fails before anything is built.
TEST(Cli, RtcSelftestFindsNoOutsideCandidateAndStillPasses) {
  AgentSandbox box;
  // A loopback port where nothing answers: the STUN request is refused at once.
  auto r = box.run({"--rtc-selftest", "stun:127.0.0.1:9"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The first two lines must open the output in this order. Later lines are only searched for,
  // because the candidate lines between them depend on the host.
  EXPECT_TRUE(r.out.starts_with("[rtc] проверяю стек WebRTC, STUN stun:127.0.0.1:9\n"
                                "[rtc] соединение поднято\n")) << r.out;
  EXPECT_NE(r.out.find("[rtc] канал данных создан, id "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[rtc] предложение создано, жду кандидатов (до 10 с)\n"), std::string::npos) << r.out;
  // The server-reflexive count must be zero, because nothing answers on port 9.
  EXPECT_NE(r.out.find(", снаружи (srflx) 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[rtc] ВНИМАНИЕ: внешних кандидатов нет — UDP наружу не ходит либо STUN недоступен. "
                       "Прямое соединение на этой машине не поднимется, работал бы запасной путь через посредника.\n"
                       "[rtc] стек в порядке\n"),
            std::string::npos)
      << r.out;

  r = box.run({"--rtc-selftest", "http://example.invalid/"});
  EXPECT_EQ(r.status, 1);
  // Only the prefix is fixed; the rest of the reason is not checked.
  EXPECT_TRUE(r.err.starts_with("Error: поднять соединение: ")) << r.err;
}

// A FIFO where a state file goes is not waited on: --version still answers.
TEST(Cli, AFifoAsTheConfigurationFileHoldsNothingUp) {
  AgentSandbox box;
  // A FIFO sits where tandro.conf goes. Opening it for reading would block until a writer
  // appeared, so the 15 s wait_exit catches a hang.
  ASSERT_EQ(::mkfifo((box.dir() / "tandro.conf").c_str(), 0600), 0);
  auto run = box.start({"--version"});
  auto status = AgentSandbox::wait_exit(run.pid, std::chrono::seconds(15));
  if (!status) ::kill(run.pid, SIGKILL);
  // Comparing the optional with 0 fails both when the agent had to be killed and when it exited
  // with another status.
  ASSERT_EQ(status, 0);
  EXPECT_EQ(AgentSandbox::read(run.out), "1.58.0\n");
}

TEST(Cli, ArgumentsThatAreNotUtf8AreRefused) {
  AgentSandbox box;
  // 0xFF never occurs in UTF-8, so this --id value is not valid text at all.
  auto r = box.run({"--id", "\xFF\xFE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // The error must name the encoding problem, not only the digit rule.
  EXPECT_NE(r.err.find("UTF-8"), std::string::npos);
}

TEST(Cli, PasswordFromTheEnvironment) {
  AgentSandbox box;
  // With TANDRO_PASSWORD set, --set-password takes the password without prompting.
  box.env("TANDRO_PASSWORD", "очень-секретно");
  auto r = box.run({"--set-password"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The test build keeps the machine-wide data directory relative to the working directory.
  const auto file = box.dir() / "tandro-machine-wide" / "tandro.secret";
  EXPECT_NE(r.out.find("[secret] файл пароля: " + file.string() + "\n"), std::string::npos) << r.out;
  // The password itself must appear nowhere in the output.
  EXPECT_EQ(r.out.find("очень-секретно"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(box.run({"--password-status"}).out, "[secret] постоянный пароль ЗАДАН\n");
  EXPECT_EQ(box.run({"--clear-password"}).out,
            "[secret] постоянный пароль снят: подключение снова только с кодом и подтверждением\n");
  EXPECT_EQ(box.run({"--clear-password"}).out, "[secret] постоянного пароля и так не было\n");
}

TEST(Cli, PasswordFallsBackToHomeWhenMachineWideIsNotWritable) {
  AgentSandbox box;
  // A regular file takes the machine-wide folder's name, so that folder cannot be made and the
  // secret is expected under ~/.local/share/tandro instead.
  put(box.dir() / "tandro-machine-wide", "a file, not a folder");
  box.env("TANDRO_PASSWORD", "12345678");
  ASSERT_EQ(box.run({"--set-password"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(box.home() / ".local/share/tandro/tandro.secret"));
}

TEST(Cli, EmptyPasswordVariableWithoutTerminalFails) {
  AgentSandbox box;
  box.env("TANDRO_PASSWORD", "");
  // setsid: no controlling terminal to ask on.
  auto r = process::run("setsid", {"-w", "env", "-C", box.dir().string(), "HOME=" + box.home().string(),
                                   "TANDRO_PASSWORD=", box.exe().string(), "--set-password"});
  // The command bypasses the sandbox's run, so env sets the working directory, HOME and the empty
  // TANDRO_PASSWORD itself, and setsid -w waits for the agent and passes its status on. This
  // assertion only checks that setsid could be run.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  EXPECT_TRUE(r->err.starts_with("Error: прочитать ввод: ")) << r->err;
}

// Drives the two prompts through a pseudo-terminal, as a person would type.
struct PtyRun {
  // Stays -1 when the child had to be killed.
  int status = -1;
  std::string screen;
};
// forkpty makes the pseudo-terminal the child's controlling terminal and standard streams. The
// child drops TANDRO_PASSWORD so the agent must prompt; _exit(127) is reached only if execl fails.
PtyRun run_on_pty(const AgentSandbox& box, const std::string& first, const std::string& second) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::chdir(box.dir().c_str());
    ::setenv("HOME", box.home().c_str(), 1);
    ::unsetenv("TANDRO_PASSWORD");
    ::execl(box.exe().c_str(), box.exe().c_str(), "--set-password", nullptr);
    ::_exit(127);
  }
  PtyRun out;
  // Appends everything the agent writes to out.screen until text appears. It returns early after
  // 20 s of silence, or when read reports end or error, as it does once the child's side has
  // closed.
  auto read_until = [&](const std::string& text) {
    char buf[512];
    while (out.screen.find(text) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;  // the agent stopped talking
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      out.screen.append(buf, static_cast<size_t>(n));
    }
  };
  read_until("Новый постоянный пароль: ");
  (void)!::write(master, (first + "\n").data(), first.size() + 1);
  // Each reply ends in \n, which the terminal passes on as Enter; size()+1 counts that newline.
  read_until("Повторите: ");
  (void)!::write(master, (second + "\n").data(), second.size() + 1);
  // Either the agent's [secret] report arrives, or the read gives up when the child ends.
  read_until("\n[secret]");  // the report or nothing, until the child ends
  auto status = AgentSandbox::wait_exit(pid, std::chrono::seconds(20));
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Collects whatever the child printed after the last wait, reading until read returns no more
  // data.
  char buf[512];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) out.screen.append(buf, static_cast<size_t>(n));
  ::close(master);
  out.status = status.value_or(-1);
  return out;
}

TEST(Cli, PasswordPromptsWithoutEcho) {
  AgentSandbox box;
  // The same text twice, so the entries match and the secret is written.
  auto ok = run_on_pty(box, "пароль-по-тty", "пароль-по-тty");
  EXPECT_EQ(ok.status, 0) << ok.screen;
  // The typed password must not appear on the screen, which shows that echo was off while it was
  // typed.
  EXPECT_EQ(ok.screen.find("пароль-по-тty"), std::string::npos) << "echoed: " << ok.screen;
  const auto file = box.dir() / "tandro-machine-wide" / "tandro.secret";
  const std::string before = AgentSandbox::read(file);
  ASSERT_FALSE(before.empty());

  // With differing entries the test expects status 1, the mismatch error, and the secret file
  // unchanged byte for byte.
  auto differ = run_on_pty(box, "первый-пароль", "второй-пароль");
  EXPECT_EQ(differ.status, 1);
  EXPECT_NE(differ.screen.find("Error: пароли не совпали"), std::string::npos) << differ.screen;
  EXPECT_EQ(AgentSandbox::read(file), before);  // the earlier record stays
}

// A signal that ends the agent at the no-echo prompt leaves the terminal
// with its echo. The test keeps the terminal open itself, so that its
// settings outlive the agent and can be read afterwards.
TEST(Cli, EchoComesBackWhenThePromptIsInterrupted) {
  AgentSandbox box;
  struct Case {
    const char* how;
    int signal;  // sent to the agent; 0: Ctrl+C typed on its terminal
  } cases[] = {{"Ctrl+C", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  // Each case gets its own terminal pair and child.
  for (const auto& c : cases) {
    int master = -1, slave = -1;
    // The parent keeps slave open for the whole case, so the terminal and its settings outlive the
    // agent.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // setsid and then TIOCSCTTY make the pty the child's controlling terminal, so a typed Ctrl+C
    // reaches the agent as SIGINT through the terminal driver.
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0), ::dup2(slave, 1), ::dup2(slave, 2);
      ::close(master);
      ::chdir(box.dir().c_str());
      ::setenv("HOME", box.home().c_str(), 1);
      ::unsetenv("TANDRO_PASSWORD");
      ::execl(box.exe().c_str(), box.exe().c_str(), "--set-password", nullptr);
      ::_exit(127);
    }
    std::string screen;
    char buf[512];
    // Waits for the prompt before reading the settings, because echo is off only while the agent
    // prompts.
    while (screen.find("Новый постоянный пароль: ") == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
    termios during{};
    ::tcgetattr(slave, &during);
    // While the prompt is shown, the slave's ECHO flag must be clear.
    EXPECT_FALSE(during.c_lflag & ECHO) << c.how << ": " << screen;
    (void)!::write(master, "полпароля", std::strlen("полпароля"));
    // Part of a password is typed first, so the agent is in the middle of its read. Byte 3 is the
    // terminal's default interrupt character and is sent as SIGINT to the foreground process
    // group.
    if (c.signal == 0) {
      (void)!::write(master, "\x03", 1);
    } else {
      ::kill(pid, c.signal);
    }
    auto status = AgentSandbox::wait_exit(pid, std::chrono::seconds(20));
    if (!status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(status.has_value()) << c.how;
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    // ECHO must be set again after the agent has ended, whichever of the three ways ended it.
    EXPECT_TRUE(after.c_lflag & ECHO) << c.how;
    ::close(slave);
    ::close(master);
  }
}

}  // namespace
}  // namespace tandro

namespace tandro {
namespace {

// A private Xvfb supplies the display; 1920x1080 is the size the X11 tests also expect from
// Xvfb::start.
TEST(Cli, TestEncodeGrabsTheMainDisplayAndStopsAtTheMissingEncoder) {
  auto x = test::Xvfb::start();
  ASSERT_TRUE(x) << x.error().with_causes();
  testing::AgentSandbox box;
  box.env("DISPLAY", x->display());
  auto r = box.run({"--test-encode"});
  EXPECT_EQ(r.status, 1);
  // The grab and the NV12 conversion report on standard error with timings, and the run must then
  // stop at the encoder error with status 1.
  EXPECT_TRUE(r.err.starts_with("[h264] экран 1920x1080\n[h264] перевод в NV12: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" мс\nError: кодировщик H.264 на этой платформе пока не поддержан\n")) << r.err;

  box.env("DISPLAY", ":0.99");  // no such server
  r = box.run({"--test-encode"});
  EXPECT_EQ(r.status, 1);
  // A display with no server fails with an error; only the prefix is fixed.
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
}  // namespace tandro
