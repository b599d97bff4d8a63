#include "link/dispatch.h"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/input.h"
#include "enrol/secret.h"
#include "link/files_road.h"
#include "link/sender.h"
#include "screen/screen.h"

namespace tandro::link {
namespace {

namespace asio = boost::asio;

Смотрящий* watcher(LinkSession& s, uint8_t place) {
  auto it = s.access->watchers.find(place);
  return it == s.access->watchers.end() ? nullptr : &it->second;
}

asio::awaitable<void> on_ice(LinkSession& s, const Envelope& e, std::string_view) {
  if (auto it = e.object->find("servers"); it != e.object->end()) {
    s.ice_servers = *it;
  } else {
    s.ice_servers.reset();
  }
  co_return;
}

asio::awaitable<void> on_operator_message(LinkSession& s, const Envelope& e, std::string_view) {
  on_operator(*s.access, e.place, text_member(*e.object, "op"), text_member(*e.object, "кто"));
  co_return;
}

asio::awaitable<void> on_gone_message(LinkSession& s, const Envelope& e, std::string_view) {
  on_operator_gone(*s.access, e.place);
  co_return;
}

asio::awaitable<void> on_code_message(LinkSession& s, const Envelope& e, std::string_view) {
  const std::string code = text_member(*e.object, "code").value_or("");
  if (!on_code(*s.access, e.place, code)) co_return;
  // About 150 ms of key derivation: on the blocking pool, while this
  // connection reads nothing else.
  co_await asio::post(asio::bind_executor(s.app.blocking->get_executor(), asio::use_awaitable));
  const secret::Check check = secret::verify(code);
  co_await asio::post(asio::bind_executor(s.strand, asio::use_awaitable));
  password_checked(*s.access, e.place, check);
}

// The direct channel's signalling joins here as its module arrives; until
// then these messages are dropped like any message whose row condition fails.
asio::awaitable<void> not_handled_here(LinkSession&, const Envelope&, std::string_view) { co_return; }

const std::map<std::string, Handler, std::less<>>& table() {
  static const std::map<std::string, Handler, std::less<>> t = {
      {"ice", on_ice},
      {"operator", on_operator_message},
      {"operator_gone", on_gone_message},
      {"code", on_code_message},
      {"rtc-offer", not_handled_here},
      {"rtc-ice", not_handled_here},
      {"file-begin", on_file_message},
      {"file-chunk", on_file_message},
      {"file-end", on_file_message},
      {"file-cancel", on_file_message},
      {"file-get", on_file_get},
  };
  return t;
}

// Operator events: injected on the one injecting thread, in arrival order.
asio::awaitable<void> on_event(LinkSession& s, const Envelope& e, std::string_view text) {
  Смотрящий* w = watcher(s, e.place);
  if (w == nullptr) co_return;
  std::optional<input::Event> injected;
  apply_operator_input(text, s.app, w->access->load(), w->op, [&injected](input::Event e) { injected = std::move(e); });
  if (!injected || s.injector == nullptr) co_return;
  if (!w->input) w->input = std::make_shared<input::OwnedSource>(*s.injector);
  // The injector types on its own thread; only an operator who sends far
  // faster than the desktop takes input waits here, and the link with him.
  auto source = w->input;
  asio::steady_timer room(co_await asio::this_coro::executor);
  while (!source->closed() && !source->injector().offer(source->id(), *injected)) {
    room.expires_after(std::chrono::milliseconds(10));
    co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void start_sender_on(LinkSession& s, uint8_t place, const Смотрящий& w) {
  SessionStart start = snapshot_and_subscribe(*s.app.screen, s.app.bus);
  запустить_отправку(s.strand, SenderStart{s.app, std::move(start.snapshot), std::move(start.subscription), s.sink,
                                           w.slots, w.access, w.stop, place, w.refusals});
}

}  // namespace

Handler handler_for(std::string_view type) {
  const auto& t = table();
  auto it = t.find(type);
  return it == t.end() ? nullptr : it->second;
}

asio::awaitable<void> dispatch(LinkSession& session, std::string_view text) {
  Envelope e = envelope(text);
  Handler h = e.type ? handler_for(*e.type) : nullptr;
  if (h != nullptr) {
    co_await h(session, e, text);
  } else {
    co_await on_event(session, e, text);
  }
}

void wire_access(LinkSession& s) {
  s.access->start_sender = [&s](uint8_t place, const Смотрящий& w) { start_sender_on(s, place, w); };
  s.access->cancel_upload = [uploads = s.uploads](uint8_t place) { uploads->operator_gone(place); };
  std::weak_ptr<Access> weak = s.access;
  auto strand = s.strand;
  s.access->answered = [weak, strand] {
    asio::post(strand, [weak] {
      if (auto access = weak.lock()) обновить_надпись(access->watchers);
    });
  };
}

}  // namespace tandro::link
