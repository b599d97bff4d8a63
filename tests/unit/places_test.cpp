/*
 * Checks the file and environment helpers. The relay config reader takes the first meaningful line
 * of a small regular file, and migrate_file rewrites former relay addresses. files::read enforces
 * a size limit and a file type, and каталог_при picks a data directory with HOME and XDG_DATA_HOME
 * fallbacks. The journal writes stamped lines, cuts the file to its newer half by renaming a new
 * file into place, and keeps entries from concurrent threads whole. It also queues the newest 200
 * entries, which забрать_очередь drains. Journal tests drain that shared queue first or last, so
 * leftovers from other tests do not skew counts.
 */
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

// A read error becomes "<missing>", so a failed comparison still prints readable text.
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
    // Leading blank and comment lines are skipped, and spaces, tabs and CR are trimmed. Only the
    // first meaningful line counts. Files with only comments, empty files and files that are not
    // UTF-8 give nullopt.
    EXPECT_EQ(config::прочитать_адрес(p), c.address) << c.content;
  }
  EXPECT_EQ(config::прочитать_адрес(dir.path() / "absent.conf"), std::nullopt);
}

TEST(RelayConfig, MigrationRewritesOnlyFormerAddressLines) {
  TempDir dir;
  auto p = dir.path() / "tandro.conf";
  const auto former = config::former_relay_addresses();
  ASSERT_EQ(former.size(), 2u);
  // Both former addresses, padded with spaces and CRLF, among lines that must survive.
  ASSERT_TRUE(files::write(p, "# keep me  \r\n  " + former[0] + "  \r\nother line\t\n" + former[1]));
  config::migrate_file(p);
  const auto def = config::default_relay_address();
  // Lines holding a former address become default_relay_address. Other lines keep their trailing
  // blanks, CR is removed and a final LF is added.
  EXPECT_EQ(slurp(p), "# keep me  \n" + def + "\nother line\t\n" + def + "\n");
}

TEST(RelayConfig, MigrationLeavesOtherFilesUntouched) {
  TempDir dir;
  auto p = dir.path() / "tandro.conf";
  ASSERT_TRUE(files::write(p, "wss://mine/agent\r\nno final line feed"));
  config::migrate_file(p);
  // With no former address present, the file stays byte for byte, CRLF and the missing final LF
  // included.
  EXPECT_EQ(slurp(p), "wss://mine/agent\r\nno final line feed");
}

TEST(Files, OnlyRegularFilesWithinTheLimitAreRead) {
  TempDir dir;
  const auto d = dir.path();
  ASSERT_TRUE(files::write(d / "small", "abc"));
  ASSERT_TRUE(files::write(d / "four", "abcd"));
  // Each path tests one rule at a limit of 3 bytes. A 3-byte file reads, and a symlink to it is
  // followed. A 4-byte file gives EFBIG. A FIFO, a link to the /dev/zero device and a directory
  // give EINVAL. Only a missing path gives ENOENT, which is also the only case missing() reports.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", d / "zero");
  std::filesystem::create_symlink(d / "small", d / "link");
  std::filesystem::create_directory(d / "dir");
  struct Case {
    const char* name;
    int error;  // 0: read
  } cases[] = {
      {"small", 0}, {"link", 0},       {"four", EFBIG}, {"fifo", EINVAL},
      {"zero", EINVAL}, {"dir", EINVAL}, {"none", ENOENT},
  };
  for (const auto& c : cases) {
    auto r = files::read(d / c.name, 3);  // a FIFO must not hold this up
    if (c.error == 0) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, "abc");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, c.error) << c.name;
      EXPECT_EQ(r.error().missing(), c.error == ENOENT) << c.name;
    }
  }
  EXPECT_EQ(files::read(d / "four", 3).error().error.message(), "файл больше 3 байт");
  EXPECT_EQ(files::read(d / "fifo", 3).error().error.message(), "не обычный файл");
}

