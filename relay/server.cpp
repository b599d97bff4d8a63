/*
 * Serves the relay's HTTP and WebSocket traffic on the one I/O thread. accept_loop spawns a
 * connection coroutine per accepted socket; it may complete a TLS handshake, then hands the stream
 * to serve_http. That loop answers plain requests through answer() and turns an upgrade on the
 * agent or operator path into agent_socket or page_socket. Each socket registers an Outbox with
 * the shared Switchboard and runs its reader and write_loop together until both end; a reader ends
 * its writer by killing the Outbox, whose kill hook closes the TCP socket. Hub holds the shared
 * state, and the Counted and PageFromAddress guards keep its counters in step.
 */
#include "server.h"

#include <map>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "access.h"
#include "core/listen.h"
#include "core/log.h"
#include "messages.h"
#include "outbox.h"
#include "routes.h"
#include "switchboard.h"

namespace tandro::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::empty_body>;
using namespace asio::experimental::awaitable_operators;
// With as_tuple, a failed operation hands back its error code as a value instead of throwing, so
// each await below checks ec itself.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Log lines one connection may cause beyond its arrival and departure; the
// rest is counted, so that a flood of messages is not a flood of lines.
constexpr int kLinesPerConnection = 100;

// What every connection shares; all of it lives on the one I/O thread.
struct Hub {
  // The switchboard takes only the two limits it enforces, copied out of the settings at
  // construction.
  Hub(std::shared_ptr<const Settings> s)
      : settings(std::move(s)),
        board(SwitchboardLimits{settings->limits.operators_per_machine, settings->limits.place_rest}) {}
  std::shared_ptr<const Settings> settings;
  Switchboard board;
  // Set only when start() was given a certificate; connection() uses its presence to choose TLS or
  // plain TCP.
  std::optional<ssl::context> tls;
  // Kept in step by Counted and compared with max_connections in accept_loop before a socket is
  // taken on.
  size_t connections = 0;
  // Entries are erased when their count reaches zero, so only addresses with an open operator
  // socket are present.
  std::map<std::string, size_t> pages_by_address;
  // Shared by every page_socket, so that refusals from all addresses together log at most one
  // warning per 10 seconds.
  std::chrono::steady_clock::time_point last_refused_warning{};
};

