// A private X server for tests and benchmarks: Xvfb on a display number it
// picks itself (-displayfd), listening on no TCP port, ended when the Xvfb
// value is destroyed or, should the test process die first, by the kernel
// (parent-death signal).
//
//   auto x = test::Xvfb::start();                 // 1920x1080x24
//   auto y = test::Xvfb::start({.extra = {"-extension", "MIT-SHM"}});
//   ASSERT_TRUE(x) << x.error().with_causes();
//   test::DisplayEnv env(x->display());           // $DISPLAY=":N" for this scope
//   ... XOpenDisplay(x->display().c_str()) ...
//
// Children that should draw on it get DISPLAY=x->display() in their environment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tandro::test {

struct XvfbOptions {
  std::string screen = "1920x1080x24";  // -screen 0 WxHxD
  std::vector<std::string> extra;       // more arguments, e.g. "-extension", "MIT-SHM"
};

struct Xvfb {
  pid_t pid = -1;
  int number = -1;

  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  Xvfb(Xvfb&& o) noexcept : pid(std::exchange(o.pid, -1)), number(o.number) {}
  Xvfb& operator=(Xvfb&& o) noexcept {
    if (this != &o) {
      stop();
      pid = std::exchange(o.pid, -1);
      number = o.number;
    }
    return *this;
  }
  ~Xvfb() { stop(); }

  // ":N"
  std::string display() const { return ":" + std::to_string(number); }

  // Ends the server (SIGTERM, SIGKILL after 5 s) and waits for it.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Starts the server and returns once it accepts connections.
  static Result<Xvfb> start(const XvfbOptions& options = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
    // The child gets the pipe's write end as this descriptor number.
    const int child_fd = fds[1] == 9 || fds[0] == 9 ? 10 : 9;
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0",
                                     options.screen, "-nolisten", "tcp"};
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail_errno("fork", e);
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], child_fd);  // dup2 clears close-on-exec on the copy
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);

    Xvfb x;
    x.pid = pid;
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (got.find('\n') == std::string::npos) return fail("Xvfb не запустился");
    x.number = std::atoi(got.c_str());
    return x;
  }
};

// Points $DISPLAY at a server for the life of the value, then puts back what
// was there.
struct DisplayEnv {
  std::optional<std::string> old;
  explicit DisplayEnv(const std::string& display) {
    if (const char* v = std::getenv("DISPLAY")) old = v;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  DisplayEnv(const DisplayEnv&) = delete;
  DisplayEnv& operator=(const DisplayEnv&) = delete;
  ~DisplayEnv() {
    if (old) ::setenv("DISPLAY", old->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
};

}  // namespace tandro::test
