// Test clients of the relay over loopback: a WebSocket client (an agent or an
// operator's page) and a plain HTTP GET, each on an io_context of its own so a
// test thread can wait for a frame with a time-out. With a TLS context the
// client checks the relay's certificate against the host name it is given.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tandro::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Frame {
  bool text = false;
  std::string data;
};

class WsClient {
 public:
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

 private:
  asio::io_context io_;  // before the socket, which it outlives
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws_;

  template <typename F>
  auto visit(F&& f) {
    return std::visit([&](auto& p) { return f(*p); }, ws_);
  }

 public:

  // Nothing when the handshake fails; `error` then says why.
  static std::unique_ptr<WsClient> open(uint16_t port, const std::string& target,
                                        const std::vector<std::string>& protocols = {},
                                        asio::ssl::context* tls = nullptr, const std::string& host = "localhost",
                                        std::string* error = nullptr) {
    auto c = std::unique_ptr<WsClient>(new WsClient());
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    std::string protocol_list;
    for (const auto& p : protocols) protocol_list += (protocol_list.empty() ? "" : ", ") + p;
    auto decorate = [protocol_list](websocket::request_type& req) {
      if (!protocol_list.empty()) req.set(http::field::sec_websocket_protocol, protocol_list);
    };
    if (tls) {
      auto ws = std::make_unique<Tls>(c->io_, *tls);
      beast::get_lowest_layer(*ws).socket().connect(ep, ec);
      if (!ec) {
        SSL_set_tlsext_host_name(ws->next_layer().native_handle(), host.c_str());
        ws->next_layer().set_verify_mode(asio::ssl::verify_peer);
        ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
        ws->next_layer().handshake(asio::ssl::stream_base::client, ec);
      }
      if (!ec) {
        ws->set_option(websocket::stream_base::decorator(decorate));
        ws->handshake(c->response_, host, target, ec);
      }
      c->ws_ = std::move(ws);
    } else {
      auto ws = std::make_unique<Plain>(c->io_);
      beast::get_lowest_layer(*ws).socket().connect(ep, ec);
      if (!ec) {
        ws->set_option(websocket::stream_base::decorator(decorate));
        ws->handshake(c->response_, host, target, ec);
      }
      c->ws_ = std::move(ws);
    }
    if (ec) {
      if (error) *error = ec.message() + " (" + std::to_string(c->response_.result_int()) + ")";
      return nullptr;
    }
    c->visit([](auto& ws) { ws.read_message_max(256 << 20); });
    return c;
  }

  const websocket::response_type& response() const { return response_; }

  bool send_text(const std::string& s) { return send(s, false); }
  bool send_binary(const std::string& s) { return send(s, true); }

  // The next frame; nothing when the socket closed, failed or stayed silent
  // for the time-out.
  std::optional<Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (ended_) return std::nullopt;
    bool done = false;
    beast::error_code result;
    buffer_.clear();
    visit([&](auto& ws) {
      ws.async_read(buffer_, [&](beast::error_code ec, size_t) {
        done = true;
        result = ec;
      });
    });
    if (!wait(done, timeout)) timed_out_ = true;
    if (result) {
      ended_ = true;
      close_reason_ = visit([](auto& ws) { return ws.reason(); });
      return std::nullopt;
    }
    Frame f;
    f.text = visit([](auto& ws) { return ws.got_text(); });
    f.data = beast::buffers_to_string(buffer_.data());
    return f;
  }

  // The next text frame, skipping nothing: fails the caller's expectation
  // when it is binary.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto f = read(timeout);
    if (!f || !f->text) return std::nullopt;
    return f->data;
  }

  // Reads until the socket ends; true when it did within the time-out.
  bool ends(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        return ended_;
      }
    }
    return false;
  }

  bool ended() const { return ended_; }
  // The last read waited its whole time-out (the socket is closed since).
  bool timed_out() const { return timed_out_; }
  const websocket::close_reason& close_reason() const { return close_reason_; }

  void close() {
    bool done = false;
    visit([&](auto& ws) { ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; }); });
    wait(done, std::chrono::seconds(5));
    ended_ = true;
  }

 private:
  WsClient() = default;

  bool send(const std::string& s, bool binary) {
    bool done = false;
    beast::error_code result;
    visit([&](auto& ws) {
      ws.binary(binary);
      ws.async_write(asio::buffer(s), [&](beast::error_code ec, size_t) {
        done = true;
        result = ec;
      });
    });
    wait(done, std::chrono::seconds(20));
    return !result;
  }

  // Runs this client's io until done, or closes the socket at the time-out
  // (the operation then completes with an error) and answers false.
  bool wait(bool& done, std::chrono::milliseconds timeout) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && io_.run_one_until(deadline) > 0) {
    }
    if (!done) {
      visit([](auto& ws) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      });
      io_.restart();
      while (!done && io_.run_one() > 0) {
      }
      return false;
    }
    return true;
  }

  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool ended_ = false;
  bool timed_out_ = false;
  websocket::close_reason close_reason_;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

inline HttpAnswer http_get(uint16_t port, const std::string& target, const std::string& extra_header = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  if (!extra_header.empty()) req.set("X-Filler", extra_header);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

}  // namespace tandro::relay::testing
