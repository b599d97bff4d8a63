// Full-screen records, kept apart from screen.cpp because they need the
// encoder: code that only publishes does not pull it in.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "screen/encode.h"
#include "screen/screen.h"

namespace tandro {
namespace {

namespace asio = boost::asio;

Result<Bytes> full_record(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
  auto image = encode_rect(rgb, width, capture::Rect{0, 0, width, height});
  if (!image) return fail_with(image.error());
  // encode_rect refuses sides above 65535, so both fit their fields.
  Bytes out;
  out.reserve(kFullHeader + image->size());
  append_full(out, static_cast<uint16_t>(width), static_cast<uint16_t>(height), *image);
  return out;
}

}  // namespace

std::vector<Bytes> full_frame(FrameView frame) {
  auto record = full_record(frame.rgb, frame.width, frame.height);
  if (!record) {
    log::err("capture", "не закодировал полный кадр: {}", record.error().with_causes());
    return {};
  }
  std::vector<Bytes> out;
  out.push_back(std::move(*record));
  return out;
}

asio::awaitable<std::optional<Bytes>> full_message(Screen snapshot, asio::any_io_executor blocking) {
  if (snapshot.rgb.empty()) co_return std::nullopt;
  // Hop onto the blocking pool for the encoding and back again. The token
  // must carry the executor: post(executor, use_awaitable) only runs a
  // dispatcher there and resumes the coroutine on its own executor, which
  // would encode on the runtime's thread after all. (A lambda coroutine with
  // captures, co_spawned and awaited, double-destroys its captures under GCC
  // 12, hence no co_spawn here.)
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(blocking, asio::use_awaitable));
  auto record = full_record(snapshot.rgb, snapshot.width, snapshot.height);
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

}  // namespace tandro
