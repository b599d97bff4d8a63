#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "screen/frame_bus.h"

namespace tandro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = Received::Kind;

// A message saying who published it and its number for that publisher.
MessageBytes numbered(uint32_t from, uint32_t n) {
  auto m = std::make_shared<std::vector<uint8_t>>(8);
  std::memcpy(m->data(), &from, 4);
  std::memcpy(m->data() + 4, &n, 4);
  return m;
}

std::pair<uint32_t, uint32_t> read_numbered(const MessageBytes& m) {
  uint32_t from = 0, n = 0;
  std::memcpy(&from, m->data(), 4);
  std::memcpy(&n, m->data() + 4, 4);
  return {from, n};
}

TEST(FrameBus, DeliversInOrderSharingTheBytesToEverySubscriber) {
  FrameBus bus;
  auto early = bus.subscribe();
  std::vector<MessageBytes> sent;
  for (uint32_t i = 0; i < 10; ++i) {
    sent.push_back(numbered(0, i));
    EXPECT_EQ(bus.publish(sent.back()), 8u);
  }
  auto late = bus.subscribe();
  EXPECT_EQ(bus.subscriber_count(), 2u);
  sent.push_back(numbered(0, 10));
  bus.publish(sent.back());

  BusClock::time_point last{};
  for (size_t i = 0; i < sent.size(); ++i) {
    auto r = early.try_receive();
    ASSERT_EQ(r.kind, Kind::message) << i;
    EXPECT_EQ(r.message.bytes.get(), sent[i].get()) << "bytes are shared, not copied";
    EXPECT_GE(r.message.stamp, last);
    last = r.message.stamp;
  }
  EXPECT_EQ(early.try_receive().kind, Kind::nothing);

  auto r = late.try_receive();
  ASSERT_EQ(r.kind, Kind::message);
  EXPECT_EQ(r.message.bytes.get(), sent[10].get());
  EXPECT_EQ(late.try_receive().kind, Kind::nothing);
}

TEST(FrameBus, WithoutSubscribersMessagesAreCountedAndDropped) {
  FrameBus bus;
  auto m = numbered(1, 1);
  std::weak_ptr<const std::vector<uint8_t>> watch = m;
  EXPECT_EQ(bus.publish(std::move(m)), 8u);
  EXPECT_TRUE(watch.expired()) << "a dropped message must not stay in the ring";
  EXPECT_EQ(bus.subscriber_count(), 0u);
  EXPECT_EQ(bus.pending(), 0u);

  auto sub = bus.subscribe();
  EXPECT_EQ(sub.try_receive().kind, Kind::nothing);
  {
    auto gone = bus.subscribe();
    EXPECT_EQ(bus.subscriber_count(), 2u);
  }
  EXPECT_EQ(bus.subscriber_count(), 1u);
}

TEST(FrameBus, SubscriberMoreThan256BehindLearnsHowManyItLost) {
  FrameBus bus;
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (uint32_t i = 0; i < 300; ++i) {
    bus.publish(numbered(0, i));
    ASSERT_EQ(fast.try_receive().kind, Kind::message);
  }
  EXPECT_EQ(bus.pending(), 256u);
  EXPECT_EQ(slow.queued(), 256u);
  EXPECT_EQ(fast.queued(), 0u);

  auto r = slow.try_receive();
  ASSERT_EQ(r.kind, Kind::lagged);
  EXPECT_EQ(r.lost, 44u);
  for (uint32_t i = 44; i < 300; ++i) {
    r = slow.try_receive();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(read_numbered(r.message.bytes).second, i);
  }
  EXPECT_EQ(slow.try_receive().kind, Kind::nothing);
  EXPECT_EQ(bus.pending(), 0u);

  // Exactly 256 behind is not a loss.
  for (uint32_t i = 0; i < 256; ++i) bus.publish(numbered(0, i));
  EXPECT_EQ(slow.try_receive().kind, Kind::message);
}

