#include "screen/frame_bus.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tandro {

namespace asio = boost::asio;

namespace bus_detail {

struct Slot {
  BusClock::time_point stamp;
  MessageBytes bytes;
  // Subscribers that may still take this message; the bytes are released
  // when it reaches 0.
  size_t remaining = 0;
};

struct Sub {
  uint64_t pos = 0;  // sequence number of the next message to take
  // While a coroutine waits: its timer, which a publisher cancels to wake it.
  // Only touched under the bus lock.
  asio::steady_timer* timer = nullptr;
  bool woken = false;
};

struct State {
  std::mutex mutex;
  std::condition_variable arrived;  // for subscribers waiting on threads
  std::array<Slot, FrameBus::kCapacity> ring;
  uint64_t next = 0;  // sequence number of the next message published
  std::vector<Sub*> subs;
  size_t thread_waiters = 0;
  bool closed = false;

  uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
};

}  // namespace bus_detail

namespace {

using bus_detail::State;
using bus_detail::Sub;

constexpr uint64_t kCapacity = FrameBus::kCapacity;

Received take_locked(State& st, Sub& sub) {
  Received r;
  if (sub.pos < st.next) {
    uint64_t oldest = st.oldest();
    if (sub.pos < oldest) {
      r.kind = Received::Kind::lagged;
      r.lost = oldest - sub.pos;
      sub.pos = oldest;
      return r;
    }
    auto& slot = st.ring[sub.pos % kCapacity];
    r.kind = Received::Kind::message;
    r.message.stamp = slot.stamp;
    // The last taker takes the bytes over, so they are freed outside the lock.
    if (--slot.remaining == 0) {
      r.message.bytes = std::move(slot.bytes);
    } else {
      r.message.bytes = slot.bytes;
    }
    ++sub.pos;
    return r;
  }
  if (st.closed) r.kind = Received::Kind::closed;
  return r;
}

bool ready_locked(const State& st, const Sub& sub) { return st.closed || sub.pos < st.next; }

// Completes a coroutine's wait by cancelling its timer. Cancelling does not
// allocate and does not run the coroutine here: the timer's handler is queued
// on the coroutine's own executor.
void wake_locked(Sub& sub) {
  if (sub.timer != nullptr && !sub.woken) {
    sub.woken = true;
    sub.timer->cancel();
  }
}

// Starts the timer wait and makes it visible to publishers in one step under
// the bus lock, so that a message published in between cannot be missed.
template <typename Token>
auto async_wait_locked(State& st, Sub& sub, asio::steady_timer& timer, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&st, &sub, &timer](auto handler) {
        std::lock_guard lock(st.mutex);
        sub.timer = &timer;
        sub.woken = false;
        timer.async_wait(std::move(handler));
        if (ready_locked(st, sub)) wake_locked(sub);
      },
      token);
}

}  // namespace

FrameBus::FrameBus() : state_(std::make_shared<State>()) {}

size_t FrameBus::publish(MessageBytes bytes) const { return publish(std::move(bytes), BusClock::now()); }

size_t FrameBus::publish(MessageBytes bytes, BusClock::time_point stamp) const {
  size_t size = bytes ? bytes->size() : 0;
  MessageBytes overwritten;  // released after the lock
  bool notify = false;
  {
    std::lock_guard lock(state_->mutex);
    auto& st = *state_;
    if (st.closed || st.subs.empty()) return size;
    auto& slot = st.ring[st.next % kCapacity];
    overwritten = std::move(slot.bytes);
    slot.stamp = stamp;
    slot.bytes = std::move(bytes);
    slot.remaining = st.subs.size();
    ++st.next;
    for (Sub* sub : st.subs) wake_locked(*sub);
    notify = st.thread_waiters > 0;
  }
  if (notify) state_->arrived.notify_all();
  return size;
}

Subscription FrameBus::subscribe() const {
  auto sub = std::make_shared<Sub>();
  std::lock_guard lock(state_->mutex);
  sub->pos = state_->next;
  state_->subs.push_back(sub.get());
  return Subscription(state_, std::move(sub));
}

