/*
 * Checks the window's helpers through tables of inputs and expected results: deriving the portal
 * site from the relay address, building machine addresses, reading numbers from tandro links,
 * turning page messages into tasks, and deciding which pages may post and which addresses may be
 * opened. The last test checks the start-up script given to every page.
 */
#include <gtest/gtest.h>

#include "window/shell.h"
#include "window/site.h"

namespace tandro {
namespace {

using window_mac::Дело;
using В = Дело::Вид;

// ws becomes http and wss becomes https, the path is dropped, and an address without a scheme gets
// http.
TEST(WindowSite, SiteFollowsTheRelayAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://10.0.0.5:8080/agent", "http://10.0.0.5:8080"},
      {"wss://relay.example/agent", "https://relay.example"},
      {"https://relay.example", "https://relay.example"},
      {"relay.example:81/agent", "http://relay.example:81"},
      {"wss://relay.example", "https://relay.example"},
  };
  for (auto [relay, site] : cases) EXPECT_EQ(window_mac::сайт_из(relay), site) << relay;
}

// Spaces and dashes are dropped from the number, and a "#k=" part is kept. A bare "#" is dropped,
// while an empty number or letters in it give nullopt.
TEST(WindowSite, MachineAddressKeepsDigitsAndTheKey) {
  const std::string site = "https://p.example";
  EXPECT_EQ(window_mac::адрес_машины_на(site, "149 191 759#k=ab"), "https://p.example/v/149191759#k=ab");
  EXPECT_EQ(window_mac::адрес_машины_на(site, "149 191-759"), "https://p.example/v/149191759");
  EXPECT_EQ(window_mac::адрес_машины_на(site, "12#"), "https://p.example/v/12");
  EXPECT_EQ(window_mac::адрес_машины_на(site, ""), std::nullopt);
  EXPECT_EQ(window_mac::адрес_машины_на(site, "abc#123"), std::nullopt);
}

TEST(WindowSite, NumberFromLink) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"tandro://connect/123456789?x=1&k=Ab_9-c", "123456789#k=Ab_9-c"},
      {"  tandro://a/12/  ", "12"},
      {"tandro://a/12?k=%%", "12"},
      {"tandro://a/12?k=&k=z!z", "12#k=zz"},
      {"tandro://x/?k=1", std::nullopt},
      {"tandro://12/x", std::nullopt},
      {"tandro://", std::nullopt},
      {"tandro:/123456789", std::nullopt},
      {"http://a/123", std::nullopt},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(link::номер_из_ссылки(link), want) << link;
}

// A message is a kind name, optionally followed by ":" and an argument, and names match exactly,
// with no trailing space or other letter case. автозапуск is on only for exactly "1", and
// настройки needs one of its two words.
TEST(WindowSite, PageMessagesBecomeTasks) {
  const std::pair<const char*, std::optional<Дело>> cases[] = {
      {"домой", Дело{В::домой, ""}},
      {"список", Дело{В::список, ""}},
      {"подключиться:149 191-759", Дело{В::подключиться, "149 191-759"}},
      {"подключиться:", Дело{В::подключиться, ""}},
      {"копировать:149191759", Дело{В::копировать, "149191759"}},
      {"открой:https://x.example/", Дело{В::открыть, "https://x.example/"}},
      {"настройки:экран", Дело{В::настройки, "", false}},
      {"настройки:управление", Дело{В::настройки, "", true}},
      {"автозапуск:1", Дело{В::автозапуск, "", true}},
      {"автозапуск:0", Дело{В::автозапуск, "", false}},
      {"автозапуск:", Дело{В::автозапуск, "", false}},
      {"автозапуск:11", Дело{В::автозапуск, "", false}},
      {"готово", std::nullopt},
      {"домой ", std::nullopt},
      {"СПИСОК", std::nullopt},
      {"настройки:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(window_mac::разобрать_сообщение(m), want) << m;
  // описание gives a short text for a task, used for the number, the address and the autostart
  // switch.
  EXPECT_EQ(window_mac::описание({В::подключиться, "12"}), "номер 12");
  EXPECT_EQ(window_mac::описание({В::открыть, "https://a/"}), "открыть https://a/");
  EXPECT_EQ(window_mac::описание({В::автозапуск, "", true}), "автозапуск включить");
  EXPECT_EQ(window_mac::описание({В::автозапуск, "", false}), "автозапуск выключить");
}

TEST(WindowSite, OnlyTheLocalPageAndSecurePortalPagesMayPost) {
  const std::string site = "https://portal.example";
  const std::pair<const char*, bool> cases[] = {
      {"tandro://home/", true},
      {"https://portal.example/", true},
      {"https://PORTAL.example/v/1#k=a", true},
      {"https://portal.example:8443/", false},
      {"http://portal.example/", false},
      {"https://portal.example.evil/", false},
      {"https://evil.example/portal.example", false},
      {"https://portal.example@evil.example/", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto [page, ok] : cases) EXPECT_EQ(window_mac::отправитель_годится(page, site), ok) << page;
  // A portal reached over plain http never counts: its pages could be anyone's.
  EXPECT_FALSE(window_mac::отправитель_годится("http://10.0.0.5:8080/", "http://10.0.0.5:8080"));
}

// Only http or https addresses with a non-empty host and without spaces or line breaks pass; file
// paths, other schemes and strings that start with "-" are refused.
TEST(WindowSite, OnlyWebAddressesAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a?b=c", true},
      {"HTTP://example.org", true},
      {"file:///etc/passwd", false},
      {"/home/user/evil.desktop", false},
      {"evil.desktop", false},
      {"--help", false},
      {"-https://example.org", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.org", false},
      {"https://example.org\n-x", false},
      {"smb://host/share", false},
      {"javascript:alert(1)", false},
  };
  for (auto [address, ok] : cases) EXPECT_EQ(window_mac::можно_открыть(address), ok) << address;
}

// The values every page may read, in their order, the name as a string
// literal whatever it holds.
TEST(WindowScript, OffersTheValuesAsLiterals) {
  // The computer name holds a quote, a backslash, a line feed and a closing script tag, and must
  // come out as an escaped string literal. The values must follow the window.ipc setup.
  const std::string s = window_mac::начальный_скрипт("Кабинет \"2\"\\\n</script>", "149191759");
  const std::string values =
      "window.__tandro_приложение = true;\n"
      "window.__tandro_своя_полоса = true;\n"
      "window.__tandro_компьютер = \"Кабинет \\\"2\\\"\\\\\\n</script>\";\n"
      "window.__tandro_номер = \"149191759\";\n";
  EXPECT_NE(s.find(values), std::string::npos) << s;
  EXPECT_LT(s.find("window.ipc"), s.find(values));
  EXPECT_NE(s.find("← этот компьютер"), std::string::npos);
}

}  // namespace
}  // namespace tandro
