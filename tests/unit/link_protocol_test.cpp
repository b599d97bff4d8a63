/*
 * Checks the link's pure builders and parsers: the hello and health messages, journal lines, the
 * envelope read from each relay text, the place byte put in front of binary messages, the
 * direct-channel answers, relay address parsing and the reconnect pause. Two tests touch files
 * under a temporary location: the journal queue kept by secret_link and the reboot mark taken by
 * reboot::забрать_из. The last test checks the console box printed at start.
 */
#include <gtest/gtest.h>

#include "link/connection.h"
#include "link/protocol.h"
#include "link/reboot.h"
#include "places/journal.h"
#include "temp_dir.h"
#include "window/ui.h"

namespace tandro::link {
namespace {

TEST(LinkProtocol, HelloHasFourMembersAndTheSecretOnlyWhenGiven) {
  // The секрет member is added only when a secret is given, and its quote is escaped.
  EXPECT_EQ(hello("149191759", std::nullopt),
            R"({"id":"149191759","version":"1.58.0","адресные_кадры":true,"сеанс_на_каждого":true})");
  EXPECT_EQ(hello("1", std::string("s\"")),
            R"({"id":"1","version":"1.58.0","адресные_кадры":true,"сеанс_на_каждого":true,"секрет":"s\""})");
}

TEST(LinkProtocol, HealthReportKeysAscendingAndQuietSeconds) {
  HealthData d;
  d.source = "x11";
  d.area = "1x1 на 0,0";
  d.virtual_area = "1x1 от 0,0";
  d.falls = 2;
  d.budget_kb = 400;
  d.screen_width = 1920;
  d.screen_height = 1080;
  const auto now = std::chrono::steady_clock::now();
  // With no last_frame, quiet_sec is null, and members come out in ascending key order, Cyrillic
  // keys after the Latin ones.
  EXPECT_EQ(health_report(d, false, "", true, now),
            R"({"area":"1x1 на 0,0","budget_kb":400,"falls":2,"fps":0,"last_error":"","path_direct_kb":0,)"
            R"("path_relay_kb":0,"quiet_sec":null,"screen":"1920x1080","source":"x11","t":"health",)"
            R"("virtual":"1x1 от 0,0","обновление":"сама","служба":false})");
  // 2500 ms of quiet is reported as 2 whole seconds.
  d.last_frame = now - std::chrono::milliseconds(2500);
  // The second argument becomes служба. An empty third argument gives сама or вручную depending on
  // the fourth; otherwise the string itself is used.
  const std::string r = health_report(d, true, "ждёт 1.59.0", false, now);
  EXPECT_NE(r.find(R"("quiet_sec":2,)"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("обновление":"ждёт 1.59.0","служба":true})"), std::string::npos) << r;
  EXPECT_NE(health_report(d, true, "", false, now).find(R"("обновление":"вручную")"), std::string::npos);
}

TEST(LinkProtocol, JournalLine) {
  EXPECT_EQ(journal_line("оператор \"x\" вошёл"), R"({"t":"журнал","строка":"оператор \"x\" вошёл"})");
}

TEST(LinkProtocol, EnvelopePlacesAndTypes) {
  struct Case {
    const char* text;
    uint8_t place;
    bool object;
    std::optional<std::string> type;
  };
  // The slot keeps only its low byte: 257 gives 1 and 2^64 − 1 gives 255, while negative,
  // fractional or string slots give 0. A non-string t leaves type empty, and non-objects and
  // broken text give no object.
  const Case cases[] = {
      {R"({"slot":3,"t":"move"})", 3, true, "move"},
      {R"({"slot":257,"t":"code"})", 1, true, "code"},
      {R"({"slot":-1,"t":"code"})", 0, true, "code"},
      {R"({"slot":1.5,"t":"code"})", 0, true, "code"},
      {R"({"slot":"3","t":"code"})", 0, true, "code"},
      {R"({"slot":18446744073709551615,"t":7})", 255, true, std::nullopt},
      {R"({"t":"ice"})", 0, true, "ice"},
      {R"({"slot":4})", 4, true, std::nullopt},
      {R"([1,2,3])", 0, false, std::nullopt},
      {R"("text")", 0, false, std::nullopt},
      {R"({"slot":4,"t":"x")", 0, false, std::nullopt},
      {"", 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Envelope e = envelope(c.text);
    EXPECT_EQ(e.place, c.place) << c.text;
    EXPECT_EQ(e.object.has_value(), c.object) << c.text;
    EXPECT_EQ(e.type, c.type) << c.text;
  }
}

TEST(LinkProtocol, AddressedPutsThePlaceFirst) {
  const std::vector<uint8_t> msg = {8, 4};
  // The place byte goes in front, even of an empty message.
  EXPECT_EQ(addressed(7, msg), (std::vector<uint8_t>{7, 8, 4}));
  EXPECT_EQ(addressed(0, {}), (std::vector<uint8_t>{0}));
}

TEST(LinkProtocol, DirectChannelAnswersNameTheirPlace) {
  EXPECT_EQ(rtc_answer(4, "v=0\r\n\"x\""), R"({"t":"rtc-answer","sdp":"v=0\r\n\"x\"","slot":4})");
  // The candidate's members keep their own order, not the sorted one.
  EXPECT_EQ(rtc_ice(255, json::OrderedJson::parse(R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})")),
            R"({"t":"rtc-ice","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null},"slot":255})");
}

