/*
 * Spawns child programs found through PATH with posix_spawnp, sharing argv_of for the argument
 * vector. run wires three close-on-exec pipes to the child's standard streams. It polls them in
 * one loop that writes the input and reads both outputs until all its pipe ends are closed, then
 * waits for the child to collect its exit status. start_detached gives the child /dev/null or
 * append-mode files as streams, a new session and an empty signal mask, and leaves a detached
 * thread to reap it. SIGPIPE is ignored once per process, the first time run is called.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tandro::process {
namespace {

// Owns the two descriptors of one pipe, with -1 for a closed end; closing is idempotent, and the
// destructor closes whatever the caller has not, so every early return releases them.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() {
    close_end(0);
    close_end(1);
  }
};

// The pointers borrow the strings' buffers, so program and args must outlive the returned vector;
// argv[0] is the program name and a null pointer ends the list.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Writing to a child that has already exited must be an error, not a signal
// that ends the agent.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input) {
  ignore_sigpipe();
  Pipe in, out, err;
  // O_CLOEXEC keeps these descriptors out of the child except for the dup2 copies onto 0, 1 and 2,
  // which do not carry the flag.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return fail_errno("pipe", errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  auto argv = argv_of(program, args);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail_errno(program, rc);

  // The parent drops the ends the child uses; otherwise the output pipes would never report end of
  // file, because the parent's own write ends would keep them open.
  in.close_end(0);
  out.close_end(1);
  // A blocking write of a large input would wait for a child that is itself
  // waiting for us to drain its output.
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  err.close_end(1);

  // Feed standard input and drain both outputs together so that a child that
  // writes a lot before reading cannot dead-lock against us.
  Output result;
  size_t written = 0;
  // With no input the write end closes at once, so the child reads end of file immediately.
  if (input.empty()) in.close_end(1);
  std::array<char, 16384> buf;
  // The loop lasts while any of the three parent ends is open; each pass polls only those, and
  // which[] maps a poll slot back to stdout (0), stderr (1) or stdin (2).
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int which[3];
    if (out.fd[0] >= 0) fds[n] = {out.fd[0], POLLIN, 0}, which[n++] = 0;
    if (err.fd[0] >= 0) fds[n] = {err.fd[0], POLLIN, 0}, which[n++] = 1;
    if (in.fd[1] >= 0) fds[n] = {in.fd[1], POLLOUT, 0}, which[n++] = 2;
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (which[i] == 2) {
        ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // EAGAIN from the non-blocking pipe means the child's buffer is full; the next poll waits
        // until it can take more.
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A write error, such as EPIPE once the child has closed its input, gives up on the rest
        // of the input instead of failing the run.
        if (w < 0 || written == input.size()) in.close_end(1);
        continue;
      }
      Pipe& p = which[i] == 0 ? out : err;
      std::string& sink = which[i] == 0 ? result.out : result.err;
      ssize_t r = ::read(p.fd[0], buf.data(), buf.size());
      if (r > 0) {
        sink.append(buf.data(), static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        p.close_end(0);
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno("waitpid", errno);
  }
  // A child ended by a signal has no exit code and reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            const Detached& io) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = io.stdout_path.value_or("/dev/null");
  const std::string err = io.stderr_path.value_or("/dev/null");
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID puts the child in a new session, and the empty mask clears any signals
  // blocked in the calling thread.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  auto argv = argv_of(program, args);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_errno(program, rc);
  // Reap it whenever it ends so that it never lingers as a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tandro::process
