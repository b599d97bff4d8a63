#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "record_decoder.h"
#include "screen/screen.h"

namespace tandro {
namespace {

namespace asio = boost::asio;

// A frame with some structure, so that any encoder has work to do.
Bytes gradient(uint32_t w, uint32_t h) {
  Bytes rgb(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 3);
      p[1] = uint8_t(y * 5);
      p[2] = uint8_t((x ^ y) * 7);
    }
  return rgb;
}

// The message holds exactly one full record of the frame's size whose image
// is a JPEG or PNG of that size.
void expect_full_record(const Bytes& message, uint32_t w, uint32_t h) {
  auto records = test::decode_message(message);
  ASSERT_TRUE(records) << records.error().with_causes();
  ASSERT_EQ(records->size(), 1u);
  const auto& r = (*records)[0];
  EXPECT_EQ(r.kind, RecordKind::full);
  EXPECT_EQ(r.width, w);
  EXPECT_EQ(r.height, h);
  ASSERT_FALSE(r.body.empty());
  EXPECT_TRUE(test::is_jpeg(r.body) || test::is_png(r.body));
  auto image = test::decode_image(r.body);
  ASSERT_TRUE(image) << image.error().with_causes();
  EXPECT_EQ(image->width, w);
  EXPECT_EQ(image->height, h);
}

TEST(FullFrame, WholeFrameBecomesOneFullRecord) {
  Bytes rgb = gradient(200, 120);
  auto list = full_frame({rgb, 200, 120});
  ASSERT_EQ(list.size(), 1u);
  expect_full_record(list[0], 200, 120);
}

TEST(FullFrame, EncodingFailureIsLoggedAndGivesNothing) {
  testing::internal::CaptureStderr();
  auto list = full_frame({{}, 0, 0});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(err.rfind("[capture] не закодировал полный кадр: ", 0), 0u) << err;
}

TEST(FullMessage, EncodesTheSnapshotOnTheBlockingPool) {
  asio::io_context io;
  asio::thread_pool pool(1);
  Screen snapshot{gradient(64, 48), 64, 48};
  std::optional<Bytes> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await full_message(snapshot, pool.get_executor()); },
      asio::detached);
  io.run();
  pool.join();
  ASSERT_TRUE(got);
  expect_full_record(*got, 64, 48);
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Where the encoding ran, told by the CPU time of the two threads: the
// caller's runtime must stay free while a whole screen is encoded.
TEST(FullMessage, EncodingRunsOnTheBlockingExecutorAndTheCallerResumesAtHome) {
  asio::io_context io, side;
  Screen snapshot{gradient(1920, 1080), 1920, 1080};
  std::optional<Bytes> got;
  bool home = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await full_message(snapshot, side.get_executor());
        home = io.get_executor().running_in_this_thread();
      },
      asio::detached);
  io.poll();  // up to the hop onto `side`
  ASSERT_FALSE(got);
  double side_ms = 0;
  std::thread worker([&] {
    const double t0 = thread_cpu_ms();
    side.run();
    side_ms = thread_cpu_ms() - t0;
  });
  worker.join();
  const double t0 = thread_cpu_ms();
  io.run();
  const double io_ms = thread_cpu_ms() - t0;
  ASSERT_TRUE(got);
  expect_full_record(*got, 1920, 1080);
  EXPECT_TRUE(home);
  EXPECT_GT(side_ms, 10 * io_ms) << "encoding took " << side_ms << " ms on the blocking executor and " << io_ms
                                 << " ms on the caller's";
}

TEST(FullMessage, EmptySnapshotGivesNoneWithoutEncoding) {
  asio::io_context io;
  asio::io_context never_run;  // any work handed here would never finish
  bool finished = false;
  std::optional<Bytes> got = Bytes{1};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await full_message(Screen{}, never_run.get_executor());
        finished = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace tandro
