// Bytes a browser (or anything else on loopback) sends to the local viewer
// server: Beast parses request after request with the server's limits, and
// each goes through the server's route table and upgrade checks.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/viewer_routes.h"
#include "fuzz_input.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tandro::agent::Route;

constexpr uint32_t kServerHeadLimit = 16 * 1024;  // the server's request head and body limit

void answer(const http::request<http::string_body>& req) {
  const Route r = tandro::agent::route(std::string_view(req.method_string()), std::string_view(req.target()));
  if (websocket::is_upgrade(req) && r == Route::socket) {
    // Every Origin header counts, as the server reads them.
    std::vector<std::string_view> origins;
    for (auto it = req.find(http::field::origin); it != req.end() && it->name() == http::field::origin; ++it) {
      origins.push_back(std::string_view(it->value()));
    }
    const bool allowed = tandro::agent::origin_allowed(origins, "9000");
    if (origins.empty()) FUZZ_CHECK(allowed);
    // Each allowed Origin names a loopback host followed by a port, a path or nothing.
    for (std::string_view origin : allowed ? origins : std::vector<std::string_view>{}) {
      std::string lower(origin);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      bool names_loopback = false;
      for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        for (size_t at = lower.find(host); at != std::string::npos; at = lower.find(host, at + 1)) {
          const size_t end = at + host.size();
          if (end == lower.size() || std::string_view(":/?#").find(lower[end]) != std::string_view::npos) {
            names_loopback = true;
          }
        }
      }
      FUZZ_CHECK(names_loopback);
    }
  }
  // A target outside the three paths is never served as one of them.
  const std::string_view target(req.target());
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/" && path != "/style.css" && path != "/ws") FUZZ_CHECK(r == Route::not_found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  beast::flat_buffer buffer;
  auto dst = buffer.prepare(size);
  if (size) std::memcpy(dst.data(), data, size);
  buffer.commit(size);
  // Keep-alive: the server reads requests one after another from one stream.
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kServerHeadLimit);
    parser.body_limit(kServerHeadLimit);
    beast::error_code ec;
    while (!parser.is_done()) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) return 0;
      ec = {};
      if (parser.is_done()) break;
      // The connection ends here: a message that needs no more is complete,
      // anything else (a body shorter than its length, say) is dropped.
      if (buffer.size() == 0) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return 0;
        break;
      }
      if (used == 0) return 0;  // the parser wants more than the connection holds
    }
    answer(parser.get());
    if (buffer.size() == 0) return 0;
  }
}
