// How one relay process runs: where it listens, its certificate, who may use
// it (access.h), the ICE servers it hands out and the bounds it keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "core/error.h"
#include "core/json.h"

namespace tandro::relay {

struct Limits {
  size_t max_connections = 60000;      // open sockets of every kind
  size_t pages_per_address = 32;       // operator sockets from one address
  size_t operators_per_machine = 256;  // places are 0..255
  uint32_t head_max = 16 * 1024;       // request line and headers
  size_t page_message_max = 1 << 20;   // a pasted text is the largest a page sends
  size_t agent_message_max = 64 << 20; // a full picture of a large screen
  size_t page_queue_max = 32 << 20;    // bytes waiting for one page; beyond, it is dropped
  size_t page_in_flight_max = 256 << 10;  // a page's bytes waiting for its agent; beyond, it is not read
  size_t agent_queue_max = 80 << 20;   // above 256 pages' worth of the above
  std::chrono::milliseconds head_timeout{15000};   // TLS handshake and each request head
  std::chrono::milliseconds hello_timeout{15000};  // WebSocket handshake and the agent's hello
  std::chrono::milliseconds idle_timeout{40000};   // silent sockets are pinged at half, dropped at the end
  std::chrono::milliseconds place_rest{10000};     // before a place is given again
};

struct Settings {
  std::string host = "127.0.0.1";
  std::string port = "8090";
  std::optional<std::string> certificate_file;  // TLS when both are given
  std::optional<std::string> key_file;
  Rules rules;
  std::optional<json::Json> ice_servers;  // a JSON array of ICE server objects
  Limits limits;
};

// The command line (argument 0 included): --listen HOST:PORT, --cert FILE,
// --key FILE, --keys FILE, --machines FILE, --ice FILE, --max-connections N.
// The files are read here.
Result<Settings> settings_from_args(const std::vector<std::string>& args);

// A JSON array of ICE server objects, each with "urls".
Result<json::Json> parse_ice(std::string_view text);

}  // namespace tandro::relay
