// A viewer for tests: a WebSocket client of the agent's local server over
// loopback, with Boost.Beast on a thread of its own. It keeps every message
// the agent sends, in order, for the test to take with a time limit.
//
//   test::Viewer v({.origin = "http://127.0.0.1:9000"});
//   ASSERT_TRUE(v.open()) << v.failure();
//   auto m = v.next(5s);            // the first full picture
//   v.send_text(R"({"t":"refresh"})");
//
// A viewer made with `.read = false` reads nothing until start_reading(),
// pause_reading() stops it after the message being read, and
// `.receive_buffer` makes its socket's receive buffer small, so that the agent
// soon cannot send it anything more: a viewer that has stopped reading.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tandro::test {

namespace viewer_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace viewer_detail

struct ViewerOptions {
  std::string target = "/ws";
  std::optional<std::string> origin = {};    // the Origin header, none by default
  std::optional<std::string> second_origin = {};  // a second Origin header
  std::optional<std::string> protocol = {};  // Sec-WebSocket-Protocol offered
  bool read = true;                     // start reading at once
  int receive_buffer = 0;               // SO_RCVBUF before connecting; 0 leaves it
};

struct ViewerMessage {
  bool text = false;
  std::vector<uint8_t> data;
  std::chrono::steady_clock::time_point at;  // when it was taken off the socket
};

class Viewer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Viewer(ViewerOptions options = {}, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : options_(std::move(options)), work_(io_.get_executor()), ws_(io_) {
    using namespace viewer_detail;
    ws_.read_message_max(256u << 20);
    thread_ = std::thread([this] { io_.run(); });
    // Shared with the handlers, which may finish after a time-out here.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    asio::post(io_, [this, done] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      sock.open(tcp::v4(), ec);
      if (!ec && options_.receive_buffer > 0) {
        sock.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer), ec);
      }
      if (ec) return done->set_value(ec);
      const tcp::endpoint agent(asio::ip::make_address_v4("127.0.0.1"), 9000);
      sock.async_connect(agent, [this, done](beast::error_code ec) {
        if (ec) return done->set_value(ec);
        ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
          if (options_.origin) req.set(http::field::origin, *options_.origin);
          if (options_.second_origin) req.insert(http::field::origin, *options_.second_origin);
          if (options_.protocol) req.set(http::field::sec_websocket_protocol, *options_.protocol);
        }));
        ws_.async_handshake(response_, "127.0.0.1:9000", options_.target,
                            [done](beast::error_code ec) { done->set_value(ec); });
      });
    });
    if (result.wait_for(limit) != std::future_status::ready) {
      failure_ = "handshake timed out";
      return;
    }
    auto ec = result.get();
    if (ec) {
      failure_ = ec.message();
      return;
    }
    open_ = true;
    if (options_.read) start_reading();
  }

  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  ~Viewer() {
    // Closing the socket ends whatever is pending; the thread then runs out of work.
    viewer_detail::asio::post(io_, [this] {
      viewer_detail::beast::error_code ec;
      viewer_detail::beast::get_lowest_layer(ws_).socket().close(ec);
    });
    work_.reset();
    thread_.join();
  }

  bool open() const { return open_; }
  const std::string& failure() const { return failure_; }
  // The agent's answer to the upgrade request (also when it refused).
  const viewer_detail::http::response<viewer_detail::http::string_body>& response() const { return response_; }

  void start_reading() {
    viewer_detail::asio::post(io_, [this] {
      paused_ = false;
      if (!reading_) {
        reading_ = true;
        read_next();
      }
    });
  }
  void pause_reading() {
    viewer_detail::asio::post(io_, [this] { paused_ = true; });
  }

  // Sends one message and waits until it is written; false on a failure or
  // when it is not written within the limit.
  bool send_text(std::string text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return send(true, std::vector<uint8_t>(text.begin(), text.end()), limit);
  }
  bool send_binary(std::vector<uint8_t> data, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return send(false, std::move(data), limit);
  }

  // The next message, or none when none came within the limit.
  std::optional<ViewerMessage> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, limit, [this] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    ViewerMessage m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

  // True once the connection has ended (the agent closed it or it failed),
  // waiting up to the limit for that.
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [this] { return ended_; });
  }
  std::string end_reason() {
    std::lock_guard lock(mu_);
    return end_reason_;
  }
  // Every message received so far and not taken.
  size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](viewer_detail::beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        end_reason_ = ec.message();
        arrived_.notify_all();
        return;
      }
      const auto data = buffer_.cdata();
      const auto* p = static_cast<const uint8_t*>(data.data());
      queue_.push_back({ws_.got_text(), std::vector<uint8_t>(p, p + data.size()), Clock::now()});
      buffer_.consume(buffer_.size());
      arrived_.notify_all();
      if (paused_) {
        reading_ = false;
        return;
      }
      read_next();
    });
  }

  bool send(bool text, std::vector<uint8_t> data, std::chrono::milliseconds limit) {
    if (!open_) return false;
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    viewer_detail::asio::post(io_, [this, bytes, done, text] {
      ws_.text(text);
      ws_.async_write(viewer_detail::asio::buffer(*bytes),
                      [bytes, done](viewer_detail::beast::error_code ec, size_t) { done->set_value(!ec); });
    });
    return result.wait_for(limit) == std::future_status::ready && result.get();
  }

  ViewerOptions options_;
  viewer_detail::asio::io_context io_;
  viewer_detail::asio::executor_work_guard<viewer_detail::asio::io_context::executor_type> work_;
  viewer_detail::websocket::stream<viewer_detail::beast::tcp_stream> ws_;
  viewer_detail::http::response<viewer_detail::http::string_body> response_;
  viewer_detail::beast::flat_buffer buffer_;
  std::thread thread_;
  bool open_ = false;
  bool reading_ = false;  // only touched on the client's thread
  bool paused_ = false;   // likewise
  std::string failure_;

  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<ViewerMessage> queue_;
  bool ended_ = false;
  std::string end_reason_;
};

}  // namespace tandro::test
