// The frame bus carries every outgoing binary message, from whichever thread
// made it, to every open session. It is a ring of 256 slots, each holding a
// monotonic time stamp and shared immutable bytes under a sequence number.
//
// - Publishing never waits for subscribers: it takes the bus lock for the slot
//   write and allocates nothing beyond the message the caller already built.
// - A message published while no one is subscribed is dropped.
// - Every subscriber receives every message published after it subscribed, in
//   order, unless it falls more than 256 behind; it is then told how many it
//   lost and continues with the oldest message still held.
// - The bytes are shared by reference among all subscribers and are released
//   once every subscriber that could receive them has taken them.
// - A subscriber waits from a coroutine (async_receive_for) or from an
//   operating-system thread (receive_for), each with a time-out.
//
// FrameBus and its copies are one bus; Subscription is move-only and
// unsubscribes when destroyed. All members may be called from any thread; a
// single Subscription is used by one task or thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tandro {

using BusClock = std::chrono::steady_clock;
using MessageBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct BusMessage {
  BusClock::time_point stamp;
  MessageBytes bytes;
};

// What one receive gives.
struct Received {
  enum class Kind {
    message,  // `message` holds the next message
    lagged,   // `lost` messages were overwritten; the next receive continues
    closed,   // the bus was closed and everything before it was received
    nothing,  // no message within the time-out (or none ready for try_receive)
  };
  Kind kind = Kind::nothing;
  BusMessage message;
  uint64_t lost = 0;
};

namespace bus_detail {
struct State;
struct Sub;
}  // namespace bus_detail

class Subscription;

class FrameBus {
 public:
  static constexpr size_t kCapacity = 256;

  FrameBus();

  // Publishes the bytes stamped with now (or the given stamp) and returns
  // their length, whether or not anyone receives them.
  size_t publish(MessageBytes bytes) const;
  size_t publish(MessageBytes bytes, BusClock::time_point stamp) const;

  // A new subscriber that receives what is published from now on.
  Subscription subscribe() const;

  size_t subscriber_count() const;

  // The number of held messages that some subscriber has not taken yet.
  size_t pending() const;

  // After close nothing more is published; subscribers receive what is held
  // and then `closed`. Waiting subscribers wake up.
  void close() const;

 private:
  std::shared_ptr<bus_detail::State> state_;
};

class Subscription {
 public:
  // An empty subscription, which only ever receives `closed`.
  Subscription() = default;
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next message, a loss notice, `closed`, or `nothing` at once.
  Received try_receive();

  // Blocks the calling thread for at most `timeout`. Never call it on an
  // async runtime thread.
  Received receive_for(BusClock::duration timeout);

  // Waits from a coroutine for at most `timeout`, without holding any lock
  // while suspended. Cancelling the awaiting operation (per-operation
  // cancellation) throws boost::system::system_error(operation_aborted).
  boost::asio::awaitable<Received> async_receive_for(BusClock::duration timeout);

  // As async_receive_for without a time-out: never gives `nothing`.
  boost::asio::awaitable<Received> async_receive();

  // Messages held for this subscriber and not yet taken (at most 256).
  size_t queued() const;

 private:
  friend class FrameBus;
  Subscription(std::shared_ptr<bus_detail::State> state, std::shared_ptr<bus_detail::Sub> sub);
  void reset();
  boost::asio::awaitable<Received> wait(bool has_deadline, BusClock::time_point deadline);

  std::shared_ptr<bus_detail::State> state_;
  std::shared_ptr<bus_detail::Sub> sub_;
};

}  // namespace tandro
