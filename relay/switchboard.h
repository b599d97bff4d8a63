// The one seam between agent sockets and page sockets. Connections never see
// each other: an agent's connection and its operators' pages meet only here,
// keyed by machine number and place (0-255, the byte in front of the agent's
// binary messages). Joining relays to each other replaces this class's
// insides, not its callers.
//
// The switchboard tells the agent about its operators ("operator" when a page
// joins, "operator_gone" when it leaves) and closes a machine's pages when the
// machine goes. A place that was let go rests for a while before it is given
// to another page: messages the agent sent to the operator who left may still
// be on their way, and they must not reach the next one.
//
// Everything runs on the relay's one I/O thread: no locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "outbox.h"

namespace tandro::relay {

struct SwitchboardLimits {
  size_t operators_per_machine = 256;
  std::chrono::steady_clock::duration place_rest = std::chrono::seconds(10);
};

class Switchboard {
 public:
  explicit Switchboard(SwitchboardLimits limits) : limits_(limits) {}

  // False when another connection already holds the number.
  bool attach_agent(const std::string& number, std::shared_ptr<Outbox> agent, bool many_operators);
  // Lets the number go (if `agent` holds it) and closes its pages.
  void detach_agent(const std::string& number, const Outbox* agent);
  bool has_agent(const std::string& number) const;

  enum class Join { joined, offline, busy };
  struct Joined {
    Join result = Join::offline;
    uint8_t place = 0;
  };
  // Gives the page a free place and introduces it to the agent.
  Joined join_page(const std::string& number, std::shared_ptr<Outbox> page, const std::optional<std::string>& op,
                   const std::optional<std::string>& name);
  // The page at that place leaves (if it is `page`); the agent is told.
  void leave_page(const std::string& number, uint8_t place, const Outbox* page);

  // A page's text, already addressed, to its machine. False when the agent's
  // queue refused it.
  bool to_agent(const std::string& number, Message message);
  // An agent's message to one of its pages; false when there is no page at the
  // place. A page whose queue is full is killed (it leaves when its
  // connection ends).
  bool to_page(const std::string& number, uint8_t place, Message message);
  // To the only page of the machine; false when it has none or several.
  bool to_only_page(const std::string& number, Message message);
  // To every page of the machine.
  void to_all_pages(const std::string& number, const Message& message);

  size_t machines() const { return rooms_.size(); }

 private:
  // Made when the first page comes: most machines wait with nobody watching.
  struct Places {
    std::array<std::shared_ptr<Outbox>, 256> pages;
    std::array<std::chrono::steady_clock::time_point, 256> freed_at{};
  };
  struct Room {
    std::shared_ptr<Outbox> agent;
    bool many_operators = false;
    size_t page_count = 0;
    uint8_t next_place = 0;
    std::unique_ptr<Places> places;
  };
  Outbox* page_at(const std::string& number, uint8_t place);
  bool deliver(const std::string& number, uint8_t place, Outbox& page, Message message);

  SwitchboardLimits limits_;
  std::unordered_map<std::string, Room> rooms_;
};

}  // namespace tandro::relay
