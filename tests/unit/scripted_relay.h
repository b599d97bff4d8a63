// A relay written for tests: a WebSocket server on loopback (an ephemeral
// port) that accepts agent connections one after another, records every
// frame the agent sends and sends what the test says. It can go silent
// (stop reading and answering pings, without closing) and drop the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tandro::testing {

class ScriptedRelay {
 public:
  struct Frame {
    bool binary = false;
    std::string data;
    std::vector<uint8_t> bytes() const { return {data.begin(), data.end()}; }
  };

  ScriptedRelay() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedRelay() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/agent"; }

  // The next frame from the agent, waiting at most `timeout`.
  std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // The next frame satisfying `want`, skipping others.
  template <typename Pred>
  std::optional<Frame> next_where(Pred want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = next(left);
      if (!f) return std::nullopt;
      if (want(*f)) return f;
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }

  void send_text(std::string text) { send(false, std::move(text)); }
  void send_binary(std::string bytes) { send(true, std::move(bytes)); }

  // Stops reading (no pongs, no close) while keeping the connection open.
  // A read already waiting would still answer pings, so it is cancelled; the
  // stream is never read again and stays open until the test drops it.
  void go_silent() {
    silent_ = true;
    boost::asio::post(io_, [this] {
      boost::beast::error_code ec;
      if (ws_) boost::beast::get_lowest_layer(*ws_).socket().cancel(ec);
    });
  }
  // Closes the current agent connection.
  void drop() {
    boost::asio::post(io_, [this] {
      if (ws_) {
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(*ws_).socket().close(ec);
      }
    });
  }
  int connections() const { return connections_.load(); }
  bool connected() const { return connected_.load(); }

 private:
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  void send(bool binary, std::string data) {
    boost::asio::post(io_, [this, binary, data = std::move(data)]() mutable {
      outgoing_.push_back({binary, std::move(data)});
      if (outgoing_.size() == 1) boost::asio::co_spawn(io_, write_all(), boost::asio::detached);
    });
  }

  boost::asio::awaitable<void> write_all() {
    while (!outgoing_.empty()) {
      if (!ws_) {
        outgoing_.clear();
        co_return;
      }
      ws_->binary(outgoing_.front().binary);
      auto [ec, n] = co_await ws_->async_write(boost::asio::buffer(outgoing_.front().data),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      outgoing_.pop_front();
      if (ec) {
        outgoing_.clear();
        co_return;
      }
    }
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto ws = std::make_unique<Ws>(std::move(socket));
      auto [hec] = co_await ws->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (hec) continue;
      ws_ = std::move(ws);
      silent_ = false;
      ++connections_;
      connected_ = true;
      co_await read_all();
      connected_ = false;
      while (!outgoing_.empty()) {  // let a write in flight finish before the stream goes
        boost::asio::steady_timer t(io_, std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      ws_.reset();
    }
  }

  boost::asio::awaitable<void> read_all() {
    boost::beast::flat_buffer buffer;
    boost::asio::steady_timer nap(io_);
    for (;;) {
      while (silent_) {
        nap.expires_after(std::chrono::milliseconds(20));
        co_await nap.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        boost::beast::error_code ec;
        // A closed socket (dropped by the test) ends a silent connection too.
        if (!boost::beast::get_lowest_layer(*ws_).socket().is_open()) co_return;
        (void)ec;
      }
      auto [ec, n] = co_await ws_->async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      if (ec && silent_ && ec == boost::asio::error::operation_aborted) continue;  // gone silent mid-read
      if (ec) co_return;
      Frame f{!ws_->got_text(), boost::beast::buffers_to_string(buffer.cdata())};
      buffer.consume(buffer.size());
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(f));
      }
      cv_.notify_all();
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::unique_ptr<Ws> ws_;
  std::deque<Frame> outgoing_;
  std::atomic<bool> silent_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
};

}  // namespace tandro::testing