TEST(FrameBus, BytesAreReleasedOnceEverySubscriberTookThemOrLeft) {
  FrameBus bus;
  auto a = bus.subscribe();
  std::optional<Subscription> b = bus.subscribe();

  auto m = numbered(0, 0);
  std::weak_ptr<const std::vector<uint8_t>> watch = m;
  bus.publish(std::move(m));
  a.try_receive();  // taken and dropped at once
  EXPECT_FALSE(watch.expired()) << "b has not taken it yet";
  b->try_receive();
  EXPECT_TRUE(watch.expired());

  m = numbered(0, 1);
  watch = m;
  bus.publish(std::move(m));
  a.try_receive();
  EXPECT_FALSE(watch.expired());
  b.reset();  // leaving counts as having taken it
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(bus.pending(), 0u);
}

TEST(FrameBus, PendingIsTheLongestQueue) {
  FrameBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (uint32_t i = 0; i < 5; ++i) bus.publish(numbered(0, i));
  EXPECT_EQ(bus.pending(), 5u);
  for (int i = 0; i < 5; ++i) a.try_receive();
  EXPECT_EQ(bus.pending(), 5u);
  for (int i = 0; i < 3; ++i) b.try_receive();
  EXPECT_EQ(bus.pending(), 2u);
  EXPECT_EQ(b.queued(), 2u);
}

TEST(FrameBus, CloseDeliversWhatIsHeldThenSaysClosed) {
  FrameBus bus;
  auto sub = bus.subscribe();
  bus.publish(numbered(0, 0));
  bus.close();
  EXPECT_EQ(bus.publish(numbered(0, 1)), 8u);
  EXPECT_EQ(sub.try_receive().kind, Kind::message);
  EXPECT_EQ(sub.try_receive().kind, Kind::closed);
  EXPECT_EQ(sub.receive_for(10s).kind, Kind::closed);
  EXPECT_EQ(Subscription{}.try_receive().kind, Kind::closed);
}

TEST(FrameBus, ThreadWaitsWithTimeOutAndWakesForAMessageOrClose) {
  FrameBus bus;
  auto sub = bus.subscribe();
  EXPECT_EQ(sub.receive_for(20ms).kind, Kind::nothing);

  // The waits are far longer than the test may take: a wait that ends in
  // time was woken by the publisher, not by its time-out.
  auto waiting = std::async(std::launch::async, [&] { return sub.receive_for(30s); });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now
  bus.publish(numbered(0, 7));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "not woken by the message";
  Received got = waiting.get();
  ASSERT_EQ(got.kind, Kind::message);
  EXPECT_EQ(read_numbered(got.message.bytes).second, 7u);

  waiting = std::async(std::launch::async, [&] { return sub.receive_for(30s); });
  std::this_thread::sleep_for(50ms);
  bus.close();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "not woken by close";
  EXPECT_EQ(waiting.get().kind, Kind::closed);
}

TEST(FrameBus, CoroutineWaitsWithTimeOutAndWakesForAMessage) {
  FrameBus bus;
  auto sub = bus.subscribe();
  asio::io_context io;
  std::vector<Kind> kinds;
  std::thread publisher;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        kinds.push_back((co_await sub.async_receive_for(20ms)).kind);
        publisher = std::thread([&] { bus.publish(numbered(0, 1)); });
        // Far longer than the test may take: only the publisher can end it.
        kinds.push_back((co_await sub.async_receive_for(1h)).kind);
        bus.publish(numbered(0, 2));  // already there: no wait at all
        kinds.push_back((co_await sub.async_receive()).kind);
        kinds.push_back((co_await sub.async_receive_for(0ms)).kind);
      },
      asio::detached);
  io.run_for(20s);
  publisher.join();
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::nothing, Kind::message, Kind::message, Kind::nothing}));
}

