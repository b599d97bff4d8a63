// The login service as a systemd user unit: the unit's exact text, what
// systemd itself makes of it, and the systemctl commands through a stand-in
// on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/process.h"
#include "places/beside_exe.h"
#include "temp_dir.h"
#include "update/service.h"

namespace tandro {
namespace {

using ::testing::HasSubstr;

// Dereferences the result unchecked, so callers must pass inputs unit_text accepts. The defaults
// give a unit with both Environment lines; pass std::nullopt to drop either one.
std::string unit_for(const std::string& agent, std::optional<std::string> display = ":0",
                     std::optional<std::string> xauthority = "/home/u/.Xauthority") {
  // The fields go in this order: agent path, state folder for the logs, display, then Xauthority.
  // Every call in this file uses the same order.
  return *service::unit_text({agent, "/home/u/.local/state/tandro", display, xauthority});
}

// Compares the whole unit byte for byte, so any change to the template has to be made here too.
// The agent path is double-quoted and followed by --autostart. Each Environment value sits inside
// its own quotes, and both log files are appended under the state folder.
TEST(ServiceUnit, TextIsExact) {
  EXPECT_EQ(unit_for("/opt/tandro/tandro-agent"),
            "[Unit]\n"
            "Description=Tandro agent\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/tandro/tandro-agent\" --autostart\n"
            "Environment=\"DISPLAY=:0\"\n"
            "Environment=\"XAUTHORITY=/home/u/.Xauthority\"\n"
            "Restart=always\n"
            "RestartPreventExitStatus=0\n"
            "RestartSec=10\n"
            "KillMode=process\n"
            "StandardOutput=append:/home/u/.local/state/tandro/tandro-agent.out.log\n"
            "StandardError=append:/home/u/.local/state/tandro/tandro-agent.err.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // With neither display nor Xauthority, no Environment line is written at all, not even an empty
  // one.
  EXPECT_THAT(unit_for("/a", std::nullopt, std::nullopt), ::testing::Not(HasSubstr("Environment")));
}

// A path that plain double quotes can carry only has % doubled to %%. A path with an apostrophe,
// newline, quote or backslash is passed instead as $0 of /bin/sh -c. In that form $ becomes $$,
// quotes and backslashes are backslash-escaped, and a newline becomes \n.
TEST(ServiceUnit, PathsAreQuotedAndEscaped) {
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {"/home/u/my apps/50% $HOME/tandro-agent", "ExecStart=\"/home/u/my apps/50%% $HOME/tandro-agent\" --autostart"},
      {"/home/u/it's/tandro-agent",
       "ExecStart=/bin/sh -c \"exec \\\"$$0\\\" --autostart\" \"/home/u/it's/tandro-agent\""},
      {"/home/u/a\nb \"c\" \\ $x %/t",
       "ExecStart=/bin/sh -c \"exec \\\"$$0\\\" --autostart\" \"/home/u/a\\nb \\\"c\\\" \\\\ $$x %%/t\""},
  };
  // The newlines on both sides make each expected text match a whole line, not a prefix. The path
  // is printed on failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_THAT(unit_for(c.path), HasSubstr("\n" + c.line + "\n")) << c.path;
  // Inside an Environment value the quote becomes \" and % becomes %%, while the apostrophe stays
  // as it is.
  EXPECT_THAT(unit_for("/a", ":1", "/tmp/it's \"x\" 5%"),
              HasSubstr("\nEnvironment=\"XAUTHORITY=/tmp/it's \\\"x\\\" 5%%\"\n"));
  // A newline in the state folder is refused outright: unit_text gives an empty result instead of
  // escaping it.
  EXPECT_FALSE(service::unit_text({"/a", "/home/u\n/state", std::nullopt, std::nullopt}));
}

// systemd's own reading of the unit, where its analyser is installed.
TEST(ServiceUnit, SystemdAcceptsTheUnitForAwkwardPaths) {
  tandro::testing::TempDir dir;
  // Probing with --version lets the test skip on machines where the analyser is missing or fails,
  // so it never fails there.
  auto analyze = process::run("systemd-analyze", {"--version"});
  if (!analyze || !analyze->success()) GTEST_SKIP() << "no systemd-analyze";
  tandro::testing::EnvScope runtime("XDG_RUNTIME_DIR", dir.path().string());
  // Each name takes one of the escaping routes above: plain, space, percent and dollar,
  // apostrophe, newline, backslash with quotes.
  for (std::string name : {"plain", "with space", "50% $HOME", "it's", "new\nline", "back\\slash \"q\""}) {
    const auto folder = dir.path() / name;
    std::filesystem::create_directories(folder);
    const auto agent = folder / "tandro-agent";
    // A real executable is placed at the path because verify checks that the ExecStart binary
    // exists.
    std::filesystem::copy_file("/bin/true", agent);
    // The same unit file is overwritten on each round.
    const auto unit = dir.path() / "ru.tandro.agent.service";
    ASSERT_TRUE(files::write(unit, *service::unit_text({agent.string(), dir.path() / "logs", ":0", std::nullopt})));
    // --man=no skips the man-page check. Exit status 0 means systemd read the unit without
    // complaint.
    auto out = process::run("systemd-analyze", {"--user", "verify", "--man=no", unit.string()});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 0) << name << ": " << out->out << out->err;
  }
}

// A stand-in systemctl that records its arguments, one call per line, and
// answers with the status the test puts in a file.
struct ServiceTest : ::testing::Test {
  // Members are built in declaration order, so the home folder exists before the paths below are
  // computed from it.
  tandro::testing::HomeScope home;
  std::filesystem::path bin = home.path() / "bin";
  std::filesystem::path calls = home.path() / "calls";
  std::filesystem::path agent = home.path() / "apps" / "tandro-agent";
  tandro::testing::EnvScope path{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"};
  // The display ":5" is what install writes into the unit. Unsetting XAUTHORITY leaves the unit
  // with no Xauthority line. Unsetting XDG_STATE_HOME puts the logs under
  // HOME/.local/state/tandro.
  tandro::testing::EnvScope display{"DISPLAY", std::string(":5")};
  tandro::testing::EnvScope xauth{"XAUTHORITY", std::nullopt};
  tandro::testing::EnvScope state{"XDG_STATE_HOME", std::nullopt};
  std::filesystem::path unit = home.path() / ".config/systemd/user/ru.tandro.agent.service";

  void SetUp() override {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(agent.parent_path());
    // Only the agent's folder is created, not the file. The service code treats this path as its
    // own executable until TearDown clears it.
    update::set_own_exe_for_tests(agent);
    // By default every systemctl call succeeds with an empty stderr.
    stand_in(0, "");
  }
  void TearDown() override { update::set_own_exe_for_tests({}); }
  // The script appends its arguments, joined by spaces, to calls, echoes err to stderr and exits
  // with status. err sits inside single quotes, so it must not contain an apostrophe.
  void stand_in(int status, const std::string& err) {
    ASSERT_TRUE(files::write(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\necho '" + err +
                                                     "' >&2\nexit " + std::to_string(status) + "\n"));
    // Owner read, write and execute, so the PATH lookup can run the script.
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
  }
  // Gives an empty string until the first systemctl call creates the file.
  std::string recorded() { return files::read(calls).value_or(""); }
};

TEST_F(ServiceTest, InstallWritesTheUnitAndEnablesIt) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service::install());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[service] автозапуск включён (systemd, " + unit.string() + ")\n");
  const std::string logs = (home.path() / ".local/state/tandro").string();
  EXPECT_EQ(files::read(unit).value_or(""),
            *service::unit_text({agent.string(), logs, ":5", std::nullopt}));
  // Install disables and stops any running unit before daemon-reload, then enables and starts it.
  EXPECT_EQ(recorded(),
            "--user disable --now ru.tandro.agent.service\n"
            "--user daemon-reload\n"
            "--user enable --now ru.tandro.agent.service\n");
  // The log folder is created owner-only.
  EXPECT_EQ(std::filesystem::status(logs).permissions(), std::filesystem::perms::owner_all);
  // These two checks together add exactly one call, an is-active --quiet, to the record; see the
  // second expectation below.
  EXPECT_TRUE(service::установлена());
  EXPECT_TRUE(service::работает());

