// The relay's listener: HTTP and WebSocket over TCP, or over TLS when the
// settings name a certificate and key. Everything runs on one I/O thread
// (the caller's io_context.run()); the switchboard and every queue belong to it.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/error.h"
#include "settings.h"

namespace tandro::relay {

// Binds host:port (each resolved address in turn, keeping the last error),
// prints "[relay] слушаю {ws|wss}://host:port" and starts serving on io. The
// answer is the port bound (useful when port 0 was asked for).
Result<uint16_t> start(boost::asio::io_context& io, std::shared_ptr<const Settings> settings);

}  // namespace tandro::relay
