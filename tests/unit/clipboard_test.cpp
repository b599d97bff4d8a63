/*
 * Tests for the clipboard commands, the operator's special requests and the reboot mark, all run
 * against the fake platform and a per-test AppState. The clipboard checks cover cutting long text
 * by characters rather than bytes, and the watcher's rule that a pasteboard change is used up when
 * seen, even while nobody watches. Text written by the operator is journalled and never sent back
 * to the viewers. Viewer records are read from a bus subscription and decoded with the test record
 * decoder. Journal lines are read through secret_link::забрать_очередь.
 */
#include <gtest/gtest.h>

#include "commands/clipboard.h"
#include "commands/input.h"
#include "commands/special_requests.h"
#include "core/files.h"
#include "places/journal.h"
#include "link/reboot.h"
#include "platform/fake/fake_platform.h"
#include "record_decoder.h"
#include "temp_dir.h"

namespace tandro {
namespace {

namespace fake = platform::fake;

// Each ж is two bytes in UTF-8, so ж(n) holds n characters in 2n bytes. ж(100000) is 200000 bytes,
// which shows that the cut counts characters, not bytes.
std::string ж(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ж";
  return s;
}

// Every record the viewers got since the subscription.
std::vector<test::Record> received(Subscription& sub) {
  // Reads without waiting until try_receive returns something other than a message. A message that
  // fails to decode is reported as a test failure, and the loop goes on with the next one.
  std::vector<test::Record> out;
  for (;;) {
    Received r = sub.try_receive();
    if (r.kind != Received::Kind::message) return out;
    auto records = test::decode_message(*r.message.bytes);
    EXPECT_TRUE(records) << records.error().with_causes();
    if (records) out.insert(out.end(), records->begin(), records->end());
  }
}

// SetUp resets the fake platform and the clipboard's remembered state, so one test's last
// pasteboard text cannot make the next test's first look report nothing.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    clipboard::reset_for_tests();
    // The result is dropped, so the journal comparisons in each test see only lines queued during
    // that test.
    secret_link::забрать_очередь();
  }
  AppState state;
};

TEST_F(Clipboard, CutKeepsTheFirstHundredThousandCharactersAndAddsTheNote) {
  // Exactly 100000 characters pass unchanged. One more character drops the excess and appends
  // kCutNote.
  EXPECT_EQ(clipboard::cut(ж(100000)), ж(100000));
  EXPECT_EQ(clipboard::cut(ж(100001)), ж(100000) + std::string(clipboard::kCutNote));
  EXPECT_EQ(clipboard::cut(""), "");
  // 99999 'a' plus the four-byte emoji makes 100000 characters, and "b" is the 100001st. The emoji
  // is kept whole and "b" is replaced by the note.
  std::string mixed = std::string(99999, 'a') + "😀" + "b";
  EXPECT_EQ(clipboard::cut(mixed), std::string(99999, 'a') + "😀" + std::string(clipboard::kCutNote));
}

TEST_F(Clipboard, WatcherSendsOnlyChangesSeenWhileSomeoneWatches) {
  // Copied while nobody watches: used up, never sent later.
  fake::set_pasteboard_text("тайное");
  // With a count of zero the change is consumed without a record, so the look(1) after it also
  // returns nothing.
  EXPECT_FALSE(clipboard::look(0));
  EXPECT_FALSE(clipboard::look(1));

  fake::set_pasteboard_text("видно");
  // A change seen while two watch comes back as exactly one encoded clipboard record.
  auto rec = clipboard::look(2);
  ASSERT_TRUE(rec);
  auto records = test::decode_message(*rec);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].kind, RecordKind::clipboard);
  EXPECT_EQ((*records)[0].text(), "видно");
  EXPECT_FALSE(clipboard::look(2));  // no change, nothing

  // No text, or an empty one: nothing.
  fake::set_pasteboard_text(std::nullopt);
  // A missing text and an empty text both yield nothing, whatever the watcher count.
  EXPECT_FALSE(clipboard::look(1));
  fake::set_pasteboard_text("");
  EXPECT_FALSE(clipboard::look(1));

  // A long text is cut.
  fake::set_pasteboard_text(ж(150000));
  rec = clipboard::look(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*test::decode_message(*rec))[0].text(), ж(100000) + std::string(clipboard::kCutNote));
}

TEST_F(Clipboard, OperatorTextLandsAndIsNotSentBack) {
  // The text of an operator clipboard event goes straight onto the pasteboard. The clipboard
  // remembers it, so the next look does not report it as a change.
  apply_operator_input(R"({"t":"clipboard","s":"от оператора"})", state, kAccessOpen, "op1");
  EXPECT_EQ(platform::pasteboard_text(), "от оператора");
  EXPECT_FALSE(clipboard::look(1));
  // "от оператора" is 12 characters: two, a space and nine. The journal counts characters, not its
  // 23 bytes.
  EXPECT_EQ(secret_link::забрать_очередь(), std::deque<std::string>{"оператор положил в буфер обмена 12 знаков"});

  // The machine's next change goes out as usual.
  fake::set_pasteboard_text("с машины");
  auto rec = clipboard::look(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*test::decode_message(*rec))[0].text(), "с машины");

  // 150000 characters: cut on the machine, counted whole in the journal.
  clipboard::write_from_operator(ж(150000));
  // The pasteboard receives the cut text, but the journal line below reports all 150000 characters
  // of what the operator sent.
  EXPECT_EQ(platform::pasteboard_text(), ж(100000) + std::string(clipboard::kCutNote));
  EXPECT_EQ(secret_link::забрать_очередь(), std::deque<std::string>{"оператор положил в буфер обмена 150000 знаков"});
  EXPECT_FALSE(clipboard::look(1));
}

