// One connected operator as the relay link sees him: the watcher
// (`Смотрящий`), with the shared cells that his session sender, the consent
// dialog and the event handler read and write.
//
// Access states: 1 asking, 2 open, 3 refused, 4 code needed, 5 wrong,
// 6 locked. Every operator action is gated on the state being 2.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/injector.h"
#include "core/error.h"

namespace tandro::link {

inline constexpr uint8_t kAsking = 1;
inline constexpr uint8_t kOpen = 2;
inline constexpr uint8_t kRefused = 3;
inline constexpr uint8_t kCodeNeeded = 4;
inline constexpr uint8_t kWrong = 5;
inline constexpr uint8_t kLocked = 6;

// One data channel as the sender uses it: sends one piece and resumes when the
// channel has taken it. The direct-channel code fills the slots with these.
struct ChannelHandle {
  std::function<boost::asio::awaitable<Result<void>>(std::span<const uint8_t> piece)> send;
  // The channel behind it: a late close of one channel must not empty a
  // slot that another channel has filled since.
  const void* owner = nullptr;
};

// The watcher's two direct-channel slots. The lock is held only to copy,
// put or empty a handle, never during a send.
struct ChannelSlots {
  std::mutex mutex;
  std::optional<ChannelHandle> reliable;
  std::optional<ChannelHandle> fast;

  std::optional<ChannelHandle> get_reliable() {
    std::lock_guard lock(mutex);
    return reliable;
  }
  std::optional<ChannelHandle> get_fast() {
    std::lock_guard lock(mutex);
    return fast;
  }
  void clear() {
    std::lock_guard lock(mutex);
    reliable.reset();
    fast.reset();
  }
  void put(bool is_fast, ChannelHandle handle) {
    std::lock_guard lock(mutex);
    (is_fast ? fast : reliable) = std::move(handle);
  }
  // Empties the slot if `owner`'s channel is what it holds; true if it did.
  bool empty_if(bool is_fast, const void* owner) {
    std::lock_guard lock(mutex);
    auto& slot = is_fast ? fast : reliable;
    if (!slot || slot->owner != owner) return false;
    slot.reset();
    return true;
  }
};

}  // namespace tandro::link

namespace tandro::rtc {
class Session;
}

namespace tandro::link {

// Messages from the watcher's direct channel, in arrival order, for the
// link's task that gates and injects them like the relay's.
struct DirectInput;

struct Смотрящий {
  std::optional<std::string> op;
  std::optional<std::string> кто;
  std::optional<std::string> granted_op;
  std::shared_ptr<std::atomic<uint8_t>> access = std::make_shared<std::atomic<uint8_t>>(kCodeNeeded);
  std::shared_ptr<ChannelSlots> slots = std::make_shared<ChannelSlots>();
  // Tells the session sender to end at its next pass.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Counts the refused code attempts: a second wrong code leaves the state
  // as it was, yet the page must hear the answer to show its form again.
  std::shared_ptr<std::atomic<uint32_t>> refusals = std::make_shared<std::atomic<uint32_t>>(0);
  // Set while this watcher's consent dialog is on the screen.
  std::shared_ptr<std::atomic<bool>> dialog_open = std::make_shared<std::atomic<bool>>(false);

  // This operator's queue on the injecting thread, opened with his first
  // event; closing it (when the watcher leaves) drops what he still types
  // and releases what he holds down.
  std::shared_ptr<input::OwnedSource> input;

  // The direct channel's session, after the first answered offer; dropping
  // it takes the connection down.
  std::shared_ptr<rtc::Session> rtc;
  std::shared_ptr<DirectInput> direct_input;

  // `кто`; else "не представился (first 8 characters of op)"; else "не представился".
  std::string как_звать() const;
};

std::string назвать(const std::optional<std::string>& op, const std::optional<std::string>& кто);

}  // namespace tandro::link