// One open connection, counted for as long as it lives.
struct Counted {
  explicit Counted(Hub& h) : hub(h) { ++hub.connections; }
  ~Counted() { --hub.connections; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Hub& hub;
};

// One operator socket from an address, counted while it lives.
struct PageFromAddress {
  PageFromAddress(Hub& h, std::string a) : hub(h), address(std::move(a)) { ++hub.pages_by_address[address]; }
  ~PageFromAddress() {
    auto it = hub.pages_by_address.find(address);
    if (--it->second == 0) hub.pages_by_address.erase(it);
  }
  PageFromAddress(const PageFromAddress&) = delete;
  PageFromAddress& operator=(const PageFromAddress&) = delete;
  Hub& hub;
  std::string address;
};

struct Traffic {
  uint64_t in_messages = 0, in_bytes = 0, out_messages = 0, out_bytes = 0, dropped = 0;
  int lines = 0;
  // True for the first 100 calls only; lines keeps counting past the limit.
  bool may_log() { return lines++ < kLinesPerConnection; }
};

Message text_message(std::string s) { return Message{std::make_shared<const std::string>(std::move(s)), false, nullptr}; }

// Outside text in a log line: control characters (a line break would forge a
// line) become spaces, and it is cut to a readable length.
std::string printable(std::string_view text, size_t max = 300) {
  // Bytes from 0x80 up are kept as they are, so multi-byte UTF-8 text survives.
  std::string out;
  for (char c : text) {
    // The cut falls only on a byte that starts a character (not 10xxxxxx), so a multi-byte
    // character is never split; with max 300 the output may reach 302 bytes before the ellipsis.
    if (out.size() >= max && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out += "…";
      break;
    }
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
  }
  return out;
}

// First 8 characters of the operator id, or a fixed label when the page sent none.
std::string short_id(const std::optional<std::string>& op) { return op ? op->substr(0, 8) : std::string("без op"); }

// The page's own control messages are logged (never their content: a code is
// a secret); the operator's input stream is only counted.
bool logged_type(std::string_view t) {
  return t == "code" || t == "caps" || t == "rtc-offer" || t == "monitor" || t == "sas" || t == "reboot" ||
         t == "clipboard" || t == "file-begin" || t == "file-end" || t == "file-cancel" || t == "file-get";
}

template <typename Ws>
void set_socket_options(Ws& ws, const Limits& limits, size_t message_max) {
  // With keep_alive_pings on, Beast pings a silent peer instead of dropping it at once; the
  // handshake timeout covers accept and the close handshake.
  websocket::stream_base::timeout t;
  t.handshake_timeout = limits.hello_timeout;
  t.idle_timeout = limits.idle_timeout;
  t.keep_alive_pings = true;
  ws.set_option(t);
  // A larger message fails the read, which ends the reader loop.
  ws.read_message_max(message_max);
}

template <typename Ws>
void kill_socket(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

template <typename Ws>
asio::awaitable<void> close_with(Ws& ws, websocket::close_code code) {
  // The close result is discarded; a failed close only leaves the socket to be destroyed.
  co_await ws.async_close(websocket::close_reason(code), tuple);
}

// A refusal the page shows and never retries.
template <typename Ws>
asio::awaitable<void> refuse(Ws& ws, std::string_view refusal) {
  // The refusal goes out as a text frame, then the policy_error close tells the page not to dial
  // again.
  ws.text(true);
  const std::string m = refusal_message(refusal);
  co_await ws.async_write(asio::buffer(m), tuple);
  co_await close_with(ws, websocket::close_code::policy_error);
}

template <typename Stream>
asio::awaitable<void> plain_answer(Stream& stream, unsigned version, http::status status) {
  http::response<http::string_body> res{status, version};
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple);
}

template <typename Ws>
asio::awaitable<void> write_loop(Ws& ws, Outbox& box, Traffic& traffic) {
  // next() yields nothing once the outbox is killed or drained while finishing, which ends the
  // loop.
  while (auto m = co_await box.next()) {
    ws.binary(m->binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(*m->bytes), tuple);
    // This runs before the error check, so every message taken from the outbox is reported written
    // whether or not the write succeeded.
    Outbox::written(*m);
    if (ec) {
      // Killing the outbox fires its kill hook, which closes the socket and ends the reader
      // running alongside.
      box.kill();
      co_return;
    }
    ++traffic.out_messages;
    traffic.out_bytes += n;
  }
  // A finished outbox (its machine detached) gets a going_away close; a killed one is already
  // closed and gets none.
  if (box.finishing() && !box.closed()) co_await close_with(ws, websocket::close_code::going_away);
}

// ---- agents ----

void agent_text(Hub& hub, const Hello& hello, std::string_view text, Traffic& traffic) {
  // Parses only the envelope (type, place, line); the forwarded message is the agent's original
  // text unchanged.
  auto t = read_agent_text(text);
  if (!t) {
    ++traffic.dropped;
    if (traffic.may_log()) log::err("relay", "машина {}: текст не объект JSON, отброшен", hello.number);
    return;
  }
  if (t->type == "rtc-answer" || t->type == "rtc-ice") {
    // Delivered to the page that made the offer, named by "slot"; an agent
    // that names none can only mean its one operator; a place that is not
    // one is nobody's.
    Message m = text_message(std::string(text));
    // Three cases: a valid place sends to that place, e.g. place 3 reaches the page at place 3; a
    // place field that is present but not a valid place drops the message; no place field reaches
    // the page only when exactly one page is attached.
    const bool delivered = t->place         ? hub.board.to_page(hello.number, static_cast<uint8_t>(*t->place), std::move(m))
                           : t->names_place ? false
                                            : hub.board.to_only_page(hello.number, std::move(m));
    if (!delivered) {
      ++traffic.dropped;
      if (traffic.may_log()) log::err("relay", "машина {}: {} некому отдать", hello.number, t->type);
    } else if (t->type == "rtc-answer" && traffic.may_log()) {
      log::out("relay", "{}/{}: rtc-answer", hello.number, t->place ? std::to_string(*t->place) : "?");
    }
  } else if (t->type == "журнал") {
    // Journal lines pass through printable, so an agent cannot inject line breaks into the relay's
    // log.
    if (t->journal_line && traffic.may_log()) log::out("relay", "журнал {}: {}", hello.number, printable(*t->journal_line));
  } else if (t->type == "health") {
    // Kept by nobody yet: a monitoring page would read it here.
  } else {
    ++traffic.dropped;
    if (traffic.may_log()) log::err("relay", "машина {}: сообщение «{}» некуда отдать", hello.number, printable(t->type, 40));
  }
}

template <typename Ws>
asio::awaitable<void> agent_reader(Ws& ws, Hub& hub, const Hello& hello, Outbox& box, Traffic& traffic) {
  beast::flat_buffer buffer;
  for (;;) {
    // The flat buffer holds one whole message; it is emptied at the end of each iteration.
    auto [ec, n] = co_await ws.async_read(buffer, tuple);
    if (ec) break;
    ++traffic.in_messages;
    traffic.in_bytes += n;
    const auto data = buffer.cdata();
    const char* bytes = static_cast<const char*>(data.data());
    const size_t size = data.size();
    if (ws.got_text()) {
      agent_text(hub, hello, std::string_view(bytes, size), traffic);
    } else if (!hello.addressed) {
      // An agent without addressed frames has one picture for everyone.
      hub.board.to_all_pages(hello.number, Message{std::make_shared<const std::string>(bytes, size), true, nullptr});
    } else if (size == 0 ||
               !hub.board.to_page(hello.number, static_cast<uint8_t>(bytes[0]),
                                  Message{std::make_shared<const std::string>(bytes + 1, size - 1), true, nullptr})) {
      ++traffic.dropped;  // for an operator who has just left
    }
    buffer.consume(buffer.size());
  }
  // The reader ends on any read error, including the socket being closed; killing the outbox then
  // ends write_loop, since the && below waits for both.
  box.kill();
}

template <typename Stream>
asio::awaitable<void> agent_socket(websocket::stream<Stream> ws, Request req, std::shared_ptr<Hub> hub,
                                   std::string peer) {
  const Limits& limits = hub->settings->limits;
  // Options must be set before the accept so the handshake timeout applies to it.
  set_socket_options(ws, limits, limits.agent_message_max);
  auto [aec] = co_await ws.async_accept(req, tuple);
  if (aec) co_return;

  // The hello comes first and soon; a socket that sends nothing is dropped.
  beast::flat_buffer buffer;
  // The flag is shared with the timer handler and outlives this frame, so a timer firing after the
  // hello arrived does nothing even if cancel came too late.
  auto hello_done = std::make_shared<bool>(false);
  asio::steady_timer hello_timer(ws.get_executor(), limits.hello_timeout);
  hello_timer.async_wait([&ws, hello_done](beast::error_code ec) {
    if (!ec && !*hello_done) kill_socket(ws);
  });
  auto [rec, rn] = co_await ws.async_read(buffer, tuple);
  *hello_done = true;
  hello_timer.cancel();
  if (rec) co_return;
  // A binary first message is refused like a malformed hello.
  Result<Hello> hello = ws.got_text() ? read_hello(beast::buffers_to_string(buffer.data()))
                                      : fail("привет не текстом");
  if (!hello) {
    log::err("relay", "{}: привет не принят: {}", peer, hello.error().with_causes());
    co_await close_with(ws, websocket::close_code::policy_error);
    co_return;
  }
  // Admission is checked after the hello is parsed, since the number and secret come from it.
  if (!admit_agent(hub->settings->rules, hello->number, hello->secret)) {
    log::err("relay", "машина {} ({}) не принята: секрет привязки не сошёлся", hello->number, peer);
    co_await close_with(ws, websocket::close_code::policy_error);
    co_return;
  }
  auto box = std::make_shared<Outbox>(ws.get_executor(), limits.agent_queue_max);
  // A second connection for a number already attached is refused with try_again_later, leaving the
  // first in place.
  if (!hub->board.attach_agent(hello->number, box, hello->many_operators)) {
    log::err("relay", "номер {} уже на связи, второе соединение ({}) не принято", hello->number, peer);
    co_await close_with(ws, websocket::close_code::try_again_later);
    co_return;
  }
  // The hook is set only after attach succeeds, so an outbox that never joined the board has none.
  box->set_kill_hook([&ws] { kill_socket(ws); });
  log::out("relay", "машина {} на связи (версия {}, {})", hello->number, printable(hello->version, 40), peer);
  // Pushed before the loops start, so the ICE list is the first message the agent receives.
  if (hub->settings->ice_servers) box->push(text_message(ice_message(*hub->settings->ice_servers)));

  Traffic traffic;
  // Both coroutines run concurrently; the expression completes when both have returned.
  co_await (agent_reader(ws, *hub, *hello, *box, traffic) && write_loop(ws, *box, traffic));
  // Passing this box lets detach_agent ignore the call if the number is attached to another
  // connection.
  hub->board.detach_agent(hello->number, box.get());
  box->kill();
  log::out("relay", "машина {} отключилась: от неё {} сообщ. ({} Б), ей {} ({} Б), отброшено {}", hello->number,
           traffic.in_messages, traffic.in_bytes, traffic.out_messages, traffic.out_bytes, traffic.dropped);
}

// ---- operator pages ----

template <typename Ws>
asio::awaitable<void> page_reader(Ws& ws, Hub& hub, const std::string& number, uint8_t place, Outbox& box,
                                  Traffic& traffic) {
  const Limits& limits = hub.settings->limits;
  // Handed along with each message this page sends to the agent's outbox; the reader only compares
  // it with page_in_flight_max.
  auto in_flight = std::make_shared<size_t>(0);
  asio::steady_timer wait(ws.get_executor());
  beast::flat_buffer buffer;
  for (;;) {
    // A page that sends faster than its machine takes is not read on: its
    // own socket backs up, nobody else's.
    while (*in_flight > limits.page_in_flight_max && !box.closed() && !box.finishing()) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(tuple);
    }
    if (box.closed()) break;
    auto [ec, n] = co_await ws.async_read(buffer, tuple);
    if (ec) break;
    ++traffic.in_messages;
    traffic.in_bytes += n;
    const auto data = buffer.cdata();
    std::optional<PageText> t;
    // Binary frames leave t empty and are dropped like text that fails page_text_for_agent, which
    // also takes the page's place.
    if (ws.got_text()) t = page_text_for_agent(std::string_view(static_cast<const char*>(data.data()), data.size()), place);
    buffer.consume(buffer.size());
    if (!t) {
      ++traffic.dropped;
      if (traffic.may_log()) log::err("relay", "{}/{}: сообщение страницы не объект JSON или не её, отброшено", number, place);
      continue;
    }
    if (logged_type(t->type) && traffic.may_log()) log::out("relay", "{}/{} → машине: {}", number, place, t->type);
    // A false result means the agent is gone or its queue refused the message; either way this
    // page stops reading.
    if (!hub.board.to_agent(number, Message{std::make_shared<const std::string>(std::move(t->for_agent)), false, in_flight})) {
      break;  // the machine has gone
    }
  }
  // A finishing outbox is left alone so write_loop can drain it and send the going_away close.
  if (!box.finishing()) box.kill();
}

