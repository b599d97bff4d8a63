#include "agent/viewer_routes.h"

#include "core/assets.h"
#include "core/version.h"

namespace tandro::agent {
namespace {

void replace_first(std::string& s, std::string_view what, std::string_view with) {
  if (auto pos = s.find(what); pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

Route route(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  Route r;
  if (path == "/") {
    r = Route::page;
  } else if (path == "/style.css") {
    r = Route::style;
  } else if (path == "/ws") {
    r = Route::socket;
  } else {
    return Route::not_found;
  }
  return method == "GET" ? r : Route::method_not_allowed;
}

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  std::string_view rest = *origin;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  // Host names are case-insensitive.
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

std::string page_text() {
  std::string page(assets::find("viewer/index.html").value_or(""));
  replace_first(page, "__WS_PATH__", "/ws");
  replace_first(page, "__ВЕРСИЯ__", kVersion);
  return page;
}

std::string style_text() { return std::string(assets::find("viewer/style.css").value_or("")); }

}  // namespace tandro::agent
