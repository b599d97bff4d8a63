#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/fetch.h"
#include "commands/file_names.h"
#include "commands/files_incoming.h"
#include "commands/uploads.h"
#include "core/base64.h"
#include "core/files.h"
#include "places/journal.h"
#include "record_decoder.h"
#include "temp_dir.h"
#include "window/state.h"
#include "window/window_dir.h"

namespace tandro {
namespace {

namespace fs = std::filesystem;

// Every entry of the folder, hidden ones included.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string content(const fs::path& p) { return files::read(p).value_or("<нет>"); }

std::string b64(std::string_view s) {
  return base64::encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// ---- Names

TEST(FileNames, HostileNamesStayInsideOrAreRefused) {
  struct Case {
    std::string raw, cleaned;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "bashrc"},
      {"a/b\\c", "c"},
      {"dir/sub\\..\\..\\evil.sh", "evil.sh"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\win.ini", "win.ini"},
      {"..", std::string(files::kNamelessFile)},
      {"...", std::string(files::kNamelessFile)},
      {"/", std::string(files::kNamelessFile)},
      {"", std::string(files::kNamelessFile)},
      {"|\"*:<>?", std::string(files::kNamelessFile)},
      {" ..name.txt.. ", "name.txt"},
      {"\tx\ny\x7f\xc2\x85z.txt", "xyz.txt"},  // controls, DEL and U+0085 dropped
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"a:b?c*.txt", "abc.txt"},
      {"\xff\xfe.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"},  // invalid UTF-8 replaced
      {"отчёт за март.docx", "отчёт за март.docx"},
      {"\u3000 .скрытый", "скрытый"},
  };
  for (const auto& c : cases) {
    const std::string name = files::clean_name(c.raw);
    EXPECT_EQ(name, c.cleaned) << c.raw;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
  }
}

TEST(FileNames, ExtensionsSplitAtTheLastDotOnly) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(files::split_extension("report.pdf"), (P{"report", ".pdf"}));
  EXPECT_EQ(files::split_extension("a.tar.gz"), (P{"a.tar", ".gz"}));
  EXPECT_EQ(files::split_extension(".bashrc"), (P{".bashrc", ""}));
  EXPECT_EQ(files::split_extension("README"), (P{"README", ""}));
}

TEST(FileNames, TakenNamesGetTheNextNumber) {
  testing::TempDir dir;
  auto touch = [&](const std::string& n) { ASSERT_TRUE(files::write(dir.path() / n, "")); };
  EXPECT_EQ(files::free_name(dir.path(), "report.pdf"), "report.pdf");
  touch("report.pdf");
  EXPECT_EQ(files::free_name(dir.path(), "report.pdf"), "report (2).pdf");
  touch("report (2).pdf");
  EXPECT_EQ(files::free_name(dir.path(), "report.pdf"), "report (3).pdf");
  touch("a.tar.gz");
  EXPECT_EQ(files::free_name(dir.path(), "a.tar.gz"), "a.tar (2).gz");
  touch(".bashrc");
  EXPECT_EQ(files::free_name(dir.path(), ".bashrc"), ".bashrc (2)");
  // A dangling link is taken too.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.txt");
  EXPECT_EQ(files::free_name(dir.path(), "link.txt"), "link (2).txt");
  // All 9999 taken: the process id.
  touch("x");
  for (int n = 2; n <= 9999; ++n) touch(fmt::format("x ({})", n));
  EXPECT_EQ(files::free_name(dir.path(), "x"), fmt::format("x-{}", ::getpid()));
}

TEST(FileNames, DesktopFolderFollowsXdgThenTheHomeRule) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  testing::EnvScope h("HOME", home.string()), up("USERPROFILE", std::nullopt);
  testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  auto answer = [&](const std::string& script) {
    ASSERT_TRUE(files::write(bin / "xdg-user-dir", "#!/bin/sh\n" + script + "\n"));
    ::chmod((bin / "xdg-user-dir").c_str(), 0755);
  };
  // xdg-user-dir answers a directory that exists: that one.
  fs::create_directories(home / "Рабочий стол");
  answer("echo \"$HOME/Рабочий стол\"");
  EXPECT_EQ(*files::desktop(), home / "Рабочий стол");
  // It answers something that is not there, or fails: the home rule.
  answer("echo /нет/такого");
  EXPECT_EQ(*files::desktop(), home);
  fs::create_directories(home / "Desktop");
  answer("exit 1");
  EXPECT_EQ(*files::desktop(), home / "Desktop");
  auto target = files::target_folder();
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, home / "Desktop" / "Tandro");
  EXPECT_TRUE(fs::is_directory(*target));
  {
    testing::EnvScope no_home("HOME", std::nullopt);
    auto none = files::desktop();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "нет ни USERPROFILE, ни HOME");
  }
}