template <typename Stream>
asio::awaitable<void> page_socket(websocket::stream<Stream> ws, Request req, Routed routed, std::shared_ptr<Hub> hub,
                                  std::string address) {
  const Limits& limits = hub->settings->limits;
  const std::string& number = routed.number;
  {
    auto it = hub->pages_by_address.find(address);
    // The per-address check comes first, before any switchboard lookup or WebSocket accept, and
    // answers with a plain 503.
    if (it != hub->pages_by_address.end() && it->second >= limits.pages_per_address) {
      if (std::chrono::steady_clock::now() - hub->last_refused_warning > std::chrono::seconds(10)) {
        hub->last_refused_warning = std::chrono::steady_clock::now();
        log::err("relay", "с {} уже {} страниц, новые не принимаю", address, it->second);
      }
      co_await plain_answer(ws.next_layer(), req.version(), http::status::service_unavailable);
      co_return;
    }
  }
  // A machine that is not here: no socket, and the page dials again later.
  if (!hub->board.has_agent(number)) {
    co_await plain_answer(ws.next_layer(), req.version(), http::status::not_found);
    co_return;
  }
  // Counted from here on, so a page refused after this point still held a slot until it returns.
  PageFromAddress counted(*hub, address);
  Offered offered;
  if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end()) offered = offered_key(it->value());
  // The decorator must be set before async_accept, since it shapes the handshake response; with no
  // valid offer no protocol is echoed.
  ws.set_option(websocket::stream_base::decorator([echo = offered.echo](websocket::response_type& res) {
    if (echo) res.set(http::field::sec_websocket_protocol, *echo);
  }));
  set_socket_options(ws, limits, limits.page_message_max);
  auto [aec] = co_await ws.async_accept(req, tuple);
  if (aec) co_return;

  // Admission runs after the accept so that a refusal can be delivered in-band and shown by the
  // page.
  PageVerdict verdict = admit_page(hub->settings->rules, number, offered.key);
  if (verdict.refusal) {
    log::out("relay", "{}: отказ странице ({}): {}", number, address, *verdict.refusal);
    co_await refuse(ws, *verdict.refusal);
    co_return;
  }
  auto box = std::make_shared<Outbox>(ws.get_executor(), limits.page_queue_max);
  const Switchboard::Joined joined = hub->board.join_page(number, box, routed.op, verdict.name);
  // The agent can leave between has_agent and here; the page then gets going_away without a
  // refusal and dials again.
  if (joined.result == Switchboard::Join::offline) {
    co_await close_with(ws, websocket::close_code::going_away);
    co_return;
  }
  if (joined.result == Switchboard::Join::busy) {
    log::out("relay", "{}: отказ странице ({}): busy", number, address);
    co_await refuse(ws, "busy");
    co_return;
  }
  // The place is fixed for this connection and names the page in every addressed frame and log
  // line.
  const uint8_t place = joined.place;
  box->set_kill_hook([&ws] { kill_socket(ws); });
  log::out("relay", "{}/{}: пришёл оператор {} ({})", number, place, short_id(routed.op), address);

  Traffic traffic;
  co_await (page_reader(ws, *hub, number, place, *box, traffic) && write_loop(ws, *box, traffic));
  // The box pointer stops leave_page from freeing a place that a later page now holds.
  hub->board.leave_page(number, place, box.get());
  box->kill();
  log::out("relay", "{}/{}: оператор ушёл: от него {} сообщ. ({} Б), ему {} ({} Б), отброшено {}", number, place,
           traffic.in_messages, traffic.in_bytes, traffic.out_messages, traffic.out_bytes, traffic.dropped);
}

