/*
 * Maps requests to the local viewer server onto what it serves, and fills in the page's
 * placeholders. route drops the query string and decides by path first, then by method.
 * origin_allowed compares Origin values with the two loopback spellings of the server's own
 * address.
 */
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
  // A known path with another method gives method_not_allowed; an unknown path gives not_found
  // whatever the method. So POST /ws is method_not_allowed and POST /x is not_found.
  return method == "GET" ? r : Route::method_not_allowed;
}

bool origin_allowed(std::span<const std::string_view> origins, std::string_view port) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  const std::string by_address = "http://127.0.0.1:" + std::string(port);
  const std::string by_name = "http://localhost:" + std::string(port);
  for (std::string_view origin : origins)
    if (!same(origin, by_address) && !same(origin, by_name)) return false;
  return true;
}

std::string page_text() {
  // A missing asset yields an empty page, and only the first occurrence of each placeholder is
  // replaced.
  std::string page(assets::find("viewer/index.html").value_or(""));
  replace_first(page, "__WS_PATH__", "/ws");
  replace_first(page, "__ВЕРСИЯ__", kVersion);
  return page;
}

std::string style_text() { return std::string(assets::find("viewer/style.css").value_or("")); }

}  // namespace tandro::agent
