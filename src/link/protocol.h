// The relay link's control messages: what the agent composes (hello, health
// report, journal line), how a text frame from the relay is read (envelope),
// and how a binary message is addressed to one operator.
//
// Composed messages are compact JSON with members in ascending byte order of
// the key (ASCII keys before Cyrillic ones). Reading never fails: a frame that
// is not a JSON object, or lacks a string "t", comes back without a type and
// goes to the operator event handler of its place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "places/health.h"

namespace tandro::link {

// The hello: four members, five with the binding secret.
std::string hello(std::string_view number, const std::optional<std::string>& secret);

// "t":"health" with the health record's figures; `update_state` is the update
// state text, `updates_itself` whether the agent updates itself.
std::string health_report(const HealthData& health, bool service_installed, std::string_view update_state,
                          bool updates_itself, std::chrono::steady_clock::time_point now);

// "t":"журнал" with the entry text under "строка".
std::string journal_line(std::string_view text);

struct Envelope {
  uint8_t place = 0;                 // low 8 bits of "slot"; 0 when missing or not a non-negative integer
  std::optional<json::Json> object;  // the parsed frame when it is a JSON object
  std::optional<std::string> type;   // "t" when it is a string
};
Envelope envelope(std::string_view text);

// The place number byte followed by the message.
std::vector<uint8_t> addressed(uint8_t place, std::span<const uint8_t> message);

// The direct channel's answers to one operator's page. The relay delivers
// them by "slot", which the page itself ignores.
std::string rtc_answer(uint8_t place, std::string_view sdp);
std::string rtc_ice(uint8_t place, const json::OrderedJson& candidate);

// A member read as text; a missing member or one of another type is nothing.
std::optional<std::string> text_member(const json::Json& object, std::string_view key);

}  // namespace tandro::link