TEST(RelayConfig, OnlyASmallRegularFileCounts) {
  TempDir dir;
  auto p = dir.path() / "tandro.conf";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // A FIFO yields nullopt without blocking, and migrate_file returns without change.
  EXPECT_EQ(config::прочитать_адрес(p), std::nullopt);
  config::migrate_file(p);  // returns
  std::filesystem::remove(p);
  const std::string address = "wss://r.example/agent\n";
  // The '#' padding makes the file exactly kConfigLimit bytes, which is still read; one byte more
  // is refused outright.
  ASSERT_TRUE(files::write(p, address + std::string(config::kConfigLimit - address.size(), '#')));
  EXPECT_EQ(config::прочитать_адрес(p), "wss://r.example/agent");
  ASSERT_TRUE(files::write(p, address + std::string(config::kConfigLimit - address.size() + 1, '#')));
  EXPECT_EQ(config::прочитать_адрес(p), std::nullopt);
}

TEST(DataDir, MachineWideWhenWritableElseHome) {
  HomeScope home;
  auto machine = home.path() / "machine" / "Tandro";
  // HomeScope supplies a temporary HOME. A creatable, writable machine-wide path is used as given,
  // and its write probe file does not remain.
  auto d = bind::каталог_при(machine);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, machine);
  EXPECT_FALSE(std::filesystem::exists(machine / ".tandro-write-test"));

  // A file where the machine-wide directory should be: fall back to HOME.
  ASSERT_TRUE(files::write(home.path() / "blocked", "x"));
  // A regular file blocks the machine-wide path, so the result is $HOME/.local/share/tandro,
  // created on demand.
  auto fallback = bind::каталог_при(home.path() / "blocked" / "Tandro");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, home.path() / ".local/share/tandro");
  EXPECT_TRUE(std::filesystem::is_directory(*fallback));

  // XDG_DATA_HOME when it is an absolute path; a relative one is no value.
  {
    testing::EnvScope xdg("XDG_DATA_HOME", (home.path() / "xdg").string());
    auto d = bind::каталог_при(home.path() / "blocked" / "Tandro");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, home.path() / "xdg" / "tandro");
    EXPECT_TRUE(std::filesystem::is_directory(*d));
  }
  testing::EnvScope relative("XDG_DATA_HOME", "xdg");
  // A relative XDG_DATA_HOME is ignored and the HOME fallback applies.
  EXPECT_EQ(bind::каталог_при(home.path() / "blocked" / "Tandro"), home.path() / ".local/share/tandro");
}

TEST(DataDir, NoHomeIsAnError) {
  HomeScope home;
  ASSERT_TRUE(files::write(home.path() / "blocked", "x"));
  testing::EnvScope no_home("HOME", std::nullopt);
  testing::EnvScope no_xdg("XDG_DATA_HOME", std::nullopt);
  // With the machine path blocked and neither HOME nor XDG_DATA_HOME set, there is no fallback
  // left and the call fails.
  auto d = bind::каталог_при(home.path() / "blocked" / "Tandro");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().with_causes(), "нет HOME");
}

TEST(Journal, TimeStampIsUtcWithPadding) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{5} + seconds{7} + milliseconds{999};
  // The stamp is UTC and zero-padded, and milliseconds are dropped: 999 ms does not round 07 up to
  // 08.
  EXPECT_EQ(secret_link::time_stamp(t), "2026-03-01 09:05:07");
  EXPECT_EQ(secret_link::time_stamp(sys_days{year{1970} / 1 / 1}), "1970-01-01 00:00:00");
}

TEST(Journal, AppendsStampedLinesAndQueues) {
  TempDir dir;
  (void)secret_link::забрать_очередь();
  auto p = dir.path() / "tandro-журнал.txt";
  // Each entry is written as stamp, two spaces, text and LF, and is also queued.
  secret_link::в_журнал_файл(p, "код принят");
  secret_link::в_журнал_файл(p, "второе");
  const std::string content = slurp(p);
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  код принят\n)"
                                                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  второе\n)")))
      << content;
  auto q = secret_link::забрать_очередь();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], "код принят");
  // Draining returns entries in order and leaves the queue empty.
  EXPECT_TRUE(secret_link::забрать_очередь().empty());
}

// "000000000\n000000001\n..." up to `total` bytes, the last line cut short.
std::string numbered_lines(size_t total) {
  // Each full line is 10 bytes, 9 digits and LF. The rest up to total is 'z' with no LF, so total
  // 25 gives two lines and "zzzzz".
  std::string s;
  int i = 0;
  while (s.size() + 10 <= total) s += fmt::format("{:09}\n", i++);
  s += std::string(total - s.size(), 'z');
  return s;
}