// ---- HTTP ----

http::response<http::string_body> answer(const Request& req, const Routed& routed, const Hub& hub) {
  http::response<http::string_body> res;
  res.version(req.version());
  // The connection stays open only when the request asked for it; serve_http reads this back to
  // decide whether to loop.
  res.keep_alive(req.keep_alive());
  switch (routed.target) {
    case Target::page:
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = page_for(routed.number);
      break;
    case Target::style:
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/css; charset=utf-8");
      res.body() = std::string(style_sheet());
      break;
    case Target::ice:
      if (hub.settings->ice_servers) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        // Served in compact JSON and not cached, so a changed list takes effect on the next fetch.
        res.body() = json::compact(*hub.settings->ice_servers);
      } else {
        res.result(http::status::not_found);
      }
      break;
    case Target::agent_socket:
    case Target::operator_socket:  // reached only without an upgrade
      res.result(http::status::upgrade_required);
      break;
    case Target::method_not_allowed:
      res.result(http::status::method_not_allowed);
      break;
    case Target::not_found:
      res.result(http::status::not_found);
      break;
  }
  // Sets Content-Length from the body, zero for the status-only answers.
  res.prepare_payload();
  return res;
}

template <typename Stream>
asio::awaitable<void> serve_http(Stream stream, std::shared_ptr<Hub> hub, std::string address) {
  const Limits& limits = hub->settings->limits;
  beast::flat_buffer buffer;
  for (;;) {
    // Each request head gets its own deadline, so a slow or idle client is dropped after
    // head_timeout.
    beast::get_lowest_layer(stream).expires_after(limits.head_timeout);
    // A fresh parser per request, while the buffer is kept so bytes already read for the next
    // request carry over.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(limits.head_max);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple);
    if (ec == http::error::header_limit) {
      // Answered as HTTP/1.1, since the version of an over-long head is not available here.
      co_await plain_answer(stream, 11, http::status::request_header_fields_too_large);
      break;
    }
    if (ec) break;
    Request req = parser.release();
    const Routed routed = route(std::string_view(req.method_string()), std::string_view(req.target()));
    // An upgrade on any other path is answered like a plain request, and a socket path without an
    // upgrade gets 426 from answer().
    if (websocket::is_upgrade(req) &&
        (routed.target == Target::agent_socket || routed.target == Target::operator_socket)) {
      // From here the WebSocket keeps its own time-outs.
      beast::get_lowest_layer(stream).expires_never();
      // The HTTP stream moves into the WebSocket, so this coroutine serves nothing more after the
      // socket ends.
      websocket::stream<Stream> ws(std::move(stream));
      if (routed.target == Target::agent_socket) {
        co_await agent_socket(std::move(ws), std::move(req), hub, std::move(address));
      } else {
        co_await page_socket(std::move(ws), std::move(req), routed, hub, std::move(address));
      }
      co_return;
    }
    auto res = answer(req, routed, *hub);
    const bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple);
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  // Only the sending side is shut down, letting the peer read the last answer before the socket is
  // destroyed.
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<Hub> hub) {
  // Lives for the whole coroutine, including the TLS handshake and any WebSocket session.
  Counted counted(*hub);
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto remote = socket.remote_endpoint(ec);
  // An address that cannot be read becomes "?", so every such connection counts against the same
  // per-address limit.
  std::string address = ec ? std::string("?") : remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  if (!hub->tls) {
    co_await serve_http(std::move(stream), hub, std::move(address));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *hub->tls);
  // The handshake runs under the same deadline as a request head; serve_http sets a new one per
  // request.
  beast::get_lowest_layer(tls).expires_after(hub->settings->limits.head_timeout);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, tuple);
  if (hec) co_return;
  co_await serve_http(std::move(tls), hub, std::move(address));
}

