/*
 * Dials the relay and runs one WebSocket connection at a time, over plain TCP or TLS.
 * parse_address splits the URL. dial_once resolves the host, connects and, for wss, does the TLS
 * handshake, then run_connection does the WebSocket handshake, sends the hello and reads messages
 * until the stream fails. The reader loop, the forwarder, the health reporter and the journal
 * uploader all run on the connection's strand and share one RelaySink and one LinkSession.
 * dial_forever repeats dial_once, with a pause that resets after a connection that was up and
 * grows after a failure.
 */
#include "link/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/log.h"
#include "link/dispatch.h"
#include "link/protocol.h"
#include "places/journal.h"
#include "update/service.h"
#include "update/update_state.h"

namespace tandro::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Pasted text and file pieces are the largest things the relay passes on.
constexpr size_t kMaxIncoming = 8 * 1024 * 1024;
// Bounds both the TCP connect in dial_once and the WebSocket handshake in run_connection.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// The error's text is the system message, and its context names the step that failed.
Error from(const boost::system::error_code& ec, std::string context) {
  return Error(ec.message()).context(std::move(context));
}

// Sends the outgoing text queue to the sink in order. It ends when the channel is closed, because
// its receive then reports an error, or when a send fails; run_connection's teardown stops it this
// way.
asio::awaitable<void> forwarder(std::shared_ptr<OutgoingTexts> texts, std::shared_ptr<RelaySink> sink) {
  for (;;) {
    auto [ec, text] = co_await texts->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!co_await sink->send_text(text)) co_return;
  }
}

// Sends one report at once and then one every `every` until the sink closes. Each round reads the
// service and update state on the blocking pool, builds the report there and returns to the strand
// before sending.
asio::awaitable<void> health_reporter(Health health, std::shared_ptr<RelaySink> sink,
                                      std::shared_ptr<asio::thread_pool> blocking, std::chrono::milliseconds every) {
  auto home = co_await asio::this_coro::executor;
  asio::steady_timer timer(home);
  while (!sink->closed()) {
    // The service and update files are read off the runtime's threads.
    co_await asio::post(asio::bind_executor(blocking->get_executor(), asio::use_awaitable));
    const bool installed = service::установлена();
    const std::string state = update::состояние();
    const bool itself = update::обновляться_самой();
    std::string report = health.with([&](const HealthData& d) {
      return health_report(d, installed, state, itself, std::chrono::steady_clock::now());
    });
    // Back on the connection's strand before the sink is used, so this send cannot overlap the
    // other writers of the stream.
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (!co_await sink->send_text(report)) co_return;
    timer.expires_after(every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The wait comes first, so the first batch goes out about one period after the connection is up.
// Each batch is the whole pending journal queue, sent one line per message.
asio::awaitable<void> journal_uploader(std::shared_ptr<RelaySink> sink, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Checked after the wait, so no entries are taken from the queue for a connection that has
    // already ended.
    if (sink->closed()) co_return;
    auto batch = secret_link::забрать_очередь();
    while (!batch.empty()) {
      if (!co_await sink->send_text(journal_line(batch.front()))) {
        // Entries not sent wait for the next connection.
        secret_link::вернуть_в_очередь(std::move(batch));
        co_return;
      }
      batch.pop_front();
    }
  }
}

template <typename Ws>
asio::awaitable<Result<void>> run_connection(Ws& ws, const Address& address, std::string number, AppState app,
                                             LinkOptions options) {
  auto strand = co_await asio::this_coro::executor;
  // Clears the connect deadline set in dial_once; from here the WebSocket timeouts below govern
  // the stream.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kConnectTimeout;
  // With keep-alive pings on, Beast pings a quiet relay and fails the read once the idle timeout
  // passes with nothing received.
  timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.idle_timeout);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  // The URL as it is, and no headers beyond the handshake's own.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // A frame larger than this fails the read, which ends the connection.
  ws.read_message_max(kMaxIncoming);
  if (auto [ec] = co_await ws.async_handshake(address.host_header, address.target, asio::as_tuple(asio::use_awaitable));
      ec) {
    co_return fail_with(from(ec, "рукопожатие WebSocket"));
  }
  log::out("link", "на связи с посредником, номер {}", number);

  // The sink's only way to the stream. It sets the frame type for each message, so two writes must
  // never interleave.
  auto write = [&ws](bool binary, asio::const_buffer data) -> asio::awaitable<boost::system::error_code> {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(data, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  };
  LinkSession session;
  session.app = app;
  session.strand = strand;
  session.injector = options.injector;
  session.sink = std::make_shared<RelaySink>(strand, write);
  session.texts = std::make_shared<OutgoingTexts>(strand);
  // A fresh Access for each connection, so watchers and returning operators do not carry over to
  // the next one.
  session.access = std::make_shared<Access>();
  session.access->app = app;
  // Installs the Access hooks before any message is read.
  wire_access(session);

  // The binding secret never crosses a connection without TLS.
  std::optional<std::string> secret;
  // The secret is fetched only for wss with a provider present; otherwise the hello carries none.
  if (address.tls && options.binding_secret) secret = options.binding_secret();
  // A hello that cannot be sent fails the dial, so dial_forever lengthens its pause as after a
  // failed connect.
  if (!co_await session.sink->send_text(hello(number, secret))) {
    co_await session.sink->close();
    co_return fail("привет не ушёл");
  }

  // The helpers are detached and end by themselves once the channel and the sink are closed during
  // teardown.
  asio::co_spawn(strand, forwarder(session.texts, session.sink), asio::detached);
  asio::co_spawn(strand, health_reporter(app.health, session.sink, app.blocking, options.health_every),
                 asio::detached);
  asio::co_spawn(strand, journal_uploader(session.sink, options.journal_every), asio::detached);

  take_hand_back(*session.access);

  beast::flat_buffer buffer;
  for (;;) {
    // Any read error, including the idle timeout and the relay's close, ends the loop, and this
    // counts as a normal end.
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    if (ws.got_text()) {
      const auto data = buffer.cdata();
      const std::string text(static_cast<const char*>(data.data()), data.size());
      buffer.consume(buffer.size());
      // Awaited inline: no further frame is read until this message is handled, which keeps the
      // relay's messages in order.
      co_await dispatch(session, text);
    } else {
      buffer.consume(buffer.size());
    }
  }

  // The connection is over: nothing writes to the stream after this, and
  // every watcher's sender and the helper tasks end.
  beast::error_code ignored;
  // The socket is closed first, so any later write to the stream fails at once.
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_await session.sink->close();
  session.texts->channel.close();
  end_all(*session.access);
  session.uploads->link_ended();
  // Cleared so that nothing can start a sender for this ended connection through the hook.
  session.access->start_sender = nullptr;
  co_return Result<void>{};
}

}  // namespace

Result<Address> parse_address(std::string_view url) {
  Address a;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else {
    return fail("адрес посредника не ws:// и не wss://: {}", url);
  }
  // The authority ends at the first '/' or '?'. With neither, the whole rest is the authority and
  // the target is empty.
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty()) return fail("в адресе посредника нет узла: {}", url);
  a.host_header = std::string(authority);
  // Bracketed IPv6: host loses the brackets, but host_header keeps them.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("в адресе посредника не закрыта скобка: {}", url);
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("неверный порт в адресе посредника: {}", url);
      a.port = std::string(after.substr(1));
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(authority.substr(0, colon));
    a.port = std::string(authority.substr(colon + 1));
  } else {
    a.host = std::string(authority);
  }
  if (a.host.empty()) return fail("в адресе посредника нет узла: {}", url);
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  if (a.port.find_first_not_of("0123456789") != std::string::npos || a.port.size() > 5) {
    return fail("неверный порт в адресе посредника: {}", url);
  }
  a.target = target.empty() ? "/" : std::string(target);
  if (a.target.front() == '?') a.target = "/" + a.target;
  return a;
}

