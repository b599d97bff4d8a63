// The window process ("--window") on a private Xvfb: its WebKitGTK page
// shows the state file, its tasks reach the X clipboard and the web view,
// pages of other sites cannot make it act, and it ends with its parent.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "window/state.h"
#include "window_page.h"
#include "xvfb.h"

extern char** environ;

namespace tandro {
namespace {

using namespace std::chrono_literals;
using testing::AgentSandbox;
using Clock = std::chrono::steady_clock;

class WindowProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = test::Xvfb::start({.screen = "1024x768x24", .extra = {}});
    ASSERT_TRUE(x) << x.error().with_causes();
    xvfb_ = std::move(*x);
    box_.env("DISPLAY", xvfb_.display());
    box_.env("TANDRO_TEST_PAGE_PROBE", probe().string());
    std::filesystem::create_directories(probe());
    // The portal is the relay's host over https; nothing answers there.
    std::ofstream(box_.dir() / "tandro.conf") << "wss://portal.test/agent\n";
    x_.emplace(xvfb_.display());
    ASSERT_TRUE(x_->dpy);
  }

  std::filesystem::path probe() const { return box_.dir() / "probe"; }

  void write_state(const std::function<void(ui::Состояние&)>& change) {
    ui::обновить_состояние_в(box_.window_dir(), change);
  }

  // The window process, and the page's answer once it shows the state.
  AgentSandbox::Running start_window() {
    auto w = box_.start({"--window"}, "window");
    auto shown = test::wait_page(probe(), "window.Tandro ? document.getElementById('номер').textContent : null",
                                 [](const test::PageAnswer& a) { return a.value.is_string(); }, 60s);
    EXPECT_TRUE(shown) << AgentSandbox::read(w.err);
    return w;
  }

  test::Xvfb xvfb_;
  AgentSandbox box_;
  std::optional<test::XClient> x_;
};

std::string text_of(std::string_view id) {
  return "document.getElementById('" + std::string(id) + "').textContent";
}

// The page shows what the agent writes, within about the poll's period; the
// number cell copies its digits onto the X clipboard.
TEST_F(WindowProcess, PageFollowsTheStateFileAndCopiesThroughTheClipboard) {
  write_state([](ui::Состояние& s) {
    s = {"149191759", "004211", "1.58.0", "", false, "", false, ""};
  });
  auto w = start_window();
  auto shown = test::wait_page(probe(), "[" + text_of("номер") + "," + text_of("код") + "," + text_of("версия") + "]",
                               [](const test::PageAnswer& a) { return a.value == nlohmann::json{"149 191 759", "004211", "Tandro 1.58.0"}; });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->uri, "tandro://home/");

  // A session starts: the alarm strip with its dot appears.
  const auto written = Clock::now();
  write_state([](ui::Состояние& s) {
    s.сеанс = "Идёт удалённое подключение";
    s.идёт = true;
    s.организация = "Acme";
  });
  const std::string strip =
      "(function(){var s=document.getElementById('сеанс');return [s.hidden, s.classList.contains('тревога'),"
      " document.getElementById('точка').hidden, " + text_of("сеанс-текст") + ", " + text_of("версия") + "];})()";
  auto session = test::wait_page(probe(), strip, [](const test::PageAnswer& a) {
    return a.value == nlohmann::json{false, true, false, "Идёт удалённое подключение", "Tandro 1.58.0 · Acme"};
  });
  ASSERT_TRUE(session);
  std::printf("[ figure ] state change to page: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written).count()));

  // The session ends: the strip goes.
  write_state([](ui::Состояние& s) {
    s.сеанс.clear();
    s.идёт = false;
  });
  ASSERT_TRUE(test::wait_page(probe(), "document.getElementById('сеанс').hidden",
                              [](const test::PageAnswer& a) { return a.value == true; }));

  ASSERT_TRUE(test::ask_page(probe(), "document.getElementById('ячейка-номер').click(); " +
                                          text_of("ячейка-номер") + ".includes('скопировано')"));
  std::optional<std::string> pasted;
  for (auto end = Clock::now() + 10s; Clock::now() < end && pasted != "149191759";) {
    pasted = test::paste(*x_);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pasted, "149191759");
  EXPECT_TRUE(AgentSandbox::wait_for(w.err, "[window] исполняю: копировать\n"));
}