// Completion handler of co_spawn: e is null when the coroutine returned normally.
void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::err("relay", "соединение оборвалось с ошибкой: {}", x.what());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Hub> hub) {
  asio::steady_timer pause(acceptor.get_executor());
  auto last_warning = std::chrono::steady_clock::time_point{};
  // Shared by both warnings below, so together they log at most once per 10 seconds.
  auto warn = [&](std::string_view what) {
    if (std::chrono::steady_clock::now() - last_warning < std::chrono::seconds(10)) return;
    last_warning = std::chrono::steady_clock::now();
    log::err("relay", "{}", what);
  };
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    // Aborted means the acceptor was closed, which ends the loop for good.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, or a peer that gave up before it was taken: the
      // listener itself is fine.
      warn(fmt::format("не принял соединение: {}", ec.message()));
      // The 50 ms pause keeps a persistent error such as running out of descriptors from spinning
      // the loop.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple);
      continue;
    }
    if (hub->connections >= hub->settings->limits.max_connections) {
      warn(fmt::format("уже {} соединений, новые не принимаю", hub->connections));
      // The socket is already accepted; it is destroyed at the end of the iteration with no answer
      // sent.
      continue;  // the socket closes as it goes
    }
    // The hub is shared by pointer, so it lives as long as the accept loop or any connection holds
    // it.
    asio::co_spawn(acceptor.get_executor(), connection(std::move(socket), hub), log_failure);
  }
}

}  // namespace

