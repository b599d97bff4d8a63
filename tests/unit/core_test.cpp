#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace tandro {
namespace {

TEST(Error, WithCausesJoinsTheChainOutermostFirst) {
  Error inner("Permission denied");
  Error outer = inner.context("открыть /x").context("записать");
  EXPECT_EQ(outer.with_causes(), "записать: открыть /x: Permission denied");
  EXPECT_EQ(outer.message(), "записать");
  EXPECT_EQ(Error("одно").with_causes(), "одно");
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
  EXPECT_EQ(text::trim("  \t wss://x/agent \r\n"), "wss://x/agent");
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
  EXPECT_EQ(text::lines("x\n").size(), 1u);
}

TEST(Json, CompactSortsKeysByBytes) {
  json::Json v = {{"b", 1}, {"a", "я"}, {"Z", true}};
  EXPECT_EQ(json::compact(v), R"({"Z":true,"a":"я","b":1})");
  json::OrderedJson o;
  o["b"] = 1;
  o["a"] = 2;
  EXPECT_EQ(json::compact(o), R"({"b":1,"a":2})");
}

TEST(Json, StrictParserRefusesRepeatedKeysAtAnyDepth) {
  EXPECT_TRUE(json::parse_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::parse_strict(R"({"x":[{"k":1,"k":1}]})"));
  EXPECT_TRUE(json::parse(R"({"a":1,"a":2})"));  // the lenient reader keeps one
  EXPECT_FALSE(json::parse("{broken"));
}

TEST(Process, RunCollectsStatusOutputAndError) {
  auto r = process::run("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, "вход");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "вход");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = process::run("cat", {}, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(Process, MissingProgramIsAnError) {
  EXPECT_FALSE(process::run("tandro-no-such-program", {}));
}

}  // namespace
}  // namespace tandro
