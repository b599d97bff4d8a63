// The relay link's dispatcher: one handler per message type, looked up in one
// table. A type not in the table, a frame that is no JSON object and one
// without a string "t" go to the operator event handler of its place.
//
// Handlers run on the connection's strand one message at a time; a handler
// that must wait (the password's key derivation, injection) suspends, and the
// next message is read only after it finishes, so messages keep their order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "agent/app_state.h"
#include "commands/injector.h"
#include "commands/uploads.h"
#include "core/json.h"
#include "link/access.h"
#include "link/protocol.h"
#include "link/relay_sink.h"

namespace tandro::link {

// Texts for the relay from other tasks (the direct channel's signalling);
// one forwarding task sends them in order.
struct OutgoingTexts {
  static constexpr size_t kCapacity = 4096;
  explicit OutgoingTexts(boost::asio::any_io_executor executor) : channel(executor, kCapacity) {}
  // False when the queue is full or the connection has ended.
  bool push(std::string text) { return channel.try_send(boost::system::error_code{}, std::move(text)); }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

// A watcher's messages from his direct channel, handed over by the WebRTC
// stack's threads; one task of the link reads them.
struct DirectInput {
  static constexpr size_t kCapacity = 1024;
  explicit DirectInput(boost::asio::any_io_executor executor) : channel(executor, kCapacity) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

// One relay connection as its handlers see it.
struct LinkSession {
  AppState app;
  boost::asio::any_io_executor strand;    // the connection's; every handler runs here
  input::Injector* injector = nullptr;  // the one thread that injects every operator's input
  std::shared_ptr<RelaySink> sink;
  std::shared_ptr<OutgoingTexts> texts;
  std::shared_ptr<Access> access;
  std::optional<json::Json> ice_servers;
  // The file upload of this connection, keyed by the place that began it.
  std::shared_ptr<files::Uploads> uploads = std::make_shared<files::Uploads>();
};

using Handler = boost::asio::awaitable<void> (*)(LinkSession&, const Envelope&, std::string_view text);

// The handler for a type; nothing for types that go to the operator event handler.
Handler handler_for(std::string_view type);

boost::asio::awaitable<void> dispatch(LinkSession& session, std::string_view text);

// Wires the access hooks of a new connection: senders on the strand,
// recounts after a dialog's answer posted back to the strand.
void wire_access(LinkSession& session);

}  // namespace tandro::link