TEST_F(Clipboard, RefusedWriteRemembersNothing) {
  fake::refuse_pasteboard_writes(true);
  // A write the platform refuses must leave this value unchanged and add no journal line.
  const int64_t before = clipboard::последняя_метка();
  clipboard::write_from_operator("x");
  EXPECT_EQ(clipboard::последняя_метка(), before);
  EXPECT_TRUE(secret_link::забрать_очередь().empty());
  fake::refuse_pasteboard_writes(false);
  fake::set_pasteboard_text("дальше");
  // After the refused write, the next real change is still reported, so the failure left no stale
  // remembered text behind.
  EXPECT_TRUE(clipboard::look(1));
}

TEST_F(Clipboard, WatcherThreadPublishesOnTheBus) {
  auto sub = state.bus.subscribe();
  std::atomic<uint32_t> watching{1};
  std::stop_source stop;
  // watching is passed by reference, and its value of 1 tells the watcher that someone watches.
  // The stop token ends the thread.
  std::thread watcher(clipboard::watch, state.bus, std::cref(watching), stop.get_token());
  fake::set_pasteboard_text("по шине");
  Received r = sub.receive_for(std::chrono::seconds(5));
  // The thread is stopped and joined before any ASSERT can return early. Otherwise a
  // still-joinable std::thread would be destroyed and std::terminate called.
  stop.request_stop();
  watcher.join();
  ASSERT_EQ(r.kind, Received::Kind::message);
  EXPECT_EQ((*test::decode_message(*r.message.bytes))[0].text(), "по шине");
}

TEST_F(Clipboard, SpecialRequestsAreRefusedWithTheirNotes) {
  // The reboot mark path lies under the HomeScope's directory, so the final exists check looks
  // only at that directory.
  testing::HomeScope home;
  auto sub = state.bus.subscribe();
  auto mark = home.path() / "tandro.reboot";

  // Nothing before access is open.
  for (const char* e : {R"({"t":"sas"})", R"({"t":"reboot"})"}) apply_operator_input(e, state, 4, "op1");
  EXPECT_TRUE(received(sub).empty());

  // Called directly, each request fails on this platform and publishes one kNoteFailed note. Four
  // calls give four notes in call order.
  special::on_sas(state);
  special::on_reboot(state, "op1", mark);
  special::on_reboot(state, std::nullopt, mark);
  // Even with a failing mark location the note equals the second one, the platform refusal.
  special::on_reboot(state, "op1", fail_with(Error("нет каталога настроек")));
  auto notes = received(sub);
  ASSERT_EQ(notes.size(), 4u);
  for (auto& n : notes) {
    EXPECT_EQ(n.kind, RecordKind::note);
    EXPECT_EQ(n.code, kNoteFailed);
  }
  EXPECT_EQ(notes[0].text(), "Ctrl+Alt+Del не отправлен: Ctrl+Alt+Del доступен только на Windows");
  EXPECT_EQ(notes[1].text(),
            "перезагрузка не запущена: перезагрузка по просьбе оператора пока доступна только на Windows");
  EXPECT_EQ(notes[2].text(), "перезагрузка не запущена: не знаю, кого пускать обратно");
  EXPECT_EQ(notes[3].text(), notes[1].text());
  // The mark is taken straight back: nothing is left to let anyone in.
  EXPECT_FALSE(std::filesystem::exists(mark));
  // Each failed request also adds one journal line, and only the first and third are checked word
  // for word.
  auto journal = secret_link::забрать_очередь();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0], "оператор просил Ctrl+Alt+Del, не вышло: Ctrl+Alt+Del доступен только на Windows");
  EXPECT_EQ(journal[2], "оператор просил перезагрузку, не вышло: перезагрузка не запущена: не знаю, кого пускать обратно");

  // caps acts before access is open.
  apply_operator_input(R"({"t":"caps","video":true})", state, 4, std::nullopt);
  EXPECT_TRUE(state.viewer_decodes_video->load());
  apply_operator_input(R"({"t":"caps","video":false})", state, 2, std::nullopt);
  EXPECT_FALSE(state.viewer_decodes_video->load());
}

TEST(RebootMark, WrittenInOrderWithoutSpaces) {
  testing::TempDir dir;
  auto path = dir.path() / "tandro.reboot";
  // The mark is compact JSON with its keys in the written order. The empty "имя" field is still
  // written.
  ASSERT_TRUE(special::записать_метку(path, "оп-1", 1000));
  EXPECT_EQ(*files::read(path), R"({"оператор":"оп-1","имя":"","когда":1000})");
  // 1100 is a later time than the 1000 stored in the mark, and the mark is read back with its
  // operator intact.
  auto mark = reboot::забрать_из(path, 1100);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->оператор, "оп-1");
  // Writing into a folder that does not exist fails with the path.
  auto w = special::записать_метку(dir.path() / "нет" / "tandro.reboot", "a", 1);
  ASSERT_FALSE(w);
  // The error's outermost message starts with "записать ", with the path and cause in the chain
  // below it.
  EXPECT_TRUE(w.error().message().starts_with("записать ")) << w.error().message();
}

}  // namespace
}  // namespace tandro
