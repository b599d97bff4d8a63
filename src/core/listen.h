// Listening on a host and port for a TCP server of ours.
//
// Tries each address the host resolves to in turn and keeps the first that
// opens, binds (address reuse on) and listens; the error names the last
// failure, "не занять host:port". The acceptor is left closed on failure.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace tandro::net {

Result<void> listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, const std::string& port);

}  // namespace tandro::net
