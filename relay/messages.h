// The texts the relay composes and reads: the agent's hello, what it tells an
// agent about its operators, what it adds to a page's messages, the refusals.
// Composed messages are compact JSON with keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tandro::relay {

struct Hello {
  std::string number;  // digits only
  std::string version;
  bool addressed = false;       // binary messages begin with a place number
  bool many_operators = false;  // one session per operator, several at once
  std::optional<std::string> secret;
};

// The agent's first text: an object whose "id" is 1 to 32 digits.
Result<Hello> read_hello(std::string_view text);

std::string operator_message(uint8_t place, const std::optional<std::string>& op,
                             const std::optional<std::string>& name);
std::string operator_gone_message(uint8_t place);
std::string ice_message(const json::Json& servers);
std::string refusal_message(std::string_view refusal);

// Message types only the relay may send to an agent; a page claiming one is
// not passed on (it would name another operator or end another's session).
bool relay_only_type(std::string_view type);

struct PageText {
  std::string type;     // empty when "t" is missing or not a string
  std::string for_agent;  // the object with "slot" set to the page's place
};

// A page's text on its way to the agent; nothing when it is not a JSON
// object or claims a relay-only type.
std::optional<PageText> page_text_for_agent(std::string_view text, uint8_t place);

struct AgentText {
  std::string type;          // empty when "t" is missing or not a string
  bool names_place = false;  // "slot" is present, whatever its value
  std::optional<int> place;  // from "slot", when it is an integer 0..255
  std::optional<std::string> journal_line;  // "строка" of a "журнал"
};

// Nothing when the text is not a JSON object.
std::optional<AgentText> read_agent_text(std::string_view text);

}  // namespace tandro::relay
