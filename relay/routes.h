// What the relay answers on each address, as pure functions.
//
//   GET /v/<number>      the viewer page for that machine
//   GET /style.css       its style sheet (any query is ignored)
//   GET /api/ice         the configured ICE server list
//   /agent               an agent's WebSocket
//   /op/<number>?op=<id> an operator page's WebSocket
//
// A number is 1 to 32 digits. Any other path is not_found; another method
// than GET on a known path is method_not_allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandro::relay {

enum class Target { page, style, ice, agent_socket, operator_socket, not_found, method_not_allowed };

struct Routed {
  Target target = Target::not_found;
  std::string number;             // page and operator_socket
  std::optional<std::string> op;  // operator_socket: "?op=" when it is 1 to 64 of [A-Za-z0-9_-]
};

Routed route(std::string_view method, std::string_view target);

// The key a page offers as subprotocol "tandro-key.<key>", and the offered
// protocol to echo (browsers drop a handshake that echoes none they offered).
struct Offered {
  std::optional<std::string> key;
  std::optional<std::string> echo;
};
Offered offered_key(std::string_view sec_websocket_protocol);

// The viewer page with "__WS_PATH__" set to "/op/<number>" and "__ВЕРСИЯ__" to
// the version; the style sheet. Both come from the agent's embedded assets.
std::string page_for(std::string_view number);
std::string_view style_sheet();

}  // namespace tandro::relay