// ---- One incoming file

TEST(Incoming, BytesGetTheirNameOnlyAtTheEnd) {
  testing::TempDir dir;
  auto in = files::Incoming::begin_in(dir.path() / "Tandro", "../отчёт.txt", 5);
  ASSERT_TRUE(in) << in.error().with_causes();
  EXPECT_EQ(in->name(), "отчёт.txt");
  ASSERT_TRUE(in->chunk(std::span(reinterpret_cast<const uint8_t*>("hello"), 5)));
  // Until the end only a hidden temporary file exists.
  auto during = entries(dir.path() / "Tandro");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with(files::kTemporaryPrefix)) << during[0];
  auto path = in->finish();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "Tandro" / "отчёт.txt");
  EXPECT_EQ(content(*path), "hello");
  EXPECT_EQ(entries(dir.path() / "Tandro"), std::vector<std::string>{"отчёт.txt"});
}

TEST(Incoming, ANameTakenMeanwhileIsNotReplaced) {
  testing::TempDir dir;
  auto in = files::Incoming::begin_in(dir.path(), "a.txt", 3);
  ASSERT_TRUE(in);
  ASSERT_TRUE(files::write(dir.path() / "a.txt", "theirs"));
  ASSERT_TRUE(in->chunk(std::span(reinterpret_cast<const uint8_t*>("new"), 3)));
  auto path = in->finish();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "a (2).txt");
  EXPECT_EQ(in->name(), "a (2).txt");
  EXPECT_EQ(content(dir.path() / "a.txt"), "theirs");
  EXPECT_EQ(content(*path), "new");
}

TEST(Incoming, LimitsAndOverflow) {
  testing::TempDir dir;
  EXPECT_TRUE(files::Incoming::begin_in(dir.path(), "ok", files::kLargestIncoming));
  auto big = files::Incoming::begin_in(dir.path(), "big", files::kLargestIncoming + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "файл больше допустимого: 209715201 байт");

  // 10 announced: 1034 bytes pass, one more fails and writes nothing.
  std::vector<uint8_t> bytes(1034, 'x');
  auto in = files::Incoming::begin_in(dir.path(), "ten", 10);
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->chunk(bytes));
  auto over = in->chunk(std::vector<uint8_t>(1, 'y'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "прислано больше обещанного");
  // Size 0 counts as 1: 1025 bytes at most.
  auto zero = files::Incoming::begin_in(dir.path(), "zero", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->chunk(std::vector<uint8_t>(1025, 'z')));
  EXPECT_FALSE(zero->chunk(std::vector<uint8_t>(1, 'z')));
  // A 10000-byte name is refused at the start, not written anywhere.
  auto long_name = files::Incoming::begin_in(dir.path(), std::string(10000, 'n'), 1);
  ASSERT_FALSE(long_name);
  EXPECT_TRUE(long_name.error().message().starts_with("создать ")) << long_name.error().message();
}

TEST(Incoming, AbortAndDestructionLeaveNothing) {
  testing::TempDir dir;
  {
    auto in = files::Incoming::begin_in(dir.path(), "gone.bin", 3);
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->chunk(std::vector<uint8_t>(3, 1)));
    in->abort();
    EXPECT_TRUE(entries(dir.path()).empty());
  }
  {
    auto in = files::Incoming::begin_in(dir.path(), "dropped.bin", 3);
    ASSERT_TRUE(in);
    auto moved = std::move(*in);
    ASSERT_TRUE(moved.chunk(std::vector<uint8_t>(3, 1)));
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Incoming, AFolderThatCannotBeMadeIsReported) {
  testing::TempDir dir;
  ASSERT_TRUE(files::write(dir.path() / "file", ""));
  auto in = files::Incoming::begin_in(dir.path() / "file" / "Tandro", "a", 1);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(), fmt::format("создать {}", (dir.path() / "file" / "Tandro").string()));
}

// ---- The upload of a link

struct Operator {
  std::vector<test::Record> notes;
  files::Uploads::Reply reply() {
    return [this](Bytes b) {
      auto r = test::decode_message(b);
      ASSERT_TRUE(r);
      notes.insert(notes.end(), r->begin(), r->end());
    };
  }
  std::string last() const { return notes.empty() ? "" : notes.back().text(); }
  uint8_t last_code() const { return notes.empty() ? 255 : notes.back().code; }
};

