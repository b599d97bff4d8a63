// The run mode binds the fixed port 127.0.0.1:9000, so these tests run one at
// a time (a CTest resource lock) and each ends every agent it starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "../agent_process.h"

namespace tandro {
namespace {

using testing::AgentSandbox;
using namespace std::chrono_literals;

constexpr auto kListening = "[tandro] слушаю http://127.0.0.1:9000\n";

// A plain HTTP/1.1 request over loopback; returns the raw answer.
std::string http_get(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

TEST(RunMode, StartsServesAndKeepsTheOtherStartsOut) {
  AgentSandbox box;
  auto agent = box.start({"--listen", "--id", "0042", "--no-consent"});
  ASSERT_TRUE(AgentSandbox::wait_for(agent.out, kListening)) << AgentSandbox::read(agent.err);
  const std::string out = AgentSandbox::read(agent.out);
  EXPECT_NE(out.find("[tandro] номер этого компьютера: 0042\n"), std::string::npos) << out;
  EXPECT_NE(AgentSandbox::read(agent.err).find(
                "[consent] ВНИМАНИЕ: подтверждение отключено, экран показывается без запроса\n"),
            std::string::npos);
  EXPECT_EQ(AgentSandbox::read(box.dir() / "tandro-health.txt"), "1.58.0\n");

  // The server answers (routes come with the viewer): an unknown path is 404.
  EXPECT_TRUE(http_get("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));

  // A second start by the login service ends at once, quietly.
  auto t0 = std::chrono::steady_clock::now();
  auto second = box.run({"--autostart", "--listen"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // A second start by the person while a window answers the raise request.
  std::atomic<bool> stop{false};
  std::thread window([&] {
    const auto raise = box.window_dir() / "raise";
    while (!stop) {
      std::error_code ec;
      std::filesystem::remove(raise, ec);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto raised = box.run({"--listen"});
  stop = true;
  window.join();
  EXPECT_EQ(raised.status, 0);
  EXPECT_EQ(raised.out, "");
  EXPECT_EQ(raised.err, "");

  // The agent itself is still serving.
  EXPECT_FALSE(AgentSandbox::wait_exit(agent.pid, 100ms).has_value());
}

TEST(RunMode, PersonStartWithNoWindowRetriesThenSaysAlreadyRunning) {
  AgentSandbox box;
  auto agent = box.start({"--listen"});
  ASSERT_TRUE(AgentSandbox::wait_for(agent.out, kListening));
  // Nobody consumes "raise": one try, then twenty more, each up to 1.5 s.
  auto second = box.run({"--listen"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "[ui] Tandro уже работает на этом компьютере.\n\nОкно не открылось — возможно, программа сейчас "
            "обновляется. Попробуйте ещё раз через минуту или найдите значок Tandro рядом с часами.\n");
  EXPECT_FALSE(std::filesystem::exists(box.window_dir() / "raise"));
}

TEST(RunMode, TakenPortEndsWithAnErrorAfterStartUp) {
  AgentSandbox first, second;
  auto a = first.start({"--listen"});
  ASSERT_TRUE(AgentSandbox::wait_for(a.out, kListening));
  // Another user's agent (its own HOME): it gets its own place, then cannot bind.
  auto b = second.run({"--listen", "--id", "7"});
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.out.find("[tandro] номер этого компьютера: 7\n"), std::string::npos);
  // The capture thread, already started, may have said something first; the
  // window process shares the agent's streams and, without a display, says so
  // at any moment.
  std::string err = b.err;
  const std::string no_window = "Error: окно не открыть: нет графического дисплея\n";
  if (size_t at = err.find(no_window); at != std::string::npos) err.erase(at, no_window.size());
  const size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
  const std::string last_line = last == std::string::npos ? err : err.substr(last + 1);
  EXPECT_TRUE(last_line.starts_with("Error: ")) << b.err;
  EXPECT_NE(last_line.find("127.0.0.1:9000"), std::string::npos) << b.err;
}

}  // namespace
}  // namespace tandro
