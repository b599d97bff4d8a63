/*
 * Checks two table-driven functions of the viewer: route maps a method and a request target to a
 * Route, and origin_allowed decides which Origin headers are accepted. Both are pure lookups, so
 * each case is one call compared with its expected value.
 */
#include <gtest/gtest.h>

#include "agent/viewer_routes.h"

namespace tandro::agent {
namespace {

// A query string does not affect the match. A known path with another method gives
// method_not_allowed, while an unknown path gives not_found whatever the method.
TEST(ViewerRoutes, Table) {
  struct Case {
    const char* method;
    const char* target;
    Route route;
  } cases[] = {
      {"GET", "/", Route::page},
      {"GET", "/style.css?v=1.58.0", Route::style},
      {"GET", "/ws?op=7", Route::socket},
      {"GET", "/api/ice", Route::not_found},
      {"POST", "/api/ice", Route::not_found},
      {"GET", "/index.html", Route::not_found},
      {"GET", "//", Route::not_found},
      {"POST", "/", Route::method_not_allowed},
      {"HEAD", "/style.css", Route::method_not_allowed},
      {"DELETE", "/ws", Route::method_not_allowed},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.method, c.target), c.route) << c.method << " " << c.target;
}

TEST(ViewerRoutes, OriginCheck) {
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:9000", true},
      {"http://localhost", true},
      {"http://LOCALHOST:8080", true},
      {"http://[::1]:9000", true},
      {"https://evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example:9000", false},
      {"http://evil.example/127.0.0.1", false},
      {"http://127.0.0.2", false},
      {"null", false},
      {"", false},
      {"http://[::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.origin), c.allowed) << (c.origin ? *c.origin : "<none>");
  }
}

}  // namespace
}  // namespace tandro::agent
