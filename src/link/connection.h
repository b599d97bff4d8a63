// The relay link: one WebSocket connection to the relay, kept for the life
// of the process. dial_once runs one connection from dialling to its end;
// dial_forever dials again after each end, pausing 1 s after a connection
// that was up and doubling the pause (2, 4, ... 30 s) after each failed dial.
//
// A relay that goes silent without closing is noticed: the link pings it and
// ends the connection when nothing at all has arrived for `idle_timeout`.
// When a connection ends, every watcher's session sender ends with it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/app_state.h"
#include "commands/injector.h"
#include "core/error.h"

namespace tandro::link {

struct Address {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::string port;    // the scheme's default when the URL names none
  std::string target;  // path and query, "/" when empty
  std::string host_header;
};

// "ws://host[:port][/path][?query]" or "wss://...".
Result<Address> parse_address(std::string_view url);

struct LinkOptions {
  input::Injector* injector = nullptr;  // the thread that injects every operator's input
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds health_every = std::chrono::seconds(30);
  std::chrono::milliseconds journal_every = std::chrono::seconds(2);
  // The binding secret of an enrolled machine; sent only over TLS.
  std::function<std::optional<std::string>()> binding_secret;
};

// The next pause after a failed dial.
std::chrono::seconds next_pause(std::chrono::seconds pause);

// Success: the connection was up and has ended. Error: it could not be
// established or the hello could not be sent.
boost::asio::awaitable<Result<void>> dial_once(std::string address, std::string number, AppState app,
                                               LinkOptions options);

// Never returns.
boost::asio::awaitable<void> dial_forever(std::string address, std::string number, AppState app,
                                          LinkOptions options);

}  // namespace tandro::link