class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override { secret_link::забрать_очередь(); }
  fs::path folder() const { return dir.path() / "Desktop" / "Tandro"; }
  void send(uint8_t place, Operator& op, const json::Json& msg, uint8_t access = 2) {
    uploads.handle(place, access, msg.value("t", ""), msg, op.reply());
  }
  testing::TempDir dir;
  testing::HomeScope home;  // the window's file note lands in its state file
  files::Uploads uploads{[this]() -> Result<fs::path> { return folder(); }};
  Operator a, b;
};

TEST_F(UploadsTest, AFileArrivesWithEveryNote) {
  send(1, a, {{"t", "file-begin"}, {"name", "../../.bashrc"}, {"size", 11}});
  EXPECT_EQ(a.last(), "принимаю bashrc");
  EXPECT_EQ(a.last_code(), kNoteGoing);
  send(1, a, {{"t", "file-chunk"}, {"data", b64("hello ")}});
  send(1, a, {{"t", "file-chunk"}, {"data", b64("world")}});
  send(1, a, {{"t", "file-chunk"}});  // no data: empty
  send(1, a, {{"t", "file-end"}});
  EXPECT_EQ(a.last(), "готово: bashrc");
  EXPECT_EQ(a.last_code(), kNoteDone);
  EXPECT_EQ(content(folder() / "bashrc"), "hello world");
  auto window_state = files::read(*window_mac::каталог() / "state.json");
  ASSERT_TRUE(window_state);
  EXPECT_EQ(ui::прочитать_состояние(*window_state)->файл, "Получен файл: bashrc");
  EXPECT_EQ(entries(folder()), std::vector<std::string>{"bashrc"});
  EXPECT_EQ(secret_link::забрать_очередь(),
            std::deque<std::string>{fmt::format("положен файл: bashrc → {}", (folder() / "bashrc").string())});
  EXPECT_FALSE(uploads.in_progress());

  // The same name again: " (2)".
  send(1, a, {{"t", "file-begin"}, {"name", "bashrc"}, {"size", 1}});
  EXPECT_EQ(a.last(), "принимаю bashrc (2)");
  send(1, a, {{"t", "file-end"}});
  EXPECT_EQ(a.last(), "готово: bashrc (2)");
  EXPECT_TRUE(b.notes.empty());
}

TEST_F(UploadsTest, RefusalsAndFailuresLeaveNoFile) {
  // Too big: refused at the start.
  send(1, a, {{"t", "file-begin"}, {"name", "big"}, {"size", 209715201}});
  EXPECT_EQ(a.last(), "не вышло: файл больше допустимого: 209715201 байт");
  EXPECT_FALSE(uploads.in_progress());

  // More than announced.
  send(1, a, {{"t", "file-begin"}, {"name", "ten.bin"}, {"size", 10}});
  send(1, a, {{"t", "file-chunk"}, {"data", b64(std::string(1034, 'x'))}});
  EXPECT_TRUE(uploads.in_progress());
  send(1, a, {{"t", "file-chunk"}, {"data", b64("y")}});
  EXPECT_EQ(a.last(), "не вышло: прислано больше обещанного");
  EXPECT_FALSE(uploads.in_progress());
  send(1, a, {{"t", "file-end"}});  // nothing to end
  EXPECT_EQ(a.last(), "не вышло: прислано больше обещанного");

  // Invalid base64 cancels.
  send(1, a, {{"t", "file-begin"}, {"name", "bad.bin"}, {"size", 10}});
  send(1, a, {{"t", "file-chunk"}, {"data", "aGVsbG8=\n"}});
  EXPECT_EQ(a.last(), "кусок файла испорчен");
  EXPECT_FALSE(uploads.in_progress());

  // Cancel, with and without a transfer.
  send(1, a, {{"t", "file-begin"}, {"name", "c.bin"}, {"size", 10}});
  send(1, a, {{"t", "file-chunk"}, {"data", b64("abc")}});
  send(1, a, {{"t", "file-cancel"}});
  EXPECT_EQ(a.last(), "передача отменена");
  send(1, a, {{"t", "file-cancel"}});
  EXPECT_EQ(a.last(), "передача отменена");

  // Chunks without a begin are dropped; the link goes on.
  const size_t notes = a.notes.size();
  send(1, a, {{"t", "file-chunk"}, {"data", b64("lost")}});
  EXPECT_EQ(a.notes.size(), notes);

  // A transfer cut off by the link's end, or by its operator leaving.
  send(1, a, {{"t", "file-begin"}, {"name", "cut.bin"}, {"size", 10}});
  send(1, a, {{"t", "file-chunk"}, {"data", b64("abc")}});
  uploads.link_ended();
  send(1, a, {{"t", "file-begin"}, {"name", "left.bin"}, {"size", 10}});
  send(1, a, {{"t", "file-chunk"}, {"data", b64("abc")}});
  uploads.operator_gone(1);
  EXPECT_FALSE(uploads.in_progress());
  EXPECT_TRUE(entries(folder()).empty()) << fmt::format("{}", fmt::join(entries(folder()), ", "));
  EXPECT_TRUE(secret_link::забрать_очередь().empty());
}

