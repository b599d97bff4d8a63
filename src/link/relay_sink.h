// The sending half of one relay connection, shared by every task that writes
// to it. Each frame is written whole under an async lock (a one-slot
// channel), so frames of different writers never interleave. After close()
// every send fails at once without touching the stream, so the stream may be
// destroyed while other tasks still hold the sink.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace tandro::link {

class RelaySink {
 public:
  // Writes one frame; runs on the stream's executor.
  using WriteFn = std::function<boost::asio::awaitable<boost::system::error_code>(bool binary,
                                                                                  boost::asio::const_buffer)>;

  RelaySink(boost::asio::any_io_executor executor, WriteFn write);

  boost::asio::awaitable<bool> send_text(std::string_view text);
  boost::asio::awaitable<bool> send_binary(std::span<const uint8_t> frame);

  // Waits for the frame being written, then refuses every later send.
  boost::asio::awaitable<void> close();
  bool closed() const { return closed_.load(); }

  // Frames written so far (for tests and figures).
  uint64_t frames() const { return frames_.load(); }

 private:
  boost::asio::awaitable<bool> send(bool binary, boost::asio::const_buffer data);
  boost::asio::awaitable<void> lock();
  void unlock();

  boost::asio::any_io_executor executor_;
  WriteFn write_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> frames_{0};
};

}  // namespace tandro::link
