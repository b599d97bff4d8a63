/*
 * Unit tests for the core helpers. They check error chains, log quoting and the rule that the last
 * log line is the last thing on standard error, plus UTF-8 checks, trimming, line splitting, JSON
 * output and parsing, and running child processes. The log ordering test forks a child whose
 * threads log without pause and reads the child's standard error through a pipe until end of file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/log.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace tandro {
namespace {

TEST(Error, WithCausesJoinsTheChainOutermostFirst) {
  Error inner("Permission denied");
  // Each context call wraps the previous error. message returns only the outermost text, while
  // with_causes joins all of them with ": ".
  Error outer = inner.context("открыть /x").context("записать");
  EXPECT_EQ(outer.with_causes(), "записать: открыть /x: Permission denied");
  EXPECT_EQ(outer.message(), "записать");
  EXPECT_EQ(Error("одно").with_causes(), "одно");
}

TEST(Log, QuoteEscapesControlsAndCapsTheLength) {
  struct Case {
    std::string outside;
    std::string shown;
  } cases[] = {
      {"{\"t\":\"move\"}", "{\"t\":\"move\"}"},
      {"x\n[tandro] слушаю http://evil", "x\\n[tandro] слушаю http://evil"},
      {"a\r\tb\\c", "a\\r\\tb\\\\c"},
      {std::string("nul\0esc\x1b[2J\x7f", 12), "nul\\x00esc\\x1b[2J\\x7f"},
      {"bad\xFF\xC3(", "bad\\xff\\xc3("},
      {"sep\u2028\u0085end", "sep\\xe2\\x80\\xa8\\xc2\\x85end"},
      {std::string(300, 'a'), std::string(256, 'a') + "… (ещё 44 байт)"},
      // A character that the limit would cut is left out whole.
      {std::string(255, 'a') + "яя", std::string(255, 'a') + "… (ещё 4 байт)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::quote(c.outside), c.shown) << c.outside;
  // With an explicit limit of 1024, the 976 bytes past it are counted in the note, since 2000
  // minus 1024 is 976.
  EXPECT_EQ(log::quote(std::string(2000, 'b'), 1024), std::string(1024, 'b') + "… (ещё 976 байт)");
}

// A child process whose threads keep logging when another one says its last
// line: nothing may follow that line on standard error.
TEST(Log, LastLineIsTheLastThingPrinted) {
  // Five rounds, because the race between the chattering threads and the last line may not show on
  // a single run.
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, standard error becomes the pipe's write end. The test relies on last_line
    // ending the process, with exit status 1.
    if (pid == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      // The main thread waits until all four threads have started, then 5 ms more, so they are
      // logging when the last line is written.
      std::atomic<int> started{0};
      for (int t = 0; t < 4; ++t) {
        std::thread([&] {
          ++started;
          for (;;) log::err("capture", "болтовня");
        }).detach();
      }
      while (started < 4) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      log::last_line("Error: конец", 1);
    }
    ::close(fds[1]);
    std::string err;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit status is the number passed to last_line.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // On failure only the final 200 bytes are shown, since the output may be very long.
    ASSERT_TRUE(err.ends_with("\nError: конец\n")) << err.substr(err.size() > 200 ? err.size() - 200 : 0);
  }
}

TEST(Text, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"привет", true},
      {"\xF0\x9F\x98\x80", true},           // emoji
      {"\xC3", false},                        // truncated
      {"\xC0\xAF", false},                    // overlong
      {"\xED\xA0\x80", false},                // surrogate
      {"\xF4\x90\x80\x80", false},            // beyond U+10FFFF
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  // ASCII spaces, tabs and CR/LF are trimmed from both ends, leaving the inner text unchanged.
  EXPECT_EQ(text::trim("  \t wss://x/agent \r\n"), "wss://x/agent");
  // No-break space, ideographic space and em space count as white space too.
  EXPECT_EQ(text::trim("\u00A0\u3000слово\u2003"), "слово");
  EXPECT_EQ(text::trim("\uFEFFx"), "\uFEFFx");  // a byte-order mark is not white space
  EXPECT_EQ(text::trim("   "), "");
}

TEST(Text, LinesDropCarriageReturnBeforeLineFeed) {
  auto l = text::lines("a\r\nb\n\nc");
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "a");
  EXPECT_EQ(l[1], "b");
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[3], "c");
  // A trailing newline adds no empty last line, but the blank line between "b" and "c" is kept.
  EXPECT_EQ(text::lines("x\n").size(), 1u);
}

TEST(Json, CompactSortsKeysByBytes) {
  json::Json v = {{"b", 1}, {"a", "я"}, {"Z", true}};
  // 'Z' is byte 0x5A and sorts before 'a' (0x61). An OrderedJson keeps insertion order instead.
  EXPECT_EQ(json::compact(v), R"({"Z":true,"a":"я","b":1})");
  json::OrderedJson o;
  o["b"] = 1;
  o["a"] = 2;
  EXPECT_EQ(json::compact(o), R"({"b":1,"a":2})");
}

TEST(Json, StrictParserRefusesRepeatedKeysAtAnyDepth) {
  // The same key in two different objects is allowed. Only a repeat within one object is refused,
  // even inside arrays.
  EXPECT_TRUE(json::parse_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::parse_strict(R"({"x":[{"k":1,"k":1}]})"));
  EXPECT_TRUE(json::parse(R"({"a":1,"a":2})"));  // the lenient reader keeps one
  EXPECT_FALSE(json::parse("{broken"));
}

TEST(Process, RunCollectsStatusOutputAndError) {
  // The input string reaches the child's standard input, and out and err are collected apart.
  auto r = process::run("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, "вход");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "вход");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  // 1 MiB goes through cat, more than a pipe buffer holds, so run must read output while it is
  // still writing input.
  auto r = process::run("cat", {}, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(Process, MissingProgramIsAnError) {
  EXPECT_FALSE(process::run("tandro-no-such-program", {}));
}

}  // namespace
}  // namespace tandro