// The page applies each state whole: the strips, the dot, the footer and the
// password line follow the fields, and the number reads in groups of three.
TEST_F(WindowProcess, PageAppliesEachStateWhole) {
  write_state([](ui::Состояние& s) { s.номер = "1"; });
  auto w = start_window();
  // The window's own push must not overwrite what the test pushes.
  ASSERT_TRUE(test::wait_page(probe(), text_of("номер"), [](const test::PageAnswer& a) { return a.value == "1"; }));
  const std::string look =
      "(function(с){Tandro.состояние(с);var $=function(i){return document.getElementById(i)};"
      "return [$('номер').textContent, $('код').textContent, $('версия').textContent,"
      " $('нет-экрана').hidden, $('нет-управления').hidden, $('после-разрешения').hidden,"
      " $('сеанс').hidden, $('сеанс').classList.contains('тревога'), $('сеанс').classList.contains('тихо'),"
      " $('точка').hidden, $('сеанс-текст').textContent, $('файл').hidden, $('файл').textContent,"
      " $('автозапуск').checked, $('пароль-состояние').textContent];})";
  const std::string quiet_line =
      "Код действует до перезапуска программы. Постоянный пароль не задан — вход только по коду выше";
  using nlohmann::json;
  const std::pair<const char*, json> cases[] = {
      // Only a number: no code, no strips, the line about the code.
      {R"({"номер":"1"})",
       json{"1", "", "Tandro ", false, false, false, true, false, true, true, "", true, "", false, quiet_line}},
      {R"({"номер":"149191759","код":"004211","версия":"1.58.0","организация":"Acme","пароль":true,)"
       R"("сеанс":"Идёт удалённое подключение","идёт":true,"файл":"Получен файл: a.txt","экран":true,)"
       R"("управление":false,"автозапуск":true})",
       json{"149 191 759", "004211", "Tandro 1.58.0 · Acme", true, false, false, false, true, false, false,
            "Идёт удалённое подключение", false, "Получен файл: a.txt", true,
            "Постоянный пароль задан — вход без вашего подтверждения"}},
      // A note without a session going on is quiet and has no dot.
      {R"({"номер":"1491917590","версия":"1.58.0","организация":"","сеанс":"x","идёт":false,"экран":true,)"
       R"("управление":true})",
       json{"149 191 759 0", "", "Tandro 1.58.0", true, true, true, false, false, true, true, "x", true, "", false,
            quiet_line}},
  };
  for (const auto& [state, want] : cases) {
    auto got = test::ask_page(probe(), look + "(" + state + ")");
    ASSERT_TRUE(got) << state;
    EXPECT_EQ(got->value, want) << state;
  }

  // The code is copied as it is shown; the cell's label comes back after a while.
  ASSERT_TRUE(test::ask_page(probe(), "Tandro.состояние({'номер':'1','код':'004211'}); "
                                      "document.getElementById('ячейка-код').click(); true"));
  std::optional<std::string> pasted;
  for (auto end = Clock::now() + 10s; Clock::now() < end && pasted != "004211";) {
    pasted = test::paste(*x_);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pasted, "004211");
  const std::string label = "document.querySelector('#ячейка-код .ячейка-подпись').textContent";
  EXPECT_TRUE(test::wait_page(probe(), label, [](const test::PageAnswer& a) { return a.value == "код доступа"; }));
}

// The connect form asks the window for the portal's viewer of that number.
TEST_F(WindowProcess, ConnectFormOpensThePortalViewer) {
  write_state([](ui::Состояние& s) { s.номер = "1"; });
  auto w = start_window();
  ASSERT_TRUE(test::ask_page(probe(),
                             "document.getElementById('чужой-номер').value = '149 191-759';"
                             "document.getElementById('подключиться').requestSubmit(); true"));
  auto there = test::wait_page(probe(), "location.href",
                               [](const test::PageAnswer& a) { return a.uri == "https://portal.test/v/149191759"; });
  EXPECT_TRUE(there) << AgentSandbox::read(w.err);
  EXPECT_TRUE(AgentSandbox::wait_for(w.err, "[window] исполняю: номер 149191759\n"));
}