TEST_F(UploadsTest, TheTransferBelongsToThePlaceThatBeganIt) {
  send(1, a, {{"t", "file-begin"}, {"name", "mine.txt"}, {"size", 4}});
  send(1, a, {{"t", "file-chunk"}, {"data", b64("mi")}});

  // Another operator: his begin is refused, his chunks, end and cancel do
  // nothing to the transfer, his leaving does not cut it.
  send(2, b, {{"t", "file-begin"}, {"name", "his.txt"}, {"size", 4}});
  EXPECT_EQ(b.last(), "занято: идёт приём файла от другого оператора");
  EXPECT_EQ(b.last_code(), kNoteFailed);
  send(2, b, {{"t", "file-chunk"}, {"data", b64("XX")}});
  send(2, b, {{"t", "file-chunk"}, {"data", "!!!!"}});
  EXPECT_EQ(b.last(), "кусок файла испорчен");
  send(2, b, {{"t", "file-end"}});
  send(2, b, {{"t", "file-cancel"}});
  uploads.operator_gone(2);
  EXPECT_EQ(uploads.owner(), 1);

  // Nobody without open access acts at all, not even the owner.
  for (uint8_t access : {1, 3, 4, 5, 6}) {
    send(1, a, {{"t", "file-chunk"}, {"data", b64("ZZ")}}, access);
    send(1, a, {{"t", "file-end"}}, access);
    send(1, a, {{"t", "file-cancel"}}, access);
    send(3, b, {{"t", "file-begin"}, {"name", "x"}, {"size", 1}}, access);
  }
  EXPECT_TRUE(uploads.in_progress());

  send(1, a, {{"t", "file-chunk"}, {"data", b64("ne")}});
  send(1, a, {{"t", "file-end"}});
  EXPECT_EQ(a.last(), "готово: mine.txt");
  EXPECT_EQ(content(folder() / "mine.txt"), "mine");
  EXPECT_EQ(entries(folder()), std::vector<std::string>{"mine.txt"});

  // Now the other operator may begin.
  send(2, b, {{"t", "file-begin"}, {"name", "his.txt"}, {"size", 1}});
  EXPECT_EQ(b.last(), "принимаю his.txt");
}

TEST_F(UploadsTest, SizesAndNamesAsTheBeginGivesThem) {
  using files::announced_size;
  EXPECT_EQ(announced_size({{"size", 10}}), 10u);
  EXPECT_EQ(announced_size({{"size", 10.0}}), 10u);
  EXPECT_EQ(announced_size({{"size", 10.5}}), 0u);
  EXPECT_EQ(announced_size({{"size", -1}}), 0u);
  EXPECT_EQ(announced_size({{"size", "10"}}), 0u);
  EXPECT_EQ(announced_size(json::Json::object()), 0u);
  EXPECT_EQ(announced_size(json::Json::array()), 0u);
  send(1, a, {{"t", "file-begin"}, {"name", 5}});
  EXPECT_EQ(a.last(), "принимаю файл");
}

// ---- Fetching a file

struct Collector {
  std::vector<test::Record> records;
  bool gone_after_first_piece = false;
  files::Delivery delivery() {
    return [this](Bytes b) {
      auto r = test::decode_message(b);
      EXPECT_TRUE(r);
      if (r) records.insert(records.end(), r->begin(), r->end());
      return !(gone_after_first_piece && records.size() >= 2);
    };
  }
  std::string failure() const {
    return !records.empty() && records.back().code == kFileFailure ? records.back().text() : "";
  }
};

