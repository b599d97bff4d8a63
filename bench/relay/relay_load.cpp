// Load for tandro-relay, for measuring it from outside (measure.sh):
//
//   relay_load idle PORT COUNT     COUNT agents say hello and stay, answering
//                                  pings, until the process is killed
//   relay_load stream PORT MIB SIZE  one agent streams MIB mebibytes in
//                                  messages of SIZE bytes to one page
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

// Builds the agent's hello message, splicing the number into the "id" field as it is given;
// callers pass only digits.
std::string hello(const std::string& number) {
  return R"({"id":")" + number + R"(","version":"1.58.0","адресные_кадры":true,"сеанс_на_каждого":true})";
}

// Connects over TCP, then performs the WebSocket handshake on the target path with host
// "localhost". A failure in either step throws into the awaiting coroutine.
asio::awaitable<void> open(Ws& ws, const tcp::endpoint& ep, const std::string& target) {
  co_await beast::get_lowest_layer(ws).async_connect(ep, asio::use_awaitable);
  co_await ws.async_handshake("localhost", target, asio::use_awaitable);
}

// Shared by every coroutine. All of them run on the one thread inside io.run(), so plain ints are
// enough. ready counts agents that sent hello, failed counts agents whose coroutine threw, and
// live counts agents still reading.
int ready = 0, failed = 0, live = 0;

// If connecting, the handshake or the hello write throws, ready and live stay untouched and the
// spawn's completion handler counts the agent in failed instead.
asio::awaitable<void> idle_agent(tcp::endpoint ep, std::string number) {
  Ws ws(co_await asio::this_coro::executor);
  co_await open(ws, ep, "/agent");
  const std::string h = hello(number);
  co_await ws.async_write(asio::buffer(h), asio::use_awaitable);
  ++ready;
  ++live;
  beast::flat_buffer buffer;
  for (;;) {  // reading answers the relay's pings
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // Any read error, including the relay closing the connection, ends the agent quietly, so it
    // leaves live without entering failed.
    if (ec) break;
    // Discards each message so the buffer does not grow over a long run.
    buffer.consume(buffer.size());
  }
  --live;
}

// Agent ids are 900000000 + i, so a count of 3 gives 900000000 to 900000002. The reporting loop
// never ends, so io.run() blocks until the process is killed.
int idle(asio::io_context& io, const tcp::endpoint& ep, int count) {
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(io, idle_agent(ep, std::to_string(900000000 + i)), [](std::exception_ptr e) {
        if (e) ++failed;
      });
      // In batches, so the listen queue never overflows.
      while (i + 1 - ready - failed >= 256) {
        // Agents still pending are those spawned (i + 1) minus ready and failed. For example, at i
        // = 299 with 40 ready there are 260 pending, which is at least 256, so the loop sleeps 2
        // ms and checks again.
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    // Reporting starts only once every agent has either said hello or failed.
    while (ready + failed < count) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    // Agents the relay dropped since are not counted as held.
    for (;;) {
      std::printf("live %d (of %d tried, %d never got in)\n", live, count, failed);
      std::fflush(stdout);
      t.expires_after(std::chrono::seconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  io.run();
  return 0;
}

int stream(asio::io_context& io, const tcp::endpoint& ep, long mib, size_t size) {
  // For example, 64 MiB gives 67108864 bytes.
  const long long total = mib << 20;
  double seconds = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Ws agent(io), page(io);
    co_await open(agent, ep, "/agent");
    const std::string h = hello("500000001");
    co_await agent.async_write(asio::buffer(h), asio::use_awaitable);
    co_await open(page, ep, "/op/500000001?op=bench");
    beast::flat_buffer buffer;
    co_await agent.async_read(buffer, asio::use_awaitable);  // "operator"
    const std::string told = beast::buffers_to_string(buffer.data());
    const auto at = told.find("\"slot\":");
    // Reads the slot number that follows "slot": in the first message the agent receives after the
    // page opens.
    const int slot = std::stoi(told.substr(at + 7));
    const auto begin = std::chrono::steady_clock::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::string message(size, 'x');
      // The first byte of every message carries the slot.
      message[0] = static_cast<char>(slot);
      agent.binary(true);
      // Counts size - 1 bytes per message, leaving out the slot byte. With total 1048576 and size
      // 65537 it sends 16 messages.
      for (long long sent = 0; sent < total; sent += static_cast<long long>(size - 1)) {
        co_await agent.async_write(asio::buffer(message), asio::use_awaitable);
      }
    }, asio::detached);
    long long got = 0;
    beast::flat_buffer in;
    while (got < total) {
      got += static_cast<long long>(co_await page.async_read(in, asio::use_awaitable));
      in.consume(in.size());
    }
    // Timing spans from just before the sender starts until the page has read total bytes.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Closing both sockets ends the remaining work so that io.run() can return.
    beast::get_lowest_layer(agent).close();
    beast::get_lowest_layer(page).close();
  }, [](std::exception_ptr e) {
    // Rethrows so that a failure escapes io.run() instead of printing a rate.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  std::printf("streamed %ld MiB in %zu-byte messages in %.2f s: %.1f MiB/s\n", mib, size, seconds, mib / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "relay_load idle PORT COUNT | relay_load stream PORT MIB SIZE\n");
    return 2;
  }
  rlimit limit{};
  // Raises the soft open-file limit to the hard limit so that idle mode can hold many sockets.
  // Failure is ignored.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  asio::io_context io(1);
  // The relay is expected on loopback. std::stoi throws on a non-numeric port.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(argv[2])));
  const std::string mode = argv[1];
  if (mode == "idle") return idle(io, ep, std::stoi(argv[3]));
  if (mode == "stream" && argc >= 5) return stream(io, ep, std::stol(argv[3]), std::stoul(argv[4]));
  // An unknown mode, or stream with fewer than five arguments, exits with 2, the same code as the
  // usage error.
  return 2;
}
