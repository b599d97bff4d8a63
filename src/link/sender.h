// The session sender: one task per watcher that carries the frame bus to that
// operator, and send_binary, which picks the road for each message.
//
// The sender announces the monitors and the version, reports each change of
// the access state while the session is not open, sends a first full picture
// when it opens and then forwards every bus message. It ends when a relay
// send fails, the bus closes, or its watcher's `stop` is set (the watcher left
// or the relay connection ended).
//
// Roads, per message: the fast data channel for messages of video records
// only, the reliable data channel for anything else, the relay as fallback.
// A failing direct road is emptied (with a budget cut) and the message goes
// on down the list. Whenever the road changes, a full picture is requested,
// since messages still queued on the road left behind could arrive after
// the new road's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/app_state.h"
#include "link/relay_sink.h"
#include "link/watcher.h"

namespace tandro::link {

inline constexpr auto kDirectDeadline = std::chrono::seconds(1);

enum class Road : uint8_t { none, fast, reliable, relay };

// What send_binary needs; `last_road` is the sender's own record of the road
// its previous message took.
struct Roads {
  RelaySink* relay = nullptr;
  ChannelSlots* slots = nullptr;
  Budget budget;
  uint8_t place = 0;
  Road* last_road = nullptr;
  const AppState::Shared<bool>* full_frame_requested = nullptr;
};

// True when the message was handed to some road; false when even the relay
// send failed.
boost::asio::awaitable<bool> send_binary(std::span<const uint8_t> message, Roads roads);

// True when the message is not empty and consists of video records only.
bool only_video(std::span<const uint8_t> message);

// The busy marker "tandro-session.busy" beside the executable: written while
// any watcher's session is open, at most every 10 seconds process-wide, and
// never deleted (the updater treats an old time as no session).
void mark_busy(std::chrono::steady_clock::time_point now);

struct SenderStart {
  AppState app;
  Screen snapshot;
  Subscription receiver;
  std::shared_ptr<RelaySink> relay;
  std::shared_ptr<ChannelSlots> slots;
  std::shared_ptr<std::atomic<uint8_t>> access;
  std::shared_ptr<std::atomic<bool>> stop;
  uint8_t place = 0;
  // Refused code attempts (optional): each is reported, even when the state
  // stays the same.
  std::shared_ptr<std::atomic<uint32_t>> refusals;
};

// Spawns the session sender on `executor`; returns at once.
void запустить_отправку(boost::asio::any_io_executor executor, SenderStart start);

// The sender itself (for tests that await it).
boost::asio::awaitable<void> session_sender(SenderStart start);

}  // namespace tandro::link