// Examples: 1 → 2, 8 → 16, 16 → 30, 30 → 30.
std::chrono::seconds next_pause(std::chrono::seconds pause) {
  return std::min(pause * 2, std::chrono::seconds(30));
}

asio::awaitable<Result<void>> dial_once(std::string address, std::string number, AppState app, LinkOptions options) {
  auto parsed = parse_address(address);
  if (!parsed) co_return fail_with(parsed.error());
  const Address a = *parsed;
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(a.host, a.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail_with(from(rec, "узел " + a.host));

  beast::tcp_stream tcp_stream(executor);
  // This one deadline covers all the resolved endpoints, which async_connect tries in turn.
  tcp_stream.expires_after(kConnectTimeout);
  if (auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable)); cec) {
    co_return fail_with(from(cec, "соединение с " + a.host + ":" + a.port));
  }
  tcp_stream.socket().set_option(tcp::no_delay(true));

  if (!a.tls) {
    Plain ws(std::move(tcp_stream));
    co_return co_await run_connection(ws, a, std::move(number), std::move(app), std::move(options));
  }

  // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured)
  // and the host name checked against the certificate.
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  // A certificate whose names do not match the URL's host fails the handshake.
  tls.set_verify_callback(ssl::host_name_verification(a.host));
  Secure ws(std::move(tcp_stream), tls);
  // Sends the host name in the TLS hello (SNI) so the relay can present the certificate for it.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), a.host.c_str())) {
    co_return fail("имя узла для TLS не задать");
  }
  if (auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      hec) {
    co_return fail_with(from(hec, "рукопожатие TLS"));
  }
  co_return co_await run_connection(ws, a, std::move(number), std::move(app), std::move(options));
}

asio::awaitable<void> dial_forever(std::string address, std::string number, AppState app, LinkOptions options) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Starts at 1 s, so the first failure waits 2 s.
  std::chrono::seconds pause(1);
  for (;;) {
    // Each connection on a strand of its own: its reader, helpers and
    // senders never use the stream at once.
    auto strand = asio::make_strand(executor);
    // Awaited, so at most one connection is up at a time.
    auto result = co_await asio::co_spawn(strand, dial_once(address, number, app, options), asio::use_awaitable);
    if (!result) {
      log::err("link", "не дозвонился до {}: {}", address, result.error().with_causes());
      pause = next_pause(pause);
    } else {
      log::out("link", "посредник закрыл связь, переподключаюсь");
      // A connection that was up resets the pause, so a relay that keeps closing is redialled
      // every second.
      pause = std::chrono::seconds(1);
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tandro::link
