// The run mode's shared state, built once at start-up and copied into every
// task and thread that needs it. Every member is a shared handle or a plain
// flag, so a copy is cheap and all copies see the same cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "places/health.h"
#include "screen/budget.h"
#include "screen/frame_bus.h"
#include "screen/screen.h"

namespace tandro {

inline constexpr uint8_t kNoMonitor = 255;

struct AppState {
  // The last published picture, and every outgoing binary message.
  std::shared_ptr<SharedScreen> screen = std::make_shared<SharedScreen>();
  FrameBus bus;

  // Encoding of full pictures for new viewers happens here, never on the
  // async runtime's own threads.
  std::shared_ptr<boost::asio::thread_pool> blocking = std::make_shared<boost::asio::thread_pool>(2);

  template <typename T>
  using Shared = std::shared_ptr<std::atomic<T>>;

  Shared<bool> full_frame_requested = std::make_shared<std::atomic<bool>>(false);
  Shared<bool> cursor_shape_requested = std::make_shared<std::atomic<bool>>(false);
  Shared<bool> viewer_decodes_video = std::make_shared<std::atomic<bool>>(false);
  Shared<bool> keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  Shared<uint8_t> selected_monitor = std::make_shared<std::atomic<uint8_t>>(kNoMonitor);
  Shared<uint8_t> shown_monitor = std::make_shared<std::atomic<uint8_t>>(kNoMonitor);
  // Nothing sets it on this platform; while set, no input is injected and the
  // capture and cursor loops idle.
  Shared<bool> secure_desktop = std::make_shared<std::atomic<bool>>(false);

  // The one-time access code of this process. Never logged.
  std::shared_ptr<const std::string> code;

  Budget budget = Budget::create();
  Health health = Health::create();
  bool consent_disabled = false;
};

}  // namespace tandro
