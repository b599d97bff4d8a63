/*
 * Binds a TCP acceptor to the first address of host and port that can be opened, bound with
 * address reuse and put into the listening state, trying addresses in resolver order.
 */
#include "core/listen.h"

#include <optional>

namespace tandro::net {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<void> listen_on(tcp::acceptor& acceptor, const std::string& host, const std::string& port) {
  tcp::resolver resolver(acceptor.get_executor());
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail_with(Error(ec.message()).context("адрес " + host + ":" + port));

  std::optional<Error> last;
  for (const auto& entry : endpoints) {
    boost::system::error_code e;
    // Closing first drops whatever a previous address left half-open, so each attempt starts from
    // a closed acceptor.
    acceptor.close(e);
    acceptor.open(entry.endpoint().protocol(), e);
    if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) return {};
    last = Error(e.message()).context("не занять " + host + ":" + port);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // When resolution yields no entries, last stays empty and the fixed message is used.
  return fail_with(last.value_or(Error("could not resolve to any address")));
}

}  // namespace tandro::net
