// Runs the real tandro-agent for integration tests: the executable is copied
// into a temporary folder (so "beside the executable" is that folder), HOME
// points into the same folder and it is the working directory, so the agent
// writes nothing anywhere else.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

extern char** environ;

namespace tandro::testing {

class AgentSandbox {
 public:
  AgentSandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tandro-it-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    exe_ = dir_ / "tandro-agent";
    std::filesystem::copy_file(TANDRO_AGENT_PATH, exe_);
    env_["HOME"] = home_.string();
    env_["XDG_DATA_HOME"] = std::nullopt;  // the user's data directory is then HOME/.local/share
  }
  ~AgentSandbox() {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& exe() const { return exe_; }
  std::filesystem::path window_dir() const { return home_ / ".local/share/tandro"; }

  // Environment changes for the agent: a value sets, nothing unsets.
  void env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

  // Keeps the agent's own window from opening: GTK finds no display of the
  // one kind it may use. For runs that own the whole screen they draw (and
  // type into), where the window would cover the scene and take the keys.
  void no_window() {
    env("GDK_BACKEND", "wayland");
    env("WAYLAND_DISPLAY", "tandro-no-window");
  }

  // Runs the agent to its end through `env`, with a clean environment of our own.
  process::Output run(const std::vector<std::string>& args, const std::string& input = {}) const {
    auto out = process::run("env", env_args(args), input);
    return out ? *out : process::Output{};
  }

  // A running agent; its output goes to files in the sandbox.
  struct Running {
    pid_t pid;
    std::filesystem::path out, err;
  };
  Running start(const std::vector<std::string>& args, const std::string& name = "agent") {
    Running r{-1, dir_ / (name + ".out"), dir_ / (name + ".err")};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto a = env_args(args);
    std::vector<char*> argv;
    std::string env = "env";
    argv.push_back(env.data());
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::posix_spawnp(&r.pid, "env", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    started_.push_back(r.pid);
    return r;
  }

  // Waits until the file contains text, or the time is up.
  static bool wait_for(const std::filesystem::path& file, const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Exit status of a started agent, or nothing when it still runs after limit.
  static std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  static std::string read(const std::filesystem::path& p) {
    auto r = process::run("cat", {p.string()});
    return r ? r->out : std::string();
  }

 private:
  std::vector<std::string> env_args(const std::vector<std::string>& args) const {
    std::vector<std::string> a{"-C", dir_.string()};
    for (const auto& [k, v] : env_) {
      if (!v) a.push_back("-u"), a.push_back(k);
    }
    for (const auto& [k, v] : env_) {
      if (v) a.push_back(k + "=" + *v);
    }
    a.push_back(exe_.string());
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  std::filesystem::path dir_, home_, exe_;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<pid_t> started_;
};

}  // namespace tandro::testing