TEST(FrameBus, CancellingACoroutineWaitThrowsOperationAborted) {
  FrameBus bus;
  auto sub = bus.subscribe();
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> outcome;
  asio::co_spawn(io, sub.async_receive(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Received) {
                   try {
                     if (e) std::rethrow_exception(e);
                     outcome = boost::system::error_code{};
                   } catch (const boost::system::system_error& err) {
                     outcome = err.code();
                   }
                 }));
  asio::steady_timer later(io, 10ms);
  later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(10s);  // bounds the test if cancellation were ignored
  ASSERT_TRUE(outcome.has_value()) << "the wait was not cancelled";
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  // The subscription is still usable afterwards.
  bus.publish(numbered(0, 0));
  EXPECT_EQ(sub.try_receive().kind, Kind::message);
}

// A runtime shut down while a coroutine waits destroys the waiting frame;
// later publishing must not touch the timer that went with it.
TEST(FrameBus, PublishingAfterAWaitingCoroutineWasDestroyedIsSafe) {
  FrameBus bus;
  auto sub = bus.subscribe();
  {
    asio::io_context io;
    asio::co_spawn(io, sub.async_receive(), asio::detached);
    io.poll();
  }
  EXPECT_EQ(bus.publish(numbered(0, 0)), 8u);
  EXPECT_EQ(sub.try_receive().kind, Kind::message);
}

// Several threads publish while thread and coroutine subscribers read and
// others come and go. Every subscriber sees each publisher's messages in
// order, without duplicates, and accounts for every message as received or
// lost. Run it under the sanitizers.
TEST(FrameBus, ConcurrentPublishersAndSubscribersStayConsistent) {
  constexpr uint32_t kPublishers = 4, kEach = 3000, kTotal = kPublishers * kEach;
  FrameBus bus;

  struct Tally {
    uint64_t received = 0, lost = 0;
    bool ordered = true;
    std::vector<int64_t> last = std::vector<int64_t>(kPublishers, -1);
    void take(const Received& r) {
      if (r.kind == Kind::lagged) lost += r.lost;
      if (r.kind != Kind::message) return;
      ++received;
      auto [from, n] = read_numbered(r.message.bytes);
      if (int64_t(n) <= last[from]) ordered = false;
      last[from] = n;
    }
    bool done() const { return received + lost >= kTotal; }
  };

  std::vector<Subscription> thread_subs;
  for (int i = 0; i < 2; ++i) thread_subs.push_back(bus.subscribe());
  auto coro_sub = bus.subscribe();
  std::vector<Tally> tallies(3);

  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      while (!tallies[i].done()) {
        auto r = thread_subs[i].receive_for(10s);
        if (r.kind == Kind::nothing) return;  // stuck: the counts below will show it
        tallies[i].take(r);
      }
    });
  }

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!tallies[2].done()) {
          auto r = co_await coro_sub.async_receive_for(10s);
          if (r.kind == Kind::nothing) co_return;
          tallies[2].take(r);
        }
      },
      asio::detached);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });

  std::atomic<bool> publishing{true};
  std::atomic<bool> pending_in_range{true};
  std::thread churn([&] {
    while (publishing) {
      auto s = bus.subscribe();
      s.try_receive();
      if (bus.pending() > FrameBus::kCapacity) pending_in_range = false;
      (void)bus.subscriber_count();
    }
  });

  std::vector<std::thread> publishers;
  for (uint32_t p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (uint32_t n = 0; n < kEach; ++n) {
        bus.publish(numbered(p, n));
        if (n % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : publishers) t.join();
  publishing = false;
  churn.join();
  for (auto& t : readers) t.join();
  for (auto& t : runners) t.join();

  EXPECT_TRUE(pending_in_range);
  for (size_t i = 0; i < tallies.size(); ++i) {
    EXPECT_TRUE(tallies[i].ordered) << "subscriber " << i;
    EXPECT_EQ(tallies[i].received + tallies[i].lost, kTotal) << "subscriber " << i;
  }
}

}  // namespace
}  // namespace tandro
