// Full-screen records, kept apart from screen.cpp because they need the
// encoder: code that only publishes does not pull it in.
#include <boost/asio/co_spawn.hpp>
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

// Runs where it is spawned: on the blocking pool.
asio::awaitable<std::optional<Bytes>> encode_snapshot(Screen snap) {
  auto record = full_record(snap.rgb, snap.width, snap.height);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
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
  // Named rather than built inside the co_await expression: GCC 12 may
  // destroy a temporary with a non-trivial destructor there twice.
  auto encode = encode_snapshot(std::move(snapshot));
  co_return co_await asio::co_spawn(blocking, std::move(encode), asio::use_awaitable);
}

}  // namespace tandro