// A page of another site has the same window.ipc, yet nothing it posts is
// carried out.
TEST_F(WindowProcess, PagesOfOtherSitesCannotPostTasks) {
  test::LoopbackSite other(
      "<!doctype html><title>x</title><script>"
      "window.ipc.postMessage('копировать:666');"
      "window.ipc.postMessage('подключиться:5');"
      "window.ipc.postMessage('открой:https://example.org/');"
      "document.title = typeof window.ipc.postMessage;"
      "</script>");
  write_state([](ui::Состояние& s) { s.номер = "1"; });
  auto w = start_window();
  ASSERT_TRUE(test::ask_page(probe(), "location.href = '" + other.address() + "'; true"));
  auto there = test::wait_page(probe(), "document.title",
                               [&](const test::PageAnswer& a) { return a.uri == other.address() && a.value == "function"; });
  ASSERT_TRUE(there) << AgentSandbox::read(w.err);
  // Two polls' worth of time for anything queued to happen.
  std::this_thread::sleep_for(1500ms);
  auto still = test::ask_page(probe(), "location.href");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->uri, other.address());
  EXPECT_EQ(test::paste(*x_), std::nullopt);
  EXPECT_EQ(AgentSandbox::read(w.err).find("исполняю"), std::string::npos) << AgentSandbox::read(w.err);
  // Pages other than the window's own get the way back (which, on this site, does nothing either).
  auto back = test::ask_page(probe(), "document.querySelector('button') && document.querySelector('button').textContent");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, "← этот компьютер");
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The close button hides the window and the process stays; a raise request
// brings it back. The end of the process that started it ends it within
// about a second, whoever adopts it.
TEST_F(WindowProcess, CloseHidesRaiseShowsAndTheParentsEndEndsIt) {
  write_state([](ui::Состояние& s) { s.номер = "1"; });
  const auto err = box_.dir() / "window.err", pid_file = box_.dir() / "window.pid";
  const std::string cmd = "cd '" + box_.dir().string() + "' && env -u XDG_DATA_HOME HOME='" + box_.home().string() +
                          "' DISPLAY='" + xvfb_.display() + "' TANDRO_TEST_PAGE_PROBE='" + probe().string() + "' '" +
                          box_.exe().string() + "' --window 2>'" + err.string() + "' & echo $! > '" +
                          pid_file.string() + "'; wait";
  std::vector<std::string> args{"sh", "-c", cmd};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t shell = -1;
  ASSERT_EQ(::posix_spawnp(&shell, "sh", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(test::wait_page(probe(), "window.Tandro ? " + text_of("номер") + " : null",
                              [](const test::PageAnswer& a) { return a.value == "1"; }, 60s))
      << AgentSandbox::read(err);
  const pid_t window = std::stoi(AgentSandbox::read(pid_file));
  ASSERT_TRUE(alive(window));

  Window top = test::find_toplevel(*x_, "Tandro");
  ASSERT_NE(top, None);
  ASSERT_TRUE(test::viewable(*x_, top));
  test::press_close(*x_, top);
  EXPECT_TRUE(AgentSandbox::wait_for(err, "[window] крестик — прячу окно\n"));
  for (auto end = Clock::now() + 10s; Clock::now() < end && test::viewable(*x_, top);) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(test::viewable(*x_, top));
  EXPECT_TRUE(alive(window));

  ASSERT_TRUE(files::write(box_.window_dir() / "raise", ""));
  for (auto end = Clock::now() + 10s; Clock::now() < end && !test::viewable(*x_, top);) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(test::viewable(*x_, top));
  EXPECT_FALSE(std::filesystem::exists(box_.window_dir() / "raise"));

  ::kill(shell, SIGKILL);
  int st;
  ::waitpid(shell, &st, 0);
  const auto killed = Clock::now();
  while (alive(window) && Clock::now() < killed + 10s) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(window));
  std::printf("[ figure ] parent killed to window gone: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  if (alive(window)) ::kill(window, SIGKILL);
}

}  // namespace
}  // namespace tandro