TEST(Journal, CutAtTwoMebibytesKeepsTheNewerHalf) {
  TempDir dir;
  auto p = dir.path() / "tandro-журнал.txt";
  // 2,097,151 bytes: not cut. One byte more: cut at the next entry.
  ASSERT_TRUE(files::write(p, numbered_lines(secret_link::kJournalCutSize - 1)));
  // At one byte below kJournalCutSize the append does not cut.
  secret_link::в_журнал_файл(p, "a");
  EXPECT_TRUE(slurp(p).starts_with("000000000\n"));

  const std::string before = numbered_lines(secret_link::kJournalCutSize);
  ASSERT_TRUE(files::write(p, before));
  secret_link::в_журнал_файл(p, "после");
  const std::string after = slurp(p);
  const auto kept = text::lines(after);
  EXPECT_EQ(kept[0], "(начало журнала отброшено: файл перерос 2 МБ)");
  // The lines that start in the newer half, byte for byte: 1 MiB is a whole
  // number of 10-byte lines plus 6 bytes, so the first kept line is the next whole one.
  const size_t half = secret_link::kJournalCutSize / 2;
  // With half = 1048576, the search starts at 1048575. The next LF is at 1048579, so first =
  // 1048580 and kept[1] is 000104858.
  const size_t first = before.find('\n', before.size() - half - 1) + 1;
  EXPECT_EQ(after.substr(kept[0].size() + 1, before.size() - first), before.substr(first));
  EXPECT_EQ(kept[1], fmt::format("{:09}", first / 10));
  EXPECT_EQ(kept[kept.size() - 2], "zz");  // the short last line ended, then the entry
  EXPECT_TRUE(after.ends_with("  после\n"));
  (void)secret_link::забрать_очередь();
}

TEST(Journal, AnyBytesAreCutAndTheFileStaysBounded) {
  TempDir dir;
  auto p = dir.path() / "tandro-журнал.txt";
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"one byte that is not UTF-8", "\xFF\n" + numbered_lines(secret_link::kJournalCutSize)},
      {"no line end at all", std::string(secret_link::kJournalCutSize, '\xFF')},
      {"far beyond the cut size", numbered_lines(3 * secret_link::kJournalCutSize)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::write(p, c.content));
    // Three short entries after any kind of content.
    for (int i = 0; i < 3; ++i) secret_link::в_журнал_файл(p, "запись");
    const auto size = std::filesystem::file_size(p);
    // The bound allows 200 bytes beyond half the cut size for the note and the three entries.
    EXPECT_LE(size, secret_link::kJournalCutSize / 2 + 200) << c.what;
    EXPECT_TRUE(slurp(p).starts_with("(начало журнала отброшено: файл перерос 2 МБ)\n")) << c.what;
    EXPECT_TRUE(slurp(p).ends_with("  запись\n")) << c.what;
  }
  (void)secret_link::забрать_очередь();
}

