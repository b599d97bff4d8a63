/*
 * Routes messages between one agent and its operator pages, keyed by machine number. Each room
 * holds the agent's Outbox and, created on the first join, 256 page slots with the time each was
 * last freed. attach_agent creates the room and detach_agent erases it; pages join and leave by
 * place, and both leaving and delivery check the Outbox pointer so a stale connection cannot
 * disturb a newer one. A page that cannot keep up is killed rather than reported as undelivered.
 */
#include "switchboard.h"

#include "core/log.h"
#include "messages.h"

namespace tandro::relay {
namespace {

Message text(std::string s) { return Message{std::make_shared<const std::string>(std::move(s)), false, nullptr}; }

}  // namespace

bool Switchboard::attach_agent(const std::string& number, std::shared_ptr<Outbox> agent, bool many_operators) {
  // operator[] creates the room on first attach; a room that already has an agent refuses the
  // second.
  Room& room = rooms_[number];
  if (room.agent) return false;
  room.agent = std::move(agent);
  room.many_operators = many_operators;
  return true;
}

void Switchboard::detach_agent(const std::string& number, const Outbox* agent) {
  auto it = rooms_.find(number);
  // The pointer check makes a late detach from an old connection a no-op once the number belongs
  // to another.
  if (it == rooms_.end() || it->second.agent.get() != agent) return;
  // The pages are closed without a refusal: they dial again, and find the
  // machine when it is back.
  if (auto& places = it->second.places) {
    for (auto& page : places->pages) {
      if (page) page->finish();
    }
  }
  // Erasing the room also forgets each place's rest time.
  rooms_.erase(it);
}

bool Switchboard::has_agent(const std::string& number) const {
  auto it = rooms_.find(number);
  return it != rooms_.end() && it->second.agent != nullptr;
}

Switchboard::Joined Switchboard::join_page(const std::string& number, std::shared_ptr<Outbox> page,
                                           const std::optional<std::string>& op,
                                           const std::optional<std::string>& name) {
  auto it = rooms_.find(number);
  if (it == rooms_.end() || !it->second.agent) return {Join::offline, 0};
  Room& room = it->second;
  // Without many_operators a machine takes one page at a time.
  const size_t allowed = room.many_operators ? limits_.operators_per_machine : 1;
  if (room.page_count >= allowed) return {Join::busy, 0};
  if (!room.places) room.places = std::make_unique<Places>();
  auto& pages = room.places->pages;
  auto& freed_at = room.places->freed_at;
  // Round the places from where the last one was given, skipping resting ones.
  const auto now = std::chrono::steady_clock::now();
  // Places are tried from next_place onward, wrapping through uint8_t: with next_place 250, i = 10
  // gives place 4.
  for (int i = 0; i < 256; ++i) {
    const uint8_t place = static_cast<uint8_t>(room.next_place + i);
    if (pages[place]) continue;
    // A zero freed_at means the place was never used; otherwise it rests for place_rest after its
    // last page left.
    if (freed_at[place] != std::chrono::steady_clock::time_point{} && now - freed_at[place] < limits_.place_rest) {
      continue;
    }
    // The agent is told about the operator before the page takes the place; if the agent's queue
    // refuses, the join fails as busy and no slot is used.
    if (!room.agent->push(text(operator_message(place, op, name)))) return {Join::busy, 0};
    pages[place] = std::move(page);
    ++room.page_count;
    room.next_place = static_cast<uint8_t>(place + 1);
    return {Join::joined, place};
  }
  return {Join::busy, 0};
}

void Switchboard::leave_page(const std::string& number, uint8_t place, const Outbox* page) {
  auto it = rooms_.find(number);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  // Only the page that still holds this place may free it.
  if (!room.places || room.places->pages[place].get() != page) return;
  room.places->pages[place].reset();
  room.places->freed_at[place] = std::chrono::steady_clock::now();
  --room.page_count;
  // An agent that cannot take the notice is killed rather than left unaware that the place was
  // freed.
  if (!room.agent->push(text(operator_gone_message(place)))) room.agent->kill();
}

bool Switchboard::to_agent(const std::string& number, Message message) {
  auto it = rooms_.find(number);
  if (it == rooms_.end() || !it->second.agent) return false;
  return it->second.agent->push(std::move(message));
}

// Always true: a refused push kills the page, and the closed check keeps the error from being
// logged twice.
bool Switchboard::deliver(const std::string& number, uint8_t place, Outbox& page, Message message) {
  if (page.push(std::move(message))) return true;
  if (!page.closed()) {
    log::err("relay", "{}/{}: страница не успевает ({} байт в очереди), отключаю", number, place,
             page.queued_bytes());
    page.kill();
  }
  return true;
}

Outbox* Switchboard::page_at(const std::string& number, uint8_t place) {
  auto it = rooms_.find(number);
  if (it == rooms_.end() || !it->second.places) return nullptr;
  return it->second.places->pages[place].get();
}

bool Switchboard::to_page(const std::string& number, uint8_t place, Message message) {
  Outbox* page = page_at(number, place);
  return page != nullptr && deliver(number, place, *page, std::move(message));
}

bool Switchboard::to_only_page(const std::string& number, Message message) {
  auto it = rooms_.find(number);
  // Succeeds only while exactly one page is attached; the scan finds which place it holds.
  if (it == rooms_.end() || it->second.page_count != 1) return false;
  for (int place = 0; place < 256; ++place) {
    if (Outbox* page = page_at(number, static_cast<uint8_t>(place))) {
      return deliver(number, static_cast<uint8_t>(place), *page, std::move(message));
    }
  }
  return false;
}

void Switchboard::to_all_pages(const std::string& number, const Message& message) {
  for (int place = 0; place < 256; ++place) {
    if (Outbox* page = page_at(number, static_cast<uint8_t>(place))) {
      deliver(number, static_cast<uint8_t>(place), *page, message);
    }
  }
}

}  // namespace tandro::relay
