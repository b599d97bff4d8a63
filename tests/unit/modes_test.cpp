/*
 * Checks how the agent reads its command line. pick_mode turns an argument vector into a Mode, and
 * for operator windows into a target as well. check_arguments rejects unknown or stray arguments,
 * and check_id validates the --id value. A last test requires that help_rows and help_text match
 * the README's "Command line" table. Each test walks a table of argument vectors and prints the
 * vector when a row fails, so a failure points at its row.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/help.h"
#include "agent/modes.h"

namespace tandro {
namespace {

using agent::Mode;

// Puts the program name first so each case lists only its own arguments, the way a real argv
// would; cmd({}) is a bare invocation.
std::vector<std::string> cmd(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"tandro-agent"};
  args.insert(args.end(), rest);
  return args;
}

// The mode comes from a fixed precedence among the recognised options, not from where they appear.
// So "--version --service" gives service, "--version --bind" gives version, and --window or
// --client-window beats --help and --operator.
TEST(Modes, TheTableDecides) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {cmd({}), Mode::run},
      {cmd({"--listen", "--id", "123"}), Mode::run},
      {cmd({"--help"}), Mode::help},
      {cmd({"--version", "-h"}), Mode::help},
      {cmd({"--help", "--window"}), Mode::window},  // --window wins over everything
      {cmd({"--version", "--client-window"}), Mode::window},
      {cmd({"--operator", "5", "--window"}), Mode::window},
      {cmd({"--operator"}), Mode::operator_window},
      {cmd({"tandro://123456789"}), Mode::operator_window},
      {cmd({"--bind", "12345678"}), Mode::bind},
      {cmd({"--bind"}), Mode::bind},
      {cmd({"--join", "KEY"}), Mode::join},
      {cmd({"--install-service"}), Mode::install_service},
      {cmd({"--uninstall-service"}), Mode::uninstall_service},
      {cmd({"--check-update"}), Mode::check_update},
      {cmd({"--self-update"}), Mode::self_update},
      {cmd({"--rtc-selftest"}), Mode::rtc_selftest},
      {cmd({"--unbind"}), Mode::unbind},
      {cmd({"--bind-status"}), Mode::bind_status},
      {cmd({"--version", "--service"}), Mode::service},  // the table's order, not the arguments'
      {cmd({"--version", "--bind"}), Mode::version},
      {cmd({"--password-status"}), Mode::password_status},
  };
  for (const auto& c : cases) {
    // Each case is checked even after an earlier mismatch, because EXPECT_EQ reports without
    // leaving the loop.
    const auto pick = agent::pick_mode(c.args);
    EXPECT_EQ(pick.mode, c.mode) << testing::PrintToString(c.args);
  }
}

TEST(Modes, WindowsForAnotherComputerTakeTheirTarget) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {cmd({"--operator", "149 191 759"}), "149 191 759"},
      {cmd({"--operator"}), std::nullopt},
      {cmd({"tandro://connect/123456789?x=1&k=Ab_9-c"}), "123456789#k=Ab_9-c"},
      {cmd({"tandro://x/?k=1"}), std::nullopt},
      {cmd({"tandro://a/1", "--operator", "2"}), "2"},  // the option's row comes first
  };
  for (const auto& [args, target] : cases) {
    const auto pick = agent::pick_mode(args);
    EXPECT_EQ(pick.mode, Mode::operator_window) << testing::PrintToString(args);
    EXPECT_EQ(pick.target, target) << testing::PrintToString(args);
  }
}

// An option that takes a value consumes the next argument, so "--bind --help" is understood and a
// trailing "--id" is just absent. Repeated flags pass, and the "--listen=1" form is not accepted.
// A newline in an unknown argument is shown escaped as \n. A leftover plain argument is reported
// as stray rather than unknown.
TEST(Modes, UnknownArgumentsAreErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: understood
  } cases[] = {
      {cmd({}), ""},
      {cmd({"--listen", "--connect", "ws://r/agent", "--id", "--no-consent", "--no-consent"}), ""},
      {cmd({"--bind", "--help"}), ""},  // a value, whatever it looks like
      {cmd({"tandro://x", "--operator", "5"}), ""},
      {cmd({"--autostart", "--session-helper", "--secure-helper", "--service"}), ""},
      {cmd({"--hlep"}), "неизвестный параметр «--hlep»; что агент понимает, показывает tandro-agent --help"},
      {cmd({"--listen=1"}), "неизвестный параметр «--listen=1»; что агент понимает, показывает tandro-agent --help"},
      {cmd({"-x\n[tandro] y"}), "неизвестный параметр «-x\\n[tandro] y»; что агент понимает, показывает tandro-agent --help"},
      {cmd({"--listen", "stray"}), "лишний аргумент «stray»; что агент понимает, показывает tandro-agent --help"},
      {cmd({"--id"}), ""},  // last: no value, the rule says absent
  };
  for (const auto& c : cases) {
    auto r = agent::check_arguments(c.args);
    if (c.error.empty()) {
      // Googletest builds the streamed message only when the expectation fails, so r.error() is
      // read only when r holds an error.
      EXPECT_TRUE(r) << testing::PrintToString(c.args) << r.error().with_causes();
    } else {
      // ASSERT_FALSE leaves the test on failure, so the r.error() below never runs on a success.
      ASSERT_FALSE(r) << testing::PrintToString(c.args);
      EXPECT_EQ(r.error().with_causes(), c.error);
    }
  }
}

// Accepted: 1 to 32 ASCII digits, or no --id value at all. Rejected: an empty value, spaces, a
// leading dash, digits of another script, and 33 digits. The error quotes the bad value with any
// newline escaped.
TEST(Modes, TheComputerNumberIsDigitsOnly) {
  const std::string kAllowed = "номер компьютера — от 1 до 32 цифр";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {cmd({"--id", "123456789"}), ""},
      {cmd({"--id", std::string(32, '7')}), ""},
      {cmd({}), ""},
      {cmd({"--id"}), ""},
      {cmd({"--id", "--123"}), "--id «--123»: " + kAllowed},
      {cmd({"--id", ""}), "--id «»: " + kAllowed},
      {cmd({"--id", "12 3"}), "--id «12 3»: " + kAllowed},
      {cmd({"--id", "1\n[tandro] x"}), "--id «1\\n[tandro] x»: " + kAllowed},
      {cmd({"--id", "١٢٣"}), "--id «١٢٣»: " + kAllowed},  // digits of another script
      {cmd({"--id", std::string(33, '7')}), "--id «" + std::string(33, '7') + "»: " + kAllowed},
  };
  for (const auto& c : cases) {
    auto r = agent::check_id(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << testing::PrintToString(c.args);
    } else {
      ASSERT_FALSE(r) << testing::PrintToString(c.args);
      EXPECT_EQ(r.error().with_causes(), c.error);
    }
  }
}

// The README's "Command line" table and "--help" are one table.
TEST(Help, TheReadmeTableIsTheHelpTable) {
  // Reads the README from the source tree at TANDRO_SOURCE_DIR, so the test follows edits to the
  // checked-in file.
  std::ifstream in(std::string(TANDRO_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string readme = ss.str();
  const size_t section = readme.find("\n## Command line\n");
  ASSERT_NE(section, std::string::npos);
  // When no later "## " heading exists, end is npos. The wrapped count end - section is then
  // clamped by substr to the rest of the file.
  const size_t end = readme.find("\n## ", section + 1);

  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream lines(readme.substr(section, end - section));
  std::string line;
  while (std::getline(lines, line)) {
    // Skips non-table lines, the header row beginning "| option", and the "|---" separator.
    if (!line.starts_with("| ") || line.starts_with("| option") || line.starts_with("|---")) continue;
    const size_t bar = line.find(" | ", 2);
    ASSERT_NE(bar, std::string::npos) << line;
    // The options column runs up to the first " | ", and the meaning runs from there to just
    // before the closing " |". For "| -a | b |": size 10, bar 4, options = substr(2, 2) = "-a",
    // meaning = substr(7, 10-4-5) = "b".
    std::string options = line.substr(2, bar - 2), meaning = line.substr(bar + 3, line.size() - bar - 5);
    // The README marks code with backticks; the terminal shows it plain.
    std::erase(options, '`');
    std::erase(meaning, '`');
    rows.emplace_back(options, meaning);
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& r : agent::help_rows()) want.emplace_back(r.options, r.meaning);
  // The README and help_rows must agree in order as well as content.
  EXPECT_EQ(rows, want);

  const std::string text = agent::help_text();
  // After the fixed usage line, help_text is only checked for containing each options string and
  // each meaning at a line end; the layout between them is not checked.
  EXPECT_TRUE(text.starts_with("usage: tandro-agent [option ...]\n")) << text;
  for (const auto& [options, meaning] : want) {
    EXPECT_NE(text.find(options), std::string::npos) << options;
    EXPECT_NE(text.find(meaning + "\n"), std::string::npos) << meaning;
  }
}

}  // namespace
}  // namespace tandro
