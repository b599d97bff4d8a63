// What the local viewer server answers, as pure functions: the route table
// for plain HTTP requests and the origin check of the WebSocket upgrade.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tandro::agent {

enum class Route { page, style, socket, not_found, method_not_allowed };

// GET "/" (page), "/style.css" (style), "/ws" (socket); the query is ignored.
// Any other path is not_found; another method on these paths is
// method_not_allowed.
Route route(std::string_view method, std::string_view target);

// True when an upgrade with these Origin headers (all of them, in any number)
// may proceed: none at all (a client that is not a browser), or each one this
// server's own page, "http://127.0.0.1:<port>" or "http://localhost:<port>"
// (letter case aside). A page of any other site, or of another server on the
// loopback, must not drive the desktop.
bool origin_allowed(std::span<const std::string_view> origins, std::string_view port);

// The viewer page with "__WS_PATH__" set to "/ws" and "__ВЕРСИЯ__" to the version.
std::string page_text();
// The style sheet as the agent carries it.
std::string style_text();

}  // namespace tandro::agent
