// What the local viewer server answers, as pure functions: the route table
// for plain HTTP requests and the origin check of the WebSocket upgrade.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandro::agent {

enum class Route { page, style, socket, not_found, method_not_allowed };

// GET "/" (page), "/style.css" (style), "/ws" (socket); the query is ignored.
// Any other path is not_found; another method on these paths is
// method_not_allowed.
Route route(std::string_view method, std::string_view target);

// True when an upgrade may proceed: no Origin header, or an Origin whose host
// is 127.0.0.1, localhost or [::1] (any port, any scheme).
bool origin_allowed(std::optional<std::string_view> origin);

// The viewer page with "__WS_PATH__" set to "/ws" and "__ВЕРСИЯ__" to the version.
std::string page_text();
// The style sheet as the agent carries it.
std::string style_text();

}  // namespace tandro::agent
