/*
 * Serialises writes to one relay stream with a one-slot channel used as an async mutex: putting
 * the token in takes the lock, and taking it out releases it. send checks the closed flag twice,
 * once before waiting and once under the lock. close sets the flag under the same lock, so it
 * waits for any in-flight write and no write begins after it.
 */
#include "link/relay_sink.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandro::link {

namespace asio = boost::asio;

// Capacity 1 makes the channel a lock: a second async_send waits until the token has been taken
// out.
RelaySink::RelaySink(asio::any_io_executor executor, WriteFn write)
    : executor_(executor), write_(std::move(write)), lock_(executor, 1) {}

asio::awaitable<void> RelaySink::lock() {
  // The slot holds one token while someone writes.
  co_await lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
}

// Removing the token lets exactly one waiting async_send complete.
void RelaySink::unlock() {
  lock_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<bool> RelaySink::send(bool binary, asio::const_buffer data) {
  // An early refusal spares a closed sink from queuing for the lock.
  if (closed_.load()) co_return false;
  co_await lock();
  bool ok = false;
  // Checked again under the lock, since close() may have run while this send was waiting.
  if (!closed_.load()) {
    // The stream is used only from its own executor.
    co_await asio::dispatch(asio::bind_executor(executor_, asio::use_awaitable));
    auto ec = co_await write_(binary, data);
    ok = !ec;
    // Only successful writes are counted; a refused or failed frame leaves frames() unchanged.
    if (ok) frames_.fetch_add(1);
  }
  unlock();
  co_return ok;
}

asio::awaitable<bool> RelaySink::send_text(std::string_view text) {
  co_return co_await send(false, asio::buffer(text.data(), text.size()));
}

asio::awaitable<bool> RelaySink::send_binary(std::span<const uint8_t> frame) {
  co_return co_await send(true, asio::buffer(frame.data(), frame.size()));
}

// Taking the lock makes close wait for the frame being written; every send that acquires the lock
// after this sees the flag.
asio::awaitable<void> RelaySink::close() {
  co_await lock();
  closed_.store(true);
  unlock();
}

}  // namespace tandro::link