size_t FrameBus::subscriber_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->subs.size();
}

size_t FrameBus::pending() const {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  if (st.subs.empty()) return 0;
  uint64_t lowest = st.next;
  for (const Sub* sub : st.subs) lowest = std::min(lowest, sub->pos);
  return static_cast<size_t>(std::min(st.next - lowest, kCapacity));
}

void FrameBus::close() const {
  bool notify = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (Sub* sub : state_->subs) wake_locked(*sub);
    notify = state_->thread_waiters > 0;
  }
  if (notify) state_->arrived.notify_all();
}

Subscription::Subscription(std::shared_ptr<State> state, std::shared_ptr<Sub> sub)
    : state_(std::move(state)), sub_(std::move(sub)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    sub_ = std::move(other.sub_);
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (!state_ || !sub_) return;
  // Messages this subscriber never took no longer wait for it.
  std::array<MessageBytes, kCapacity> released;
  size_t count = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto& st = *state_;
    std::erase(st.subs, sub_.get());
    for (uint64_t seq = std::max(sub_->pos, st.oldest()); seq < st.next; ++seq) {
      auto& slot = st.ring[seq % kCapacity];
      if (--slot.remaining == 0) released[count++] = std::move(slot.bytes);
    }
  }
  state_.reset();
  sub_.reset();
}

Received Subscription::try_receive() {
  if (!state_) return Received{Received::Kind::closed, {}, 0};
  std::lock_guard lock(state_->mutex);
  return take_locked(*state_, *sub_);
}

Received Subscription::receive_for(BusClock::duration timeout) {
  if (!state_) return Received{Received::Kind::closed, {}, 0};
  auto deadline = BusClock::now() + timeout;
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  for (;;) {
    Received r = take_locked(st, *sub_);
    if (r.kind != Received::Kind::nothing) return r;
    ++st.thread_waiters;
    auto status = st.arrived.wait_until(lock, deadline);
    --st.thread_waiters;
    if (status == std::cv_status::timeout) return take_locked(st, *sub_);
  }
}

asio::awaitable<Received> Subscription::async_receive_for(BusClock::duration timeout) {
  if (timeout <= BusClock::duration::zero()) co_return try_receive();
  co_return co_await wait(true, BusClock::now() + timeout);
}

asio::awaitable<Received> Subscription::async_receive() { co_return co_await wait(false, {}); }

asio::awaitable<Received> Subscription::wait(bool has_deadline, BusClock::time_point deadline) {
  if (!state_) co_return Received{Received::Kind::closed, {}, 0};
  // Held by the frame, so a wait outlives a move of the Subscription.
  auto state = state_;
  auto sub = sub_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // If the frame is destroyed while suspended (its executor shutting down),
  // publishers must stop seeing the timer before it goes away.
  struct Forget {
    State& st;
    Sub& sub;
    asio::steady_timer& timer;
    ~Forget() {
      std::lock_guard lock(st.mutex);
      if (sub.timer == &timer) sub.timer = nullptr;
    }
  } forget{*state, *sub, timer};

  for (;;) {
    Received r;
    {
      std::lock_guard lock(state->mutex);
      r = take_locked(*state, *sub);
    }
    if (r.kind != Received::Kind::nothing) co_return r;
    if (has_deadline && BusClock::now() >= deadline) co_return r;

    timer.expires_at(has_deadline ? deadline : BusClock::time_point::max());
    boost::system::error_code ec;
    co_await async_wait_locked(*state, *sub, timer, asio::redirect_error(asio::use_awaitable, ec));
    bool woken = false;
    {
      std::lock_guard lock(state->mutex);
      sub->timer = nullptr;
      woken = sub->woken;
      sub->woken = false;
    }
    // Aborted without a publisher's wake-up: the awaiting task was cancelled.
    if (ec == asio::error::operation_aborted && !woken) throw boost::system::system_error(ec);
  }
}

size_t Subscription::queued() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return static_cast<size_t>(std::min(state_->next - sub_->pos, kCapacity));
}

}  // namespace tandro