  // Twice: the second run drops the first before enabling again.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service::install());
  ::testing::internal::GetCapturedStdout();
  const std::string once =
      "--user disable --now ru.tandro.agent.service\n"
      "--user daemon-reload\n"
      "--user enable --now ru.tandro.agent.service\n";
  EXPECT_EQ(recorded(), once + "--user is-active --quiet ru.tandro.agent.service\n" + once);
}

TEST_F(ServiceTest, FailuresAreReturned) {
  stand_in(1, "Failed to connect to bus: No medium found");
  auto r = service::install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().with_causes(), "systemctl --user enable не удался: Failed to connect to bus: No medium found");
  EXPECT_FALSE(service::работает());
  {
    // PATH now holds only the home folder, which has no systemctl, so the command cannot start at
    // all.
    tandro::testing::EnvScope no_path("PATH", home.path().string());
    EXPECT_FALSE(service::работает());
    EXPECT_THAT(service::install().error().with_causes(), HasSubstr("systemctl не запустился"));
  }
  // Without HOME no unit path can be formed, so install fails with that message and the unit
  // counts as not installed.
  tandro::testing::EnvScope no_home("HOME", std::nullopt);
  EXPECT_EQ(service::install().error().with_causes(), "нет HOME");
  EXPECT_FALSE(service::установлена());
}

// Uninstall succeeds and prints the same line whether or not a unit exists.
TEST_F(ServiceTest, UninstallRemovesTheUnitAndSaysSoEvenWithoutOne) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service::uninstall());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[service] автозапуск выключен (systemd)\n");
  ASSERT_TRUE(service::install());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service::uninstall());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[service] автозапуск выключен (systemd)\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Uninstall ends with disable --now followed by daemon-reload.
  EXPECT_THAT(recorded(), ::testing::EndsWith("--user disable --now ru.tandro.agent.service\n--user daemon-reload\n"));
}

TEST_F(ServiceTest, AnOutdatedUnitOfThisExecutableIsRewrittenOnce) {
  std::filesystem::create_directories(unit.parent_path());
  const std::string logs = (home.path() / ".local/state/tandro").string();
  // The older unit differs from the current one only in its display, ":0" instead of ":5".
  const std::string older = *service::unit_text({agent.string(), logs, ":0", std::nullopt});
  ASSERT_TRUE(files::write(unit, older));
  ::testing::internal::CaptureStdout();
  // Called twice but printing one line: the second call finds the unit already current and leaves
  // it.
  service::обновить_запись();
  service::обновить_запись();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[service] запись автозапуска приведена к нынешней форме\n");
  EXPECT_EQ(files::read(unit).value_or(""), *service::unit_text({agent.string(), logs, ":5", std::nullopt}));

  // A unit of another executable is left alone.
  const std::string other = *service::unit_text({"/elsewhere/tandro-agent", logs, ":0", std::nullopt});
  ASSERT_TRUE(files::write(unit, other));
  ::testing::internal::CaptureStdout();
  service::обновить_запись();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(files::read(unit).value_or(""), other);
  // The record covers the whole test, so the rewrite above made no systemctl call either.
  EXPECT_TRUE(recorded().empty());  // systemd is not asked to reload
}

}  // namespace
}  // namespace tandro
