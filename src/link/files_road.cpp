/*
 * Handles a watcher's file messages and gives the two roads by which file records reach that one
 * operator, each record prefixed with its place byte by addressed(). Both roads spawn send_to on
 * the connection's strand, so every relay write goes through the strand. The upload road posts
 * each write and forgets it. The fetch road blocks its caller on a future until the write finishes
 * or 60 seconds pass. Each handler first looks the place up in the watchers table, and without a
 * watcher the message is dropped.
 */
#include "link/files_road.h"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

namespace tandro::link {
namespace {

namespace asio = boost::asio;

// How long a fetch record may wait for its relay write; after that the delivery reports false and
// the fetch stops.
constexpr auto kRelayTakesAPiece = std::chrono::seconds(60);

// The sink and the message are taken by value, so the coroutine frame keeps both alive after the
// lambda that spawned it has returned.
asio::awaitable<bool> send_to(std::shared_ptr<RelaySink> sink, std::vector<uint8_t> message) {
  co_return co_await sink->send_binary(message);
}

}  // namespace

files::Uploads::Reply reply_to(const LinkSession& s, uint8_t place) {
  // The send's result is discarded: an upload reply that the relay refuses is lost silently.
  return [sink = s.sink, strand = s.strand, place](Bytes record) {
    asio::co_spawn(strand, send_to(sink, addressed(place, record)), asio::detached);
  };
}

files::Delivery delivery_to(const LinkSession& s, uint8_t place, const Смотрящий& w) {
  // Runs on the fetch's worker thread. The stop flag is shared with the watcher, so a watcher who
  // has left ends the fetch before the next record is written.
  return [sink = s.sink, strand = s.strand, stop = w.stop, place](Bytes record) -> bool {
    if (stop->load() || sink->closed()) return false;
    // Blocking on the future only works off the strand. Called from the strand, the spawned send
    // could not run until this wait gave up.
    auto written = asio::co_spawn(strand, send_to(sink, addressed(place, record)), asio::use_future);
    if (written.wait_for(kRelayTakesAPiece) != std::future_status::ready) return false;
    // The stop flag is checked again, so a watcher who left during the write still ends the fetch.
    return written.get() && !stop->load();
  };
}

asio::awaitable<void> on_file_message(LinkSession& s, const Envelope& e, std::string_view) {
  auto it = s.access->watchers.find(e.place);
  // An unknown place, a frame that is no JSON object, or one without a type is ignored with no
  // reply.
  if (it == s.access->watchers.end() || !e.object || !e.type) co_return;
  // The watcher's access state is read at this moment and passed on; Uploads decides what that
  // state allows.
  s.uploads->handle(e.place, it->second.access->load(), *e.type, *e.object, reply_to(s, e.place));
}

asio::awaitable<void> on_file_get(LinkSession& s, const Envelope& e, std::string_view) {
  auto it = s.access->watchers.find(e.place);
  // A fetch needs the watcher's access to be exactly kOpen; any other state drops the request
  // silently.
  if (it == s.access->watchers.end() || it->second.access->load() != kOpen || !e.object) co_return;
  std::string path;
  // A missing or non-string "path" leaves the path empty, and it is still handed to start_fetch.
  if (auto p = e.object->find("path"); p != e.object->end() && p->is_string()) path = p->get<std::string>();
  files::start_fetch(std::move(path), delivery_to(s, e.place, it->second));
}

}  // namespace tandro::link
