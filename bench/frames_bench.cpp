// Frame bus and frame records: publishing, receiving on threads and in
// coroutines, fan-out to several subscribers, and building one capture
// cycle's message. "allocs" counts heap allocations made by the benchmark's
// own thread per iteration (the publisher's side).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/pieces.h"
#include "screen/frame_bus.h"
#include "screen/records.h"
#include "screen/screen.h"

namespace {

thread_local uint64_t t_allocations = 0;

}  // namespace

// Counting replacements of the global allocation functions. Weak, so a
// benchmark file that needs its own wins; then the counter stays at zero and
// the "allocs" figures are left out (see allocations_counted).
__attribute__((weak)) void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((weak)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tandro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool allocations_counted() {
  uint64_t before = t_allocations;
  auto* p = new int(1);
  benchmark::DoNotOptimize(p);
  delete p;
  return t_allocations != before;
}

void report_allocations(benchmark::State& state, uint64_t before) {
  if (!allocations_counted()) return;
  state.counters["allocs"] =
      benchmark::Counter(double(t_allocations - before), benchmark::Counter::kAvgIterations);
}

MessageBytes message_of(size_t n) { return std::make_shared<const std::vector<uint8_t>>(n, 0x42); }

void BM_PublishNoSubscriber(benchmark::State& state) {
  FrameBus bus;
  auto m = message_of(1000);
  uint64_t before = t_allocations;
  for (auto _ : state) benchmark::DoNotOptimize(bus.publish(m));
  report_allocations(state, before);
}
BENCHMARK(BM_PublishNoSubscriber);

// Publish and take on one thread: the cost of the bus itself.
void BM_PublishAndTake(benchmark::State& state) {
  FrameBus bus;
  std::vector<Subscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe());
  auto m = message_of(1000);
  uint64_t before = t_allocations;
  for (auto _ : state) {
    bus.publish(m);
    for (auto& s : subs) benchmark::DoNotOptimize(s.try_receive());
  }
  report_allocations(state, before);
}
BENCHMARK(BM_PublishAndTake)->Arg(1)->Arg(4);

// Publishing while subscribers wait on threads: the publisher's cost with
// wake-ups, and how many messages the receivers lost keeping up.
void BM_PublishToWaitingThreads(benchmark::State& state) {
  FrameBus bus;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0}, lost{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < state.range(0); ++i) {
    readers.emplace_back([&, sub = bus.subscribe()]() mutable {
      while (!stop) {
        auto r = sub.receive_for(10ms);
        if (r.kind == Received::Kind::message) received.fetch_add(1, std::memory_order_relaxed);
        if (r.kind == Received::Kind::lagged) lost.fetch_add(r.lost, std::memory_order_relaxed);
      }
    });
  }
  while (bus.subscriber_count() < size_t(state.range(0))) std::this_thread::yield();
  auto m = message_of(1000);
  uint64_t before = t_allocations;
  for (auto _ : state) bus.publish(m);
  report_allocations(state, before);
  stop = true;
  for (auto& t : readers) t.join();
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PublishToWaitingThreads)->Arg(1)->Arg(4)->UseRealTime();

// Round trip: the benchmark thread publishes one message and waits on a
// second bus for the coroutine subscriber's answer. Measures wake-up latency
// of a waiting coroutine plus that of a waiting thread.
void BM_CoroutineRoundTrip(benchmark::State& state) {
  FrameBus to_coroutine, back;
  auto answer = back.subscribe();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::co_spawn(
      io,
      [&, sub = to_coroutine.subscribe()]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await sub.async_receive_for(1s);
          if (r.kind == Received::Kind::closed) co_return;
          if (r.kind == Received::Kind::message) back.publish(r.message.bytes);
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  while (to_coroutine.subscriber_count() == 0) std::this_thread::yield();

  auto m = message_of(1000);
  uint64_t before = t_allocations;
  for (auto _ : state) {
    to_coroutine.publish(m);
    auto r = answer.receive_for(1s);
    if (r.kind != Received::Kind::message) state.SkipWithError("no answer");
  }
  report_allocations(state, before);
  to_coroutine.close();
  work.reset();
  runner.join();
}
BENCHMARK(BM_CoroutineRoundTrip)->UseRealTime();

// Throughput into a coroutine subscriber on another thread.
void BM_PublishToCoroutine(benchmark::State& state) {
  FrameBus bus;
  asio::io_context io;
  std::atomic<uint64_t> lost{0};
  auto work = asio::make_work_guard(io);
  asio::co_spawn(
      io,
      [&, sub = bus.subscribe()]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await sub.async_receive_for(1s);
          if (r.kind == Received::Kind::closed) co_return;
          if (r.kind == Received::Kind::lagged) lost += r.lost;
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  while (bus.subscriber_count() == 0) std::this_thread::yield();
  auto m = message_of(1000);
  uint64_t before = t_allocations;
  for (auto _ : state) bus.publish(m);
  report_allocations(state, before);
  bus.close();
  work.reset();
  runner.join();
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PublishToCoroutine)->UseRealTime();

// One typical capture cycle's records, built into a reused buffer: 20 cached
// tiles, 4 JPEG patches of 12 KB, 30 stores.
void BM_BuildCycleRecords(benchmark::State& state) {
  std::vector<uint8_t> jpeg(12 * 1024, 0x11);
  Bytes message;
  uint64_t before = t_allocations;
  for (auto _ : state) {
    message.clear();
    for (uint16_t i = 0; i < 20; ++i) append_cached(message, uint16_t(i * 64), 0, i);
    for (uint16_t i = 0; i < 4; ++i) append_patch(message, uint16_t(i * 128), 64, 128, 64, jpeg);
    for (uint16_t i = 0; i < 30; ++i) append_store(message, uint16_t(i * 64 % 1920), 64, uint16_t(100 + i));
    benchmark::DoNotOptimize(message.data());
  }
  report_allocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations() * message.size()));
}
BENCHMARK(BM_BuildCycleRecords);

// A cycle's message handed to the bus (one subscriber) and cut into reliable
// pieces by the receiving session, as the direct road does.
void BM_CycleToReliablePieces(benchmark::State& state) {
  std::vector<uint8_t> jpeg(12 * 1024, 0x11);
  FrameBus bus;
  auto sub = bus.subscribe();
  rtc::Bytes piece;
  for (auto _ : state) {
    Bytes message;
    for (uint16_t i = 0; i < 20; ++i) append_cached(message, uint16_t(i * 64), 0, i);
    for (uint16_t i = 0; i < 4; ++i) append_patch(message, uint16_t(i * 128), 64, 128, 64, jpeg);
    for (uint16_t i = 0; i < 30; ++i) append_store(message, uint16_t(i * 64 % 1920), 64, uint16_t(100 + i));
    send_frame(bus, std::move(message));
    auto r = sub.try_receive();
    const auto& bytes = *r.message.bytes;
    for (size_t i = 0; i < rtc::reliable_piece_count(bytes.size()); ++i) {
      rtc::reliable_piece(bytes, i, piece);
      benchmark::DoNotOptimize(piece.data());
    }
  }
}
BENCHMARK(BM_CycleToReliablePieces);

}  // namespace
}  // namespace tandro
