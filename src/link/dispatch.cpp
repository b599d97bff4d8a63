/*
 * Routes each relay text message to a handler by its type; messages with no known type go to the
 * watcher at their place as operator input. Handlers run one at a time on the connection's strand.
 * Slow work, such as password key derivation or answering an offer, hops to the blocking pool and
 * back while the reader waits. Input from the relay and from a direct channel both pass through
 * operator_event, which checks it against the watcher's access state and offers it to the single
 * injector. wire_access connects the Access hooks to this session's sender, uploads and strand.
 */
#include "link/dispatch.h"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/input.h"
#include "core/log.h"
#include "rtc/session.h"
#include "enrol/secret.h"
#include "link/files_road.h"
#include "link/sender.h"
#include "screen/screen.h"

namespace tandro::link {
namespace {

namespace asio = boost::asio;

// Null when no watcher holds this place.
Смотрящий* watcher(LinkSession& s, uint8_t place) {
  auto it = s.access->watchers.find(place);
  return it == s.access->watchers.end() ? nullptr : &it->second;
}

asio::awaitable<void> on_ice(LinkSession& s, const Envelope& e, std::string_view) {
  // A message without servers clears the list, so later offers use no servers from the relay.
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
  // A missing code is handled as the empty string.
  const std::string code = text_member(*e.object, "code").value_or("");
  // False means on_code settled the code itself; only a possible password goes on to key
  // derivation.
  if (!on_code(*s.access, e.place, code)) co_return;
  // About 150 ms of key derivation: on the blocking pool, while this
  // connection reads nothing else.
  co_await asio::post(asio::bind_executor(s.app.blocking->get_executor(), asio::use_awaitable));
  const secret::Check check = secret::verify(code);
  // Back on the strand before Access is touched, since it belongs to the link's task.
  co_await asio::post(asio::bind_executor(s.strand, asio::use_awaitable));
  password_checked(*s.access, e.place, check);
}

// One operator event of watcher `w`, from the relay or the direct channel:
// gated on his access state, then injected on the one injecting thread, in
// arrival order.
asio::awaitable<void> operator_event(const AppState& app, input::Injector* injector, Смотрящий& w,
                                     std::string_view text) {
  std::optional<input::Event> injected;
  // The gate sees the access state as it is now; an event it rejects leaves injected empty.
  apply_operator_input(text, app, w.access->load(), w.op, [&injected](input::Event e) { injected = std::move(e); });
  if (!injected || injector == nullptr) co_return;
  // Created on the first injected event and kept on the watcher, so all of his events share one
  // source.
  if (!w.input) w.input = std::make_shared<input::OwnedSource>(*injector);
  // The injector types on its own thread; only an operator who sends far
  // faster than the desktop takes input waits here, and the link with him.
  auto source = w.input;
  asio::steady_timer room(co_await asio::this_coro::executor);
  // Retries every 10 ms while the injector refuses; if the source is closed meanwhile, the event
  // is dropped.
  while (!source->closed() && !source->injector().offer(source->id(), *injected)) {
    room.expires_after(std::chrono::milliseconds(10));
    co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> on_event(LinkSession& s, const Envelope& e, std::string_view text) {
  Смотрящий* w = watcher(s, e.place);
  if (w == nullptr) co_return;
  co_await operator_event(s.app, s.injector, *w, text);
}

// The direct channel's messages of one session, read on the link's strand:
// each goes through the same gate as the relay's, for as long as the watcher
// that made the session is the one at its place.
asio::awaitable<void> direct_reader(std::shared_ptr<DirectInput> in, std::weak_ptr<Access> weak,
                                    input::Injector* injector, uint8_t place,
                                    std::shared_ptr<std::atomic<uint8_t>> cell) {
  for (;;) {
    auto [ec, text] = co_await in->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The Access goes with its connection, and this reader then ends.
    auto access = weak.lock();
    if (!access) co_return;
    auto it = access->watchers.find(place);
    // The access cell tells a new watcher at the same place apart from the one that made this
    // session; a replaced watcher ends this reader.
    if (it == access->watchers.end() || it->second.access != cell) co_return;
    co_await operator_event(access->app, injector, it->second, text);
  }
}

asio::awaitable<void> on_offer(LinkSession& s, const Envelope& e, std::string_view) {
  Смотрящий* w = watcher(s, e.place);
  if (w == nullptr) co_return;
  const std::string sdp = text_member(*e.object, "sdp").value_or("");
  log::out("rtc", "предложение от оператора на месте {}, отвечаю", e.place);

  // Direct-channel input is queued here and read on the strand by direct_reader, not applied on
  // the stack's threads.
  auto in = std::make_shared<DirectInput>(s.strand);
  rtc::Wiring wiring;
  wiring.send_text = [texts = s.texts](std::string text) {
    if (!texts->push(std::move(text))) log::err("rtc", "сообщение для посредника не встало в очередь");
  };
  wiring.input = [in](std::string text) {
    // try_send drops a message the channel cannot take now, rather than blocking the caller.
    if (!in->channel.try_send(boost::system::error_code{}, std::move(text))) {
      log::err("rtc", "ввод из канала не встал в очередь, пропущен");
    }
  };
  wiring.slots = w->slots;
  wiring.place = e.place;
  // Copied before the hop, since the watcher may be gone or replaced by the time this resumes.
  auto cell = w->access;
  auto ice = s.ice_servers;

  // The stack answers within a few hundred milliseconds, off the runtime's
  // threads; no other relay message is read meanwhile, so the candidates
  // that follow the offer find its session.
  co_await asio::post(asio::bind_executor(s.app.blocking->get_executor(), asio::use_awaitable));
  auto answered = rtc::answer(sdp, ice, std::move(wiring));
  co_await asio::post(asio::bind_executor(s.strand, asio::use_awaitable));
  if (!answered) {
    log::err("rtc", "прямое соединение не поднялось: {}", answered.error().with_causes());
    co_return;
  }
  // The answer is queued to the relay even if the watcher has left meanwhile.
  s.texts->push(rtc_answer(e.place, answered->sdp));
  answered->session->answer_sent();
  w = watcher(s, e.place);
  if (w == nullptr || w->access != cell) co_return;  // he left meanwhile: the session goes with him
  // Closing the earlier direct channel of this watcher ends its reader.
  if (w->direct_input) w->direct_input->channel.close();
  w->rtc = std::move(answered->session);
  w->direct_input = in;
  asio::co_spawn(s.strand, direct_reader(in, s.access, s.injector, e.place, cell), asio::detached);
}

asio::awaitable<void> on_candidate(LinkSession& s, const Envelope& e, std::string_view) {
  Смотрящий* w = watcher(s, e.place);
  // Candidates for an unknown place, or before an answered offer, are dropped.
  if (w == nullptr || !w->rtc) co_return;
  auto member = e.object->find("candidate");
  // A missing member is parsed as an empty Json, so parse_candidate reports it.
  auto parsed = member == e.object->end() ? rtc::parse_candidate(json::Json()) : rtc::parse_candidate(*member);
  if (!parsed) {
    log::err("rtc", "кандидат не разобрался: {}", parsed.error().with_causes());
    co_return;
  }
  if (auto added = w->rtc->add_candidate(*parsed); !added) {
    log::err("rtc", "кандидат оператора не принят: {}", added.error().with_causes());
  }
}

// Built once on first use; std::less<> lets handler_for look up a string_view without building a
// string.
const std::map<std::string, Handler, std::less<>>& table() {
  static const std::map<std::string, Handler, std::less<>> t = {
      {"ice", on_ice},
      {"operator", on_operator_message},
      {"operator_gone", on_gone_message},
      {"code", on_code_message},
      {"rtc-offer", on_offer},
      {"rtc-ice", on_candidate},
      {"file-begin", on_file_message},
      {"file-chunk", on_file_message},
      {"file-end", on_file_message},
      {"file-cancel", on_file_message},
      {"file-get", on_file_get},
  };
  return t;
}

void start_sender_on(LinkSession& s, uint8_t place, const Смотрящий& w) {
  // Each new watcher gets a snapshot and subscription of its own.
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
  // Messages with no type, or a type not in the table, are handled as operator input for their
  // place.
  Handler h = e.type ? handler_for(*e.type) : nullptr;
  if (h != nullptr) {
    co_await h(session, e, text);
  } else {
    co_await on_event(session, e, text);
  }
}

void wire_access(LinkSession& s) {
  // Captures the session by reference; run_connection clears this hook during teardown.
  s.access->start_sender = [&s](uint8_t place, const Смотрящий& w) { start_sender_on(s, place, w); };
  s.access->cancel_upload = [uploads = s.uploads](uint8_t place) { uploads->operator_gone(place); };
  std::weak_ptr<Access> weak = s.access;
  auto strand = s.strand;
  // Called on the dialog's thread, so it only posts to the strand. The weak pointer makes an
  // answer that arrives after the connection ended do nothing.
  s.access->answered = [weak, strand] {
    asio::post(strand, [weak] {
      if (auto access = weak.lock()) обновить_надпись(access->watchers);
    });
  };
}

}  // namespace tandro::link
