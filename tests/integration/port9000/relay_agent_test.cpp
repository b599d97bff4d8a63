// The real agent on a private Xvfb, dialling a relay scripted by the test,
// with a stand-in zenity on PATH that records its arguments and answers as
// the test says. Its standard output is a terminal (a pseudo-terminal the
// test reads), which is the only place the one-time code appears.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../../unit/scripted_relay.h"
#include "../agent_process.h"
#include "../x_client.h"
#include "../xvfb.h"

// Declared by hand so posix_spawnp can pass the test's own environment on to the spawned env
// command, which adds the agent's variables on top of it.
extern char** environ;

namespace tandro {
namespace {

using namespace std::chrono_literals;
using Frame = testing::ScriptedRelay::Frame;
using testing::AgentSandbox;
using test::XClient;

// The agent with its standard output on a pseudo-terminal, drained by a thread.
class TerminalAgent {
 public:
  // Opens a pseudo-terminal, spawns the agent with its stdout on the slave side and its stderr in
  // a file in the sandbox, then starts a thread that copies everything read from the master into
  // out_.
  TerminalAgent(const AgentSandbox& box, const std::vector<std::string>& env, const std::vector<std::string>& args) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    const std::string slave = ::ptsname(master_);
    err_ = box.dir() / "agent.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Opening the slave as descriptor 1 is what makes the agent's standard output a terminal;
    // O_NOCTTY keeps it from becoming the child's controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 1, slave.c_str(), O_WRONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // env -C runs the agent from the sandbox directory, and the NAME=value entries in env are
    // placed before the executable so env sets them for it alone.
    std::vector<std::string> a{"env", "-C", box.dir().string()};
    a.insert(a.end(), env.begin(), env.end());
    a.push_back(box.exe().string());
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::posix_spawnp(&pid_, "env", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Without this thread nothing drains the master, and once the terminal's buffer fills the
    // agent would block on its writes; the thread stops on end-of-file or a read error.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        out_.append(buf, size_t(n));
      }
    });
  }
  // Kill and reap before closing the master and joining, so the agent's side of the terminal is
  // gone and the reader's read returns instead of leaving join waiting.
  ~TerminalAgent() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(master_);
    reader_.join();
  }
  // Returns a copy taken under the lock, so callers can search it while the reader keeps
  // appending.
  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const { return AgentSandbox::read(err_); }
  // Polls the output every 20 ms until text appears or limit runs out; the default 20 s allows
  // about a thousand checks.
  bool wait_out(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // WNOHANG returns 0 only while the child exists and has not exited; after exit it reaps the
  // child and returns its pid, so the result is false from then on.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::filesystem::path err_;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};

// Root-window coordinates of the pointer; rx and ry start at 0, so a failed query reads as (0, 0).
std::pair<int, int> pointer(XClient& c) {
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(c.dpy, c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

// Matches binary frames whose first byte is the session's place and second byte is the frame kind;
// the size check keeps short frames from being indexed.
bool for_place(const Frame& f, uint8_t place, uint8_t kind) {
  return f.binary && f.data.size() >= 2 && uint8_t(f.data[0]) == place && uint8_t(f.data[1]) == kind;
}

class RelayRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x) << x.error().with_causes();
    server.emplace(std::move(*x));
    client.emplace(server->display());
    ASSERT_NE(client->dpy, nullptr);
    bin = box.dir() / "bin";
    std::filesystem::create_directories(bin);
    answer(0);
    std::ofstream(bin / "zenity") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                                  << (box.dir() / "zenity.args").string() << "'\necho --- >> '"
                                  << (box.dir() / "zenity.args").string() << "'\nexit $(cat '"
                                  << (box.dir() / "zenity.answer").string() << "')\n";
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    agent.emplace(box,
                  std::vector<std::string>{"HOME=" + box.home().string(), "DISPLAY=" + server->display(),
                                           "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                  std::vector<std::string>{"--connect", relay.url(), "--id", "149191759"});
    ASSERT_TRUE(agent->wait_out("│ код доступа:      ")) << agent->out() << agent->err();
    const std::string out = agent->out();
    // The marker's size is taken in bytes, as find counts, and the code is the six bytes that
    // follow it.
    const size_t at = out.find("│ код доступа:      ") + std::string("│ код доступа:      ").size();
    code = out.substr(at, 6);
  }
  void answer(int status) { std::ofstream(box.dir() / "zenity.answer") << status << "\n"; }
  std::string zenity_calls() { return AgentSandbox::read(box.dir() / "zenity.args"); }

  // Status frames are kind 8 and exactly three bytes: place, kind, state. Any other length counts
  // as no status.
  std::optional<uint8_t> status(uint8_t place, std::chrono::milliseconds limit = 10s) {
    auto f = relay.next_where([&](const Frame& f) { return for_place(f, place, 8); }, limit);
    if (!f || f->data.size() != 3) return std::nullopt;
    return uint8_t(f->data[2]);
  }
  bool picture(uint8_t place, std::chrono::milliseconds limit = 15s) {
    return relay.next_where([&](const Frame& f) { return for_place(f, place, 0); }, limit).has_value();
  }

  // Members are destroyed in reverse order, so the agent is killed before the Xvfb server and the
  // relay it talks to are torn down.
  AgentSandbox box;
  testing::ScriptedRelay relay;
  std::optional<test::Xvfb> server;
  std::optional<XClient> client;
  std::filesystem::path bin;
  std::optional<TerminalAgent> agent;
  std::string code;
};

TEST_F(RelayRoad, CodeConsentPictureInputReturnAndReconnect) {
  auto hello = relay.next();
  ASSERT_TRUE(hello) << agent->err();
  EXPECT_EQ(hello->data, R"({"id":"149191759","version":"1.58.0","адресные_кадры":true,"сеанс_на_каждого":true})");
  // The search starts 40 bytes past the start of the marker, which is beyond the code itself, so
  // only a second copy elsewhere in the output would be found.
  EXPECT_EQ(agent->out().find(code, agent->out().find("│ код доступа:") + 40), std::string::npos)
      << "the code appears once, in the box";

  // A new operator needs the code; a wrong one does not fit.
  relay.send_text(R"({"t":"operator","slot":1,"op":"tab-a","кто":"Анна"})");
  EXPECT_EQ(status(1), 4);
  relay.send_text(R"({"t":"code","slot":1,"code":"000000"})");
  EXPECT_EQ(status(1), 5);

  // The right code asks the person, who refuses.
  answer(1);
  relay.send_text(R"({"t":"code","slot":1,"code":")" + code + R"("})");
  // The sender polls the state, so a quick answer may hide the asking state.
  std::optional<uint8_t> seen;
  // Skips state-1 frames, since it is not known how many of them come before the final state.
  while ((seen = status(1)) && *seen == 1) {
  }
  EXPECT_EQ(seen, 3);
  const std::string calls = zenity_calls();
  EXPECT_NE(calls.find("--no-markup\n--title=Tandro — запрос подключения\n--text=К вашему компьютеру подключается "
                       "Анна.\n\nОн увидит ваш экран и сможет управлять мышью и клавиатурой.\n\nРазрешить подключение?\n"
                       "--ok-label=Разрешить\n--cancel-label=Отклонить\n"),
            std::string::npos)
      << calls;

  // A second operator at once is allowed and sees the picture.
  answer(0);
  relay.send_text(R"({"t":"operator","slot":2,"op":"tab-b","кто":"Борис"})");
  EXPECT_EQ(status(2), 4);
  relay.send_text(R"({"t":"code","slot":2,"code":")" + code + R"("})");
  EXPECT_TRUE(picture(2)) << agent->err();
  relay.send_text(R"({"t":"move","slot":2,"x":0.25,"y":0.5})");
  // Polls for up to 200 × 10 ms. With the 1920 × 1080 screen these coordinates imply, 0.25 × 1920
  // = 480 and 0.5 × 1080 = 540.
  for (int i = 0; i < 200 && pointer(*client) != std::pair(480, 540); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pointer(*client), std::pair(480, 540));
  // The refused one cannot move it.
  relay.send_text(R"({"t":"move","slot":1,"x":0.9,"y":0.9})");
  // A fixed pause, because a move that has no effect can't be waited for.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pointer(*client), std::pair(480, 540));

  // The refused operator leaves; the open one keeps receiving.
  relay.send_text(R"({"t":"operator_gone","slot":1})");
  // Drops frames already queued, so the check below can only be met by frames sent after the
  // square is drawn.
  relay.clear();
  client->fill(client->root(), 0, 0, 300, 300, 0x3366cc);
  // XSync pushes the fill to the server, so the agent has a change on screen to send.
  XSync(client->dpy, False);
  EXPECT_TRUE(relay.next_where([](const Frame& f) { return f.binary && uint8_t(f.data[0]) == 2; }))
      << "the open session stopped";

  // A reload of the tab within a minute comes back without a code.
  relay.send_text(R"({"t":"operator_gone","slot":2})");
  // A new slot with the same op as the session just closed; the picture must arrive without any
  // code being sent.
  relay.send_text(R"({"t":"operator","slot":7,"op":"tab-b","кто":"Борис"})");
  EXPECT_TRUE(picture(7)) << agent->err();
  EXPECT_TRUE(agent->wait_out("[link] тот же оператор вернулся, код не спрашиваю"));

  // The relay drops the agent: it dials again after a second.
  relay.drop();
  // A text frame opening with the id key is the hello of the next connection.
  auto again = relay.next_where([](const Frame& f) { return !f.binary && f.data.starts_with(R"({"id":)"); }, 10s);
  ASSERT_TRUE(again) << agent->err();
  EXPECT_EQ(relay.connections(), 2);
  EXPECT_NE(agent->out().find("[link] посредник закрыл связь, переподключаюсь"), std::string::npos);
  EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace tandro

namespace tandro {
namespace {

// An enrolled machine announces the binding's number; its secret never goes
// over a link without TLS.
TEST(RelayHello, TheBindingsNumberIsAnnouncedAndItsSecretStaysOffAPlainLink) {
  AgentSandbox box;
  testing::ScriptedRelay relay;
  // The binding file is placed in the machine-wide data directory inside the sandbox, and its
  // number replaces any --id the agent would need.
  const auto data = box.dir() / "tandro-machine-wide";
  std::filesystem::create_directories(data);
  std::ofstream(data / "tandro.bind") << R"({"number":"555000111","secret":"s-1","organization":"Ромашка"})";
  // With no display set, this test checks only the hello and the agent's stderr.
  box.env("DISPLAY", std::nullopt);
  auto agent = box.start({"--connect", relay.url()});
  auto hello = relay.next();
  ASSERT_TRUE(hello) << AgentSandbox::read(agent.err);
  EXPECT_EQ(hello->data, R"({"id":"555000111","version":"1.58.0","адресные_кадры":true,"сеанс_на_каждого":true})");
  // Nothing in this test asks about the binding, so stderr should contain no [bind] lines at all.
  EXPECT_EQ(AgentSandbox::read(agent.err).find("[bind]"), std::string::npos) << "no request, no complaint";
}

}  // namespace
}  // namespace tandro
