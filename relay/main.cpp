// tandro-relay: the relay between Tandro agents and their operators' viewer
// pages. See relay/README section of the project's README for its rules.
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "access.h"
#include "core/args.h"
#include "core/log.h"
#include "core/version.h"
#include "server.h"
#include "settings.h"

namespace {

// Every idle agent is a descriptor; take all the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  // Only the soft limit moves, up to the hard one; a process already at its hard limit is left
  // unchanged.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

constexpr const char* kUsage =
    "tandro-relay [--listen ХОСТ:ПОРТ] [--cert ФАЙЛ --key ФАЙЛ] [--keys ФАЙЛ] [--machines ФАЙЛ]\n"
    "             [--ice ФАЙЛ] [--max-connections N]\n"
    "tandro-relay --hash    (строка со стандартного ввода -> её SHA-256 для файлов --keys и --machines)\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tandro;
  std::vector<std::string> args(argv, argv + argc);
  // --version, --help and --hash are checked in this order, each before settings are read, so
  // "--hash --version" prints the version and exits.
  if (args::has(args, "--version")) {
    std::cout << kVersion << "\n";
    return 0;
  }
  if (args::has(args, "--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (args::has(args, "--hash")) {
    std::string line;
    // Only the first line of standard input is hashed, and a trailing CR is dropped so that a line
    // saved with CRLF endings gives the same digest as one saved with LF.
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << relay::digest(line) << "\n";
    return 0;
  }
  auto settings = relay::settings_from_args(args);
  if (!settings) {
    // Bad settings print the error with its causes, then the usage, and exit with status 1 before
    // any socket opens.
    std::cerr << "Error: " << settings.error().with_causes() << "\n" << kUsage;
    return 1;
  }
  // Raised before start so the listener works under the new limit from its first connection.
  raise_descriptor_limit();
  // The concurrency hint of 1 matches the single I/O thread the outbox relies on for running
  // without locks.
  boost::asio::io_context io(1);
  // The settings are shared as const, so no connection can change them after start.
  auto port = relay::start(io, std::make_shared<const relay::Settings>(std::move(*settings)));
  if (!port) {
    std::cerr << "Error: " << port.error().with_causes() << "\n";
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code& ec, int) {
    // An error here means the wait was cancelled, not that a signal came, so nothing is logged.
    if (ec) return;
    log::out("relay", "остановлен");
    io.stop();
  });
  // Returns once a signal has stopped the context; the process then exits with 0.
  io.run();
  return 0;
}