TEST(LinkAddress, UrlsAsTheyAre) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  };
  // ws defaults to port 80 and wss to 443. An empty path becomes /, and a bare query gets / in
  // front. host_header carries the port only when the URL names one, and an IPv6 host loses its
  // brackets in host but keeps them in host_header. Other schemes, an empty host, a non-numeric
  // port and an unclosed bracket are rejected.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/agent", true, false, "127.0.0.1", "8080", "/agent", "127.0.0.1:8080"},
      {"wss://relay.example/agent?x=1", true, true, "relay.example", "443", "/agent?x=1", "relay.example"},
      {"ws://h", true, false, "h", "80", "/", "h"},
      {"ws://h?q", true, false, "h", "80", "/?q", "h"},
      {"ws://[::1]:9/a", true, false, "::1", "9", "/a", "[::1]:9"},
      {"http://h/agent", false, false, "", "", "", ""},
      {"ws:///agent", false, false, "", "", "", ""},
      {"ws://h:port/", false, false, "", "", "", ""},
      {"ws://[::1/", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto a = parse_address(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
    EXPECT_EQ(a->host_header, c.host_header) << c.url;
  }
}

TEST(LinkAddress, BackOffDoublesUpToThirtySeconds) {
  std::vector<long> pauses;
  std::chrono::seconds p(1);
  // Starting from 1 s, each pause doubles to 2, 4, 8 and 16; the next doubling, 32, is capped to
  // 30.
  for (int i = 0; i < 7; ++i) pauses.push_back((p = next_pause(p)).count());
  EXPECT_EQ(pauses, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(LinkJournal, UnsentEntriesGoBackInFrontOfNewerOnes) {
  testing::HomeScope home;
  (void)secret_link::забрать_очередь();
  secret_link::в_журнал("a");
  secret_link::в_журнал("b");
  auto batch = secret_link::забрать_очередь();
  batch.pop_front();  // "a" went out
  secret_link::в_журнал("c");
  // b was taken but not sent; putting it back places it before c, which was queued in the
  // meantime.
  secret_link::вернуть_в_очередь(std::move(batch));
  EXPECT_EQ(secret_link::забрать_очередь(), (std::deque<std::string>{"b", "c"}));

  // The capacity holds: the oldest give way.
  std::deque<std::string> many;
  for (size_t i = 0; i < secret_link::kQueueCapacity; ++i) many.push_back(std::to_string(i));
  secret_link::в_журнал("newest");
  // kQueueCapacity returned entries plus newest exceed the capacity by one, so 0, the oldest, is
  // dropped.
  secret_link::вернуть_в_очередь(many);
  auto all = secret_link::забрать_очередь();
  ASSERT_EQ(all.size(), secret_link::kQueueCapacity);
  EXPECT_EQ(all.front(), "1");
  EXPECT_EQ(all.back(), "newest");
}

TEST(RebootMark, TakenOnceAndRefusedWhenOld) {
  testing::TempDir dir;
  const auto file = dir.path() / "tandro.reboot";
  auto write = [&](const std::string& text) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write(R"({"оператор":"op-1","имя":"Иван","когда":1000})");
  // A well-formed mark 100 s old is taken and its file removed, so a second call finds nothing.
  auto m = reboot::забрать_из(file, 1100);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->оператор, "op-1");
  EXPECT_EQ(m->имя, "Иван");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(reboot::забрать_из(file, 1100));

  // A mark with no имя that is also too old is refused, and its file is still deleted.
  write(R"({"оператор":"op-1","когда":1000})");
  EXPECT_FALSE(reboot::забрать_из(file, 1700));  // 700 s old
  EXPECT_FALSE(std::filesystem::exists(file));

  // Broken JSON, a missing or non-string оператор and a negative time are all refused, and the
  // file is removed each time.
  for (const char* broken : {"{", R"({"когда":1})", R"({"оператор":"x","когда":-5})", R"({"оператор":1,"когда":1})"}) {
    write(broken);
    EXPECT_FALSE(reboot::забрать_из(file, 10)) << broken;
    EXPECT_FALSE(std::filesystem::exists(file)) << broken;
  }
}

TEST(ConsoleBox, CodeLineOnlyOnATerminal) {
  EXPECT_EQ(ui::console_box("149191759", "123456", true),
            "┌─ Tandro ─────────────────────────────\n"
            "│ номер компьютера: 149191759\n"
            "│ код доступа:      123456\n"
            "└──────────────────────────────────────\n");
  // Without a terminal the code line is left out, while the computer number stays.
  const std::string piped = ui::console_box("149191759", "123456", false);
  EXPECT_EQ(piped.find("123456"), std::string::npos);
  EXPECT_NE(piped.find("│ номер компьютера: 149191759\n"), std::string::npos);
}

}  // namespace
}  // namespace tandro::link