// Builds the hub, loads TLS when a certificate is set, binds, and spawns the accept loop on io;
// the returned port is the one actually bound.
Result<uint16_t> start(asio::io_context& io, std::shared_ptr<const Settings> settings) {
  auto hub = std::make_shared<Hub>(settings);
  if (settings->certificate_file) {
    hub->tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    // Leaves TLS 1.2 and later as the only protocols the server accepts.
    hub->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                          ec);
    hub->tls->use_certificate_chain_file(*settings->certificate_file, ec);
    if (ec) return fail_with(Error(ec.message()).context("сертификат " + *settings->certificate_file));
    // key_file is dereferenced without a check; settings_from_args refuses a certificate without a
    // key.
    hub->tls->use_private_key_file(*settings->key_file, ssl::context::pem, ec);
    if (ec) return fail_with(Error(ec.message()).context("ключ сертификата " + *settings->key_file));
  }

  tcp::acceptor acceptor(io);
  if (auto listening = net::listen_on(acceptor, settings->host, settings->port); !listening) {
    return fail_with(listening.error());
  }
  // Read from the bound socket, so asking for port 0 reports the port the system chose.
  const uint16_t port = acceptor.local_endpoint().port();
  // A host containing a colon is taken as IPv6 and printed in brackets, e.g. [::1]:8090.
  const bool v6 = settings->host.find(':') != std::string::npos;
  log::out("relay", "слушаю {}://{}{}{}:{}", hub->tls ? "wss" : "ws", v6 ? "[" : "", settings->host, v6 ? "]" : "", port);
  asio::co_spawn(io, accept_loop(std::move(acceptor), hub), log_failure);
  return port;
}

}  // namespace tandro::relay
