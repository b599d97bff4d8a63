/*
 * A bounded queue shared by two sides: routers call push, and the connection's writer loops on
 * next. bytes_ counts only what is queued, while each message's in_flight counter is charged on
 * push and credited in written, after a write or when kill or the destructor drops it. wake_
 * serves as a signal: it is set to never expire, and push, finish and kill cancel it to wake the
 * writer.
 */
#include "outbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandro::relay {

namespace asio = boost::asio;

// Starting at the maximum time point means a wait ends only by cancel, never by expiry.
Outbox::Outbox(asio::any_io_executor executor, size_t max_bytes)
    : max_bytes_(max_bytes), wake_(std::move(executor), asio::steady_timer::time_point::max()) {}

Outbox::~Outbox() {
  // Messages still queued give their bytes back to their senders' counters.
  for (const auto& m : queue_) written(m);
}

bool Outbox::push(Message message) {
  if (closed_ || finishing_) return false;
  const size_t size = message.bytes->size();
  // With a bound of 1000 and 900 queued, a 200-byte message is refused; a message larger than the
  // bound never fits.
  if (bytes_ + size > max_bytes_) return false;
  bytes_ += size;
  if (message.in_flight) *message.in_flight += size;
  queue_.push_back(std::move(message));
  wake_.cancel();
  return true;
}

void Outbox::finish() {
  finishing_ = true;
  wake_.cancel();
}

void Outbox::kill() {
  if (closed_) return;
  closed_ = true;
  for (const auto& m : queue_) written(m);
  queue_.clear();
  bytes_ = 0;
  wake_.cancel();
  if (kill_hook_) {
    // Moved out before the call, so the hook runs once even if it leads back into kill.
    auto hook = std::move(kill_hook_);
    kill_hook_ = nullptr;
    hook();
  }
}

asio::awaitable<std::optional<Message>> Outbox::next() {
  for (;;) {
    if (closed_) co_return std::nullopt;
    if (!queue_.empty()) {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      // in_flight is not credited here; the writer calls written after the write itself.
      bytes_ -= m.bytes->size();
      co_return m;
    }
    // Checked after the queue, so a finishing box hands out everything still queued before it ends
    // the writer.
    if (finishing_) co_return std::nullopt;
    wake_.expires_at(asio::steady_timer::time_point::max());
    // as_tuple turns the cancel into a returned error instead of an exception; the loop then looks
    // at the state again.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Outbox::written(const Message& message) {
  if (message.in_flight) *message.in_flight -= message.bytes->size();
}

}  // namespace tandro::relay