TEST(Journal, TheCutWritesANewFileAndRenamesIt) {
  TempDir dir;
  auto p = dir.path() / "tandro-журнал.txt";
  const std::string before = numbered_lines(secret_link::kJournalCutSize);
  ASSERT_TRUE(files::write(p, before));
  ::chmod(p.c_str(), 0640);
  // A second name for the old file: a cut in place would change it too.
  std::filesystem::create_hard_link(p, dir.path() / "old");
  // The hard link keeps the old file's bytes, so the cut must write a new file and rename it
  // rather than rewrite in place.
  secret_link::в_журнал_файл(p, "после");
  EXPECT_TRUE(slurp(dir.path() / "old") == before);  // not EXPECT_EQ: a diff of 2 MiB takes ages
  EXPECT_TRUE(slurp(p).starts_with("(начало журнала отброшено"));
  // The new file keeps the 0640 mode set on the old one.
  EXPECT_EQ(std::filesystem::status(p).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  // Nothing is left beside it.
  size_t files_there = 0;
  // Only the journal and "old" remain, so no temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files_there += e.is_regular_file();
  EXPECT_EQ(files_there, 2u);
  (void)secret_link::забрать_очередь();
}

TEST(Journal, EntriesOfManyThreadsAreNeitherLostNorMixed) {
  TempDir dir;
  auto p = dir.path() / "tandro-журнал.txt";
  // Starts 1000 bytes below the cut size, so the first long entry already triggers a cut.
  ASSERT_TRUE(files::write(p, numbered_lines(secret_link::kJournalCutSize - 1000)));
  // Long entries, so that the file is cut again and again while the threads write.
  constexpr int kThreads = 4, kEach = 150;
  const std::string filler(20000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each entry holds the thread number, a 4-digit index and 20000 'x', so a mixed or torn line
      // fails the regex below.
      for (int i = 0; i < kEach; ++i) secret_link::в_журнал_файл(p, fmt::format("{} {:04} {}", t, i, filler));
    });
  }
  for (auto& t : threads) t.join();
  (void)secret_link::забрать_очередь();

  // A cut drops a prefix of the file, so what is left of each thread's
  // entries (if anything: a thread that finished early may be cut away
  // whole) must be an unbroken run that ends with its last one.
  const std::string content = slurp(p);
  std::vector<std::vector<int>> seen(kThreads);
  const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (\d) (\d{4}) x{20000})");
  size_t entries = 0;
  for (std::string_view line : text::lines(content)) {
    if (line.size() < 100) continue;  // the note and what is left of the numbered lines
    std::match_results<std::string_view::const_iterator> m;
    ASSERT_TRUE(std::regex_match(line.begin(), line.end(), m, entry)) << line.substr(0, 60);
    seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
    ++entries;
  }
  // More than 20 whole entries must survive the last cut.
  EXPECT_GT(entries, 20u);
  for (int t = 0; t < kThreads; ++t) {
    if (seen[t].empty()) continue;
    // Each thread's surviving entries must be consecutive and end at index 149.
    EXPECT_EQ(seen[t].back(), kEach - 1) << t;
    for (size_t k = 1; k < seen[t].size(); ++k) EXPECT_EQ(seen[t][k], seen[t][k - 1] + 1) << t;
  }
}

TEST(Journal, NotARegularFileIsNotWrittenButTheEntryIsQueued) {
  TempDir dir;
  (void)secret_link::забрать_очередь();
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // A FIFO and a directory both fail to open. Each gets an "[audit]" line on stderr with its path,
  // and the entry is still queued.
  secret_link::в_журнал_файл(fifo, "вход");  // returns: a FIFO with no reader holds nobody
  secret_link::в_журнал_файл(dir.path(), "вход");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audit] событие не записано (открыть " + fifo.string() + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("[audit] событие не записано (открыть " + dir.path().string() + ": "), std::string::npos) << err;
  EXPECT_EQ(secret_link::забрать_очередь().size(), 2u);
}

TEST(Journal, UnwritableFileStillQueuesAndReports) {
  TempDir dir;
  (void)secret_link::забрать_очередь();
  ::testing::internal::CaptureStderr();
  secret_link::в_журнал_файл(dir.path() / "no-such-dir" / "j.txt", "вход");
  // When the path is itself an error made by fail, its message is printed in parentheses before
  // the entry.
  secret_link::в_журнал_файл(fail("путь к своему exe"), "второй");
  secret_link::в_журнал_файл(fail("путь к своему exe"), "строка\n[tandro] подделка");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A newline in the entry is printed as \n, so one entry stays one stderr line.
  EXPECT_NE(err.find("): строка\\n[tandro] подделка\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[audit] событие не записано (открыть "), std::string::npos) << err;
  EXPECT_NE(err.find("[audit] событие не записано (путь к своему exe): второй\n"), std::string::npos) << err;
  EXPECT_EQ(secret_link::забрать_очередь().size(), 3u);
}

TEST(Journal, QueueHoldsTheNewest200) {
  TempDir dir;
  (void)secret_link::забрать_очередь();
  auto p = dir.path() / "j.txt";
  // 201 entries: the oldest, "0", is dropped, leaving "1" to "200".
  for (int i = 0; i < 201; ++i) secret_link::в_журнал_файл(p, std::to_string(i));
  auto q = secret_link::забрать_очередь();
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q.front(), "1");
  EXPECT_EQ(q.back(), "200");
}

TEST(Health, NoteErrorCountsFallsAcrossCopies) {
  Health h = Health::create();
  // Copies share one set of counters, so errors noted through copies in four threads show in the
  // original's snapshot. last_frame starts empty.
  Health copy = h;
  EXPECT_FALSE(h.snapshot().last_frame.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread gets its own copy of the copy; 4 x 1000 notes must all be counted, with the last
    // error text kept.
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
