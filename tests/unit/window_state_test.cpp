/*
 * Tests the window state file that the ui writers keep beside the window directory. It checks how
 * a Состояние is parsed and printed, and how updates keep the file private and leave no temporary
 * file behind. It also checks that each writer touches only its own fields, that an unreadable
 * file is rebuilt from the empty state, that concurrent updates neither lose changes nor expose
 * partial files, and that nothing is written without a home directory.
 */
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "window/file_note.h"
#include "window/state.h"
#include "window/ui.h"
#include "window/window_dir.h"
#include "temp_dir.h"

namespace tandro {
namespace {

using testing::HomeScope;

// A failed read becomes text that no parser accepts, so the caller's parse fails and never
// dereferences an empty optional.
std::string read_state(const std::filesystem::path& dir) {
  auto text = files::read(dir / "state.json");
  return text ? *text : std::string("<unreadable>");
}

// The stat result is not checked; for a missing path the zeroed struct gives mode 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WindowState, ReadingToleratesMissingAndUnknownKeysOnly) {
  auto only_number = ui::прочитать_состояние(R"({"номер":"1"})");
  ASSERT_TRUE(only_number);
  EXPECT_EQ(only_number->номер, "1");
  // Missing keys fall back to empty strings and false.
  EXPECT_EQ(*only_number, (ui::Состояние{"1", "", "", "", false, "", false, ""}));

  auto unknown = ui::прочитать_состояние(R"({"сеанс":"x","идёт":true,"лишнее":[1,2]})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->сеанс, "x");
  EXPECT_TRUE(unknown->идёт);

  // Rejected inputs: a duplicate key, a number where a string belongs, a string where a bool
  // belongs, a top-level array, a truncated object, empty text and null.
  for (const char* bad : {R"({"номер":"1","номер":"2"})", R"({"номер":1})", R"({"идёт":"да"})", R"(["номер"])",
                          R"({"номер":"1")", "", "null"}) {
    EXPECT_FALSE(ui::прочитать_состояние(bad)) << bad;
  }
}

TEST(WindowState, WrittenCompactlyInTheFixedKeyOrder) {
  ui::Состояние s{"149191759", "004211", "1.58.0", "Acme", true, "Идёт", true, "Получен файл: a"};
  EXPECT_EQ(ui::текст_состояния(s),
            R"({"номер":"149191759","код":"004211","версия":"1.58.0","организация":"Acme","пароль":true,)"
            R"("сеанс":"Идёт","идёт":true,"файл":"Получен файл: a"})");
  // Printing and then parsing gives back the same state.
  EXPECT_EQ(ui::прочитать_состояние(ui::текст_состояния(s)), s);
}

// The file holds the one-time code: private directory, private file, and no
// temporary file left beside it.
TEST(WindowState, UpdatesArePrivateAndLeaveNoTemporaryFile) {
  HomeScope home;
  auto dir = window_mac::каталог();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(files::create_dirs(*dir));
  ::chmod(dir->c_str(), 0755);
  ::umask(022);

  // The directory was opened to 0755 under umask 022, so 0700 and 0600 show that the reset narrows
  // the modes itself.
  ui::сбросить_состояние("149191759", "004211");
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(*dir / "state.json"), 0600u);
  auto s = ui::прочитать_состояние(read_state(*dir));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->номер, "149191759");
  EXPECT_EQ(s->код, "004211");
  // The version is filled in by the reset, although the caller did not pass it.
  EXPECT_EQ(s->версия, "1.58.0");
  for (const auto& e : std::filesystem::directory_iterator(*dir)) {
    // Any entry whose name contains this fragment counts as a leftover temporary file.
    EXPECT_EQ(e.path().filename().string().find("новый"), std::string::npos) << e.path();
  }
}

// Each writer changes its own fields and keeps the others; a new run clears
// the strips of the last one.
TEST(WindowState, WritersChangeOnlyTheirFields) {
  HomeScope home;
  auto dir = *window_mac::каталог();
  ui::сбросить_состояние("1", "111111");
  ui::set_note("Идёт удалённое подключение, смотрят 2");
  ui::set_file_note("Получен файл: отчёт.pdf");
  auto s = *ui::прочитать_состояние(read_state(dir));
  EXPECT_EQ(s, (ui::Состояние{"1", "111111", "1.58.0", "", false, "Идёт удалённое подключение, смотрят 2", true,
                              "Получен файл: отчёт.pdf"}));
  // The session note is also written to its own file.
  EXPECT_EQ(*files::read(dir / "session-note"), "Идёт удалённое подключение, смотрят 2");

  // Clearing the note empties сеанс, drops идёт and empties session-note, but leaves файл as it
  // was.
  ui::set_note(std::nullopt);
  s = *ui::прочитать_состояние(read_state(dir));
  EXPECT_EQ(s.сеанс, "");
  EXPECT_FALSE(s.идёт);
  EXPECT_EQ(s.файл, "Получен файл: отчёт.pdf");
  EXPECT_EQ(*files::read(dir / "session-note"), "");

  ui::set_note("x");
  // The reset drops the note "x" and the file note from the previous run.
  ui::сбросить_состояние("2", "222222");
  s = *ui::прочитать_состояние(read_state(dir));
  EXPECT_EQ(s, (ui::Состояние{"2", "222222", "1.58.0", "", false, "", false, ""}));
}

// An unreadable file is replaced by a whole one, starting from the empty state.
TEST(WindowState, UnreadableFileStartsFromTheEmptyState) {
  HomeScope home;
  auto dir = *window_mac::каталог();
  ASSERT_TRUE(files::create_dirs(dir));
  // The duplicate key makes the file unparsable, so the update starts from the empty state and the
  // old номер is lost.
  ASSERT_TRUE(files::write(dir / "state.json", R"({"номер":"1","номер":"2","файл":"старый"})"));
  ui::set_file_note("новый");
  EXPECT_EQ(*ui::прочитать_состояние(read_state(dir)), (ui::Состояние{"", "", "", "", false, "", false, "новый"}));
}

// Threads that update at the same moment never drop each other's change, and
// a reader never sees anything but a whole file.
TEST(WindowState, ConcurrentUpdatesAreNeverLost) {
  HomeScope home;
  auto dir = *window_mac::каталог();
  // Seeds файл with "0" so that stoi in the writers always has a number to parse.
  ui::обновить_состояние([](ui::Состояние& s) { s.файл = "0"; });
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto text = files::read(dir / "state.json");
      // Counts every read that fails or does not parse; the expected count is zero.
      if (!text || !ui::прочитать_состояние(*text)) ++torn;
    }
  });
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        // Each step reads, increments and writes back, so the total reaches 6 × 40 = 240 only if
        // no update is lost.
        ui::обновить_состояние([](ui::Состояние& s) { s.файл = std::to_string(std::stoi(s.файл) + 1); });
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(ui::прочитать_состояние(read_state(dir))->файл, std::to_string(kThreads * kEach));
  EXPECT_EQ(torn.load(), 0);
}

TEST(WindowState, NoHomeWritesNothing) {
  // With both variables unset there is no directory; the writers below must return without writing
  // and without failing.
  testing::EnvScope home("HOME", std::nullopt);
  testing::EnvScope xdg("XDG_DATA_HOME", std::nullopt);
  ASSERT_FALSE(window_mac::каталог());
  ui::set_note("x");
  ui::set_file_note("y");
  ui::сбросить_состояние("1", "2");
}

}  // namespace
}  // namespace tandro
