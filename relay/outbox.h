// A connection's bounded send queue. Whoever routes a message to a connection
// pushes it here and goes on at once; the connection's writer takes messages
// out in order and writes them. When the queued bytes would pass the bound the
// push is refused, so a peer that reads slowly costs at most that much memory
// and never holds up the one who sends to it.
//
// Everything runs on the relay's one I/O thread: no locks.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tandro::relay {

struct Message {
  std::shared_ptr<const std::string> bytes;
  bool binary = false;
  // Bytes the sending page still has in flight; the writer takes this
  // message's size off when it has written it.
  std::shared_ptr<size_t> in_flight;
};

class Outbox {
 public:
  Outbox(boost::asio::any_io_executor executor, size_t max_bytes);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // False when the box is closed or the message would pass the bound.
  bool push(Message message);

  // Ends the writer once what is queued has been written (a graceful close).
  void finish();
  // Ends the writer at once, dropping what is queued, and runs the kill hook
  // (which tears the connection down even while a write hangs).
  void kill();
  void set_kill_hook(std::function<void()> hook) { kill_hook_ = std::move(hook); }

  // The next message to write; nothing when the writer should stop.
  boost::asio::awaitable<std::optional<Message>> next();
  // Called by the writer after each write.
  static void written(const Message& message);

  bool finishing() const { return finishing_; }
  bool closed() const { return closed_; }
  size_t queued_bytes() const { return bytes_; }

 private:
  std::deque<Message> queue_;
  size_t bytes_ = 0;
  size_t max_bytes_;
  bool closed_ = false;
  bool finishing_ = false;
  boost::asio::steady_timer wake_;
  std::function<void()> kill_hook_;
};

}  // namespace tandro::relay
