#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "places/data_dir.h"
#include "places/health.h"
#include "places/journal.h"
#include "places/relay_config.h"
#include "temp_dir.h"

namespace tandro {
namespace {

using testing::HomeScope;
using testing::TempDir;

std::string slurp(const std::filesystem::path& p) {
  auto r = files::read(p);
  return r ? *r : std::string("<missing>");
}

TEST(RelayConfig, FirstMeaningfulLineTrimmed) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> address;
  } cases[] = {
      {"\n# comment\n   \n  wss://r.example/agent  \nws://second\n", "wss://r.example/agent"},
      {"\r\n\t#x\r\nws://a/agent\r\n", "ws://a/agent"},
      {"# only comments\n#\n", std::nullopt},
      {"", std::nullopt},
      {"ws://bad\xFF/agent\n", std::nullopt},  // not UTF-8: absent
      {"  #not-a-comment-after-trim?\nx", "x"},  // "#" after trimming is a comment
  };
  for (const auto& c : cases) {
    auto p = dir.path() / "tandro.conf";
    ASSERT_TRUE(files::write(p, c.content));
    EXPECT_EQ(config::прочитать_адрес(p), c.address) << c.content;
  }
  EXPECT_EQ(config::прочитать_адрес(dir.path() / "absent.conf"), std::nullopt);
}

TEST(RelayConfig, MigrationRewritesOnlyFormerAddressLines) {
  TempDir dir;
  auto p = dir.path() / "tandro.conf";
  const auto former = config::former_relay_addresses();
  ASSERT_EQ(former.size(), 2u);
  ASSERT_TRUE(files::write(p, "# keep me  \r\n  " + former[0] + "  \r\nother line\t\n" + former[1]));
  config::migrate_file(p);
  const auto def = config::default_relay_address();
  EXPECT_EQ(slurp(p), "# keep me  \n" + def + "\nother line\t\n" + def + "\n");
}

TEST(RelayConfig, MigrationLeavesOtherFilesUntouched) {
  TempDir dir;
  auto p = dir.path() / "tandro.conf";
  ASSERT_TRUE(files::write(p, "wss://mine/agent\r\nno final line feed"));
  config::migrate_file(p);
  EXPECT_EQ(slurp(p), "wss://mine/agent\r\nno final line feed");
}

TEST(DataDir, MachineWideWhenWritableElseHome) {
  HomeScope home;
  auto machine = home.path() / "machine" / "Tandro";
  auto d = bind::каталог_при(machine);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, machine);
  EXPECT_FALSE(std::filesystem::exists(machine / ".tandro-write-test"));

  // A file where the machine-wide directory should be: fall back to HOME.
  ASSERT_TRUE(files::write(home.path() / "blocked", "x"));
  auto fallback = bind::каталог_при(home.path() / "blocked" / "Tandro");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, home.path() / "Library/Application Support/Tandro");
  EXPECT_TRUE(std::filesystem::is_directory(*fallback));
}

TEST(DataDir, NoHomeIsAnError) {
  HomeScope home;
  ASSERT_TRUE(files::write(home.path() / "blocked", "x"));
  testing::EnvScope no_home("HOME", std::nullopt);
  auto d = bind::каталог_при(home.path() / "blocked" / "Tandro");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().with_causes(), "нет HOME");
}

TEST(Journal, TimeStampIsUtcWithPadding) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{5} + seconds{7} + milliseconds{999};
  EXPECT_EQ(secret_link::time_stamp(t), "2026-03-01 09:05:07");
  EXPECT_EQ(secret_link::time_stamp(sys_days{year{1970} / 1 / 1}), "1970-01-01 00:00:00");
}

TEST(Journal, AppendsStampedLinesAndQueues) {
  TempDir dir;
  (void)secret_link::забрать_очередь();
  auto p = dir.path() / "tandro-журнал.txt";
  secret_link::в_журнал_файл(p, "код принят");
  secret_link::в_журнал_файл(p, "второе");
  const std::string content = slurp(p);
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  код принят\n)"
                                                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  второе\n)")))
      << content;
  auto q = secret_link::забрать_очередь();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], "код принят");
  EXPECT_TRUE(secret_link::забрать_очередь().empty());
}

TEST(Journal, CutAtTwoMebibytesKeepsTheNewerHalf) {
  TempDir dir;
  auto p = dir.path() / "tandro-журнал.txt";
  // 2,097,151 bytes: not cut. One byte more: cut at the next entry.
  auto make = [&](size_t total) {
    std::string s;
    int i = 0;
    while (s.size() + 10 <= total) s += fmt::format("{:09}\n", i++);
    s += std::string(total - s.size(), 'z');
    ASSERT_TRUE(files::write(p, s));
  };
  make(secret_link::kJournalCutSize - 1);
  secret_link::в_журнал_файл(p, "a");
  EXPECT_TRUE(slurp(p).starts_with("000000000\n"));

  make(secret_link::kJournalCutSize);
  const std::string before = slurp(p);
  const size_t n = text::lines(before).size();
  secret_link::в_журнал_файл(p, "после");
  const std::string after = slurp(p);
  const auto kept = text::lines(after);
  EXPECT_EQ(kept[0], "(начало журнала отброшено: файл перерос 2 МБ)");
  // n lines, floor(n/2) dropped, plus the note and the new entry.
  EXPECT_EQ(kept.size(), n - n / 2 + 2);
  EXPECT_EQ(kept[1], fmt::format("{:09}", n / 2));
  EXPECT_TRUE(after.ends_with("  после\n"));
  (void)secret_link::забрать_очередь();
}

TEST(Journal, NotUtf8IsAppendedToButNotCut) {
  TempDir dir;
  auto p = dir.path() / "tandro-журнал.txt";
  std::string junk(secret_link::kJournalCutSize, '\xFF');
  ASSERT_TRUE(files::write(p, junk));
  secret_link::в_журнал_файл(p, "x");
  EXPECT_EQ(std::filesystem::file_size(p), junk.size() + 23);  // stamp 19, two spaces, "x", line feed
  (void)secret_link::забрать_очередь();
}

TEST(Journal, UnwritableFileStillQueuesAndReports) {
  TempDir dir;
  (void)secret_link::забрать_очередь();
  ::testing::internal::CaptureStderr();
  secret_link::в_журнал_файл(dir.path() / "no-such-dir" / "j.txt", "вход");
  secret_link::в_журнал_файл(fail("путь к своему exe"), "второй");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audit] событие не записано (открыть "), std::string::npos) << err;
  EXPECT_NE(err.find("[audit] событие не записано (путь к своему exe): второй\n"), std::string::npos) << err;
  EXPECT_EQ(secret_link::забрать_очередь().size(), 2u);
}

TEST(Journal, QueueHoldsTheNewest200) {
  TempDir dir;
  (void)secret_link::забрать_очередь();
  auto p = dir.path() / "j.txt";
  for (int i = 0; i < 201; ++i) secret_link::в_журнал_файл(p, std::to_string(i));
  auto q = secret_link::забрать_очередь();
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q.front(), "1");
  EXPECT_EQ(q.back(), "200");
}

TEST(Health, NoteErrorCountsFallsAcrossCopies) {
  Health h = Health::create();
  Health copy = h;
  EXPECT_FALSE(h.snapshot().last_frame.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy] {
      for (int i = 0; i < 1000; ++i) copy.note_error("сбой");
    });
  }
  for (auto& t : threads) t.join();
  auto d = h.snapshot();
  EXPECT_EQ(d.falls, 4000u);
  EXPECT_EQ(d.last_error, "сбой");
}

}  // namespace
}  // namespace tandro