TEST(Fetch, AFileArrivesInPiecesWithItsSize) {
  testing::TempDir dir;
  std::string data;
  for (size_t i = 0; i < 3 * files::kPieceSize + 5; ++i) data += char(i * 7);
  ASSERT_TRUE(files::write(dir.path() / "данные.bin", data));
  Collector c;
  files::fetch((dir.path() / "данные.bin").string(), c.delivery());
  ASSERT_EQ(c.records.size(), 6u);
  EXPECT_EQ(c.records[0].code, kFileStart);
  EXPECT_EQ(c.records[0].text(), "данные.bin");
  std::string got;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(c.records[i].code, kFilePiece);
    got += c.records[i].text();
  }
  EXPECT_EQ(c.records[1].body.size(), files::kPieceSize);
  EXPECT_EQ(c.records[4].body.size(), 5u);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(c.records[5].code, kFileEnd);
  EXPECT_EQ(c.records[5].body, (Bytes{0, 0, 0, 0, 0, 3, 0, 5}));

  // An empty file: start and end only.
  ASSERT_TRUE(files::write(dir.path() / "empty", ""));
  Collector e;
  files::fetch((dir.path() / "empty").string(), e.delivery());
  ASSERT_EQ(e.records.size(), 2u);
  EXPECT_EQ(e.records[1].body, Bytes(8, 0));
}

TEST(Fetch, LimitsAndWhatIsNotARegularFile) {
  testing::TempDir dir;
  const fs::path exact = dir.path() / "exact", over = dir.path() / "over";
  {
    std::ofstream(exact).close();
    fs::resize_file(exact, files::kLargestOutgoing);
    std::ofstream(over).close();
    fs::resize_file(over, files::kLargestOutgoing + 1);
  }
  Collector ok;
  files::fetch(exact.string(), ok.delivery());
  EXPECT_EQ(ok.records.size(), 1024u + 2);
  EXPECT_EQ(ok.records.back().code, kFileEnd);

  Collector big;
  files::fetch(over.string(), big.delivery());
  ASSERT_EQ(big.records.size(), 1u);
  EXPECT_EQ(big.failure(), "файл 64 МБ, отдаём не больше 64 МБ");

  // A FIFO would block the thread, /dev/zero would stream for ever, a
  // directory has no bytes: each is refused before anything is read.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  for (fs::path p : {dir.path() / "fifo", fs::path("/dev/zero"), dir.path()}) {
    Collector c;
    files::fetch(p.string(), c.delivery());
    ASSERT_EQ(c.records.size(), 1u) << p;
    EXPECT_EQ(c.failure(), "не открыть: это не обычный файл") << p;
  }
  Collector missing;
  files::fetch((dir.path() / "нет").string(), missing.delivery());
  EXPECT_EQ(missing.failure(), "не открыть: No such file or directory");
}

TEST(Fetch, StopsWhenTheOperatorIsGone) {
  testing::TempDir dir;
  ASSERT_TRUE(files::write(dir.path() / "f", std::string(5 * files::kPieceSize, 'a')));
  Collector c;
  c.gone_after_first_piece = true;
  files::fetch((dir.path() / "f").string(), c.delivery());
  EXPECT_EQ(c.records.size(), 2u);
}

TEST(Fetch, APieceIsReadOnlyOnceThePreviousWasTaken) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "growing";
  ASSERT_TRUE(files::write(path, std::string(files::kPieceSize, 'a')));
  // While the session holds the first piece, the file grows: the worker has
  // not read ahead, so the growth is sent too, and counted in the end.
  std::vector<test::Record> got;
  files::fetch(path.string(), [&](Bytes b) {
    auto r = test::decode_message(b);
    got.insert(got.end(), r->begin(), r->end());
    if (got.size() == 2) {
      std::ofstream(path, std::ios::app) << "tail";
    }
    return true;
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].text(), "tail");
  EXPECT_EQ(got[3].body, (Bytes{0, 0, 0, 0, 0, 1, 0, 4}));
}

TEST(Fetch, OneAtATime) {
  testing::TempDir dir;
  ASSERT_TRUE(files::write(dir.path() / "f", std::string(files::kPieceSize, 'a')));
  std::atomic<bool> release{false};
  std::atomic<int> first_records{0};
  files::start_fetch((dir.path() / "f").string(), [&](Bytes) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++first_records;
    return true;
  });
  Collector second;
  files::start_fetch((dir.path() / "f").string(), second.delivery());
  EXPECT_EQ(second.failure(), "уже отдаю другой файл, попробуйте позже");
  release = true;
  // Once the first is done, the next runs.
  for (int i = 0; i < 500 && first_records.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first_records.load(), 3);
  std::atomic<int> third_records{0};
  std::atomic<bool> third_refused{false};
  for (int i = 0; i < 500; ++i) {
    third_refused = false;
    // A refusal is sent before start_fetch returns.
    files::start_fetch((dir.path() / "f").string(), [&](Bytes b) {
      if (b[1] == kFileFailure) {
        third_refused = true;
      } else {
        ++third_records;
      }
      return true;
    });
    if (!third_refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 500 && third_records.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(third_records.load(), 3);
}

}  // namespace
}  // namespace tandro
