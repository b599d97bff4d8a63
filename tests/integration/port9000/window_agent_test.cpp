// The real agent with its window on a private Xvfb: the agent starts the
// window, a second start by the person brings it forward and ends with 0, and
// killing the agent ends the window.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../agent_process.h"
#include "../window_page.h"
#include "../xvfb.h"

namespace tandro {
namespace {

using testing::AgentSandbox;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the whole file into a string; a path that cannot be opened gives an empty string, which
// the callers below treat as no match or not alive.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child of `parent` whose command line holds `arg`, or -1.
pid_t child_with(pid_t parent, const std::string& arg) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit entries under /proc are processes; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    // The command name in stat sits in parentheses and may itself hold spaces or ')', so the
    // fields are parsed from after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // After ") " come the state letter and then the parent pid; zombies are skipped so a child
    // that has already exited is not returned.
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') continue;
    std::string cmdline = read_file(e.path() / "cmdline");
    // cmdline separates arguments with NUL bytes; turning them into spaces lets a plain substring
    // search find "--window".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(arg) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  // A pid counts as alive when its stat is readable and its state letter is not 'Z'; a reaped pid
  // gives an empty stat and so false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(AgentWindow, SecondStartRaisesItAndTheAgentsEndEndsIt) {
  auto x = test::Xvfb::start({.screen = "1024x768x24", .extra = {}});
  ASSERT_TRUE(x) << x.error().with_causes();
  test::XClient xc(x->display());
  AgentSandbox box;
  const auto probe = box.dir() / "probe";
  std::filesystem::create_directories(probe);
  box.env("DISPLAY", x->display());
  box.env("TANDRO_TEST_PAGE_PROBE", probe.string());
  auto agent = box.start({"--listen", "--id", "149191759"});
  ASSERT_TRUE(AgentSandbox::wait_for(agent.out, "[tandro] слушаю http://127.0.0.1:9000\n")) << AgentSandbox::read(agent.err);

  // The window shows this run's number and code; the code is in no argument.
  auto shown = test::wait_page(probe, "window.Tandro ? document.getElementById('номер').textContent : null",
                               [](const test::PageAnswer& a) { return a.value == "149 191 759"; }, 60s);
  ASSERT_TRUE(shown) << AgentSandbox::read(agent.err);
  auto code = test::ask_page(probe, "document.getElementById('код').textContent");
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->value.is_string() && code->value.get<std::string>().size() == 6) << code->value;
  // The window is looked for only among the agent's direct children.
  const pid_t window = child_with(agent.pid, "--window");
  ASSERT_GT(window, 0);
  std::string cmdline = read_file("/proc/" + std::to_string(window) + "/cmdline");
  // Here cmdline still has its NUL separators, but a search for the six-character code is
  // unaffected by them.
  EXPECT_EQ(cmdline.find(code->value.get<std::string>()), std::string::npos);

  // Hidden by its close button, brought back by a second start, which ends.
  Window top = test::find_toplevel(xc, "Tandro");
  ASSERT_NE(top, None);
  test::press_close(xc, top);
  // Polls every 20 ms for up to 10 s until the X server reports the toplevel as no longer
  // viewable.
  for (auto end = Clock::now() + 10s; Clock::now() < end && test::viewable(xc, top);) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(test::viewable(xc, top));
  const auto t0 = Clock::now();
  // The timing around this call is only printed as a figure and is never checked.
  auto second = box.run({"--listen"});
  std::printf("[ figure ] second start until it ended: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  // By the time the second start has ended, the hidden toplevel must be mapped again and the first
  // agent must still be running.
  EXPECT_TRUE(test::viewable(xc, top));
  EXPECT_TRUE(alive(agent.pid));

  ::kill(agent.pid, SIGKILL);
  int st;
  ::waitpid(agent.pid, &st, 0);
  // The clock starts only after waitpid has reaped the agent, so the figure measures from the
  // agent's end to the window's end.
  const auto killed = Clock::now();
  while (alive(window) && Clock::now() < killed + 10s) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(window));
  std::printf("[ figure ] agent killed to window gone: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  // A window still running after the 10 s wait is killed so it does not outlive the test.
  if (alive(window)) ::kill(window, SIGKILL);
}

}  // namespace
}  // namespace tandro
