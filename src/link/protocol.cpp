/*
 * Composes the agent's JSON texts for the relay and reads each incoming text frame into an
 * Envelope. hello, health_report and journal_line build a json::Json object and serialise it
 * compactly. rtc_answer and rtc_ice are formatted by hand, so their member order is the one in the
 * format string, with "t" first. envelope parses once and keeps the parsed object for the
 * handlers, while text_member gives typed access to its members.
 */
#include "link/protocol.h"

#include <fmt/format.h>

#include "core/version.h"

namespace tandro::link {

// Members: "id", "version" and two constant true flags, plus "секрет" only when a secret is given.
std::string hello(std::string_view number, const std::optional<std::string>& secret) {
  json::Json h = json::Json::object();
  h["id"] = std::string(number);
  h["version"] = std::string(kVersion);
  h["адресные_кадры"] = true;
  h["сеанс_на_каждого"] = true;
  if (secret) h["секрет"] = *secret;
  return json::compact(h);
}

std::string health_report(const HealthData& health, bool service_installed, std::string_view update_state,
                          bool updates_itself, std::chrono::steady_clock::time_point now) {
  json::Json r = json::Json::object();
  r["area"] = health.area;
  r["budget_kb"] = health.budget_kb;
  r["falls"] = health.falls;
  r["fps"] = health.fps;
  r["last_error"] = health.last_error;
  r["path_direct_kb"] = health.path_direct_kb;
  r["path_relay_kb"] = health.path_relay_kb;
  if (health.last_frame) {
    // Whole seconds since the last frame. A last frame stamped after `now` gives a negative count,
    // which is reported as 0.
    auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - *health.last_frame).count();
    r["quiet_sec"] = quiet < 0 ? 0 : quiet;
  } else {
    // No frame yet is sent as JSON null, not 0.
    r["quiet_sec"] = nullptr;
  }
  // For example, width 1920 and height 1080 give "1920x1080".
  r["screen"] = fmt::format("{}x{}", health.screen_width, health.screen_height);
  r["source"] = health.source;
  r["t"] = "health";
  r["virtual"] = health.virtual_area;
  // A non-empty update state text wins; only an empty one falls back to "сама" or "вручную",
  // depending on updates_itself.
  if (!update_state.empty()) {
    r["обновление"] = std::string(update_state);
  } else {
    r["обновление"] = updates_itself ? "сама" : "вручную";
  }
  r["служба"] = service_installed;
  return json::compact(r);
}

std::string journal_line(std::string_view text) {
  json::Json j = json::Json::object();
  j["t"] = "журнал";
  j["строка"] = std::string(text);
  return json::compact(j);
}

Envelope envelope(std::string_view text) {
  Envelope e;
  auto parsed = json::parse(text);
  // Unparsable text or a non-object gives the default Envelope: place 0, no object, no type.
  if (!parsed || !parsed->is_object()) return e;
  // Only unsigned integers count. A "slot" of 300 gives place 300 & 0xFF = 44, while a negative,
  // fractional or text slot leaves place 0.
  if (auto it = parsed->find("slot"); it != parsed->end() && it->is_number_unsigned()) {
    e.place = static_cast<uint8_t>(it->get<uint64_t>() & 0xFF);
  }
  if (auto it = parsed->find("t"); it != parsed->end() && it->is_string()) e.type = it->get<std::string>();
  // The object is moved only after both lookups, so no iterator into it is used afterwards. An
  // object without a string "t" is still kept here.
  e.object = std::move(*parsed);
  return e;
}

// For example, place 3 and message {9, 8} give {3, 9, 8}.
std::vector<uint8_t> addressed(uint8_t place, std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(message.size() + 1);
  out.push_back(place);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::string rtc_answer(uint8_t place, std::string_view sdp) {
  // The SDP is serialised as a JSON string, so its quotes and newlines come out escaped. The
  // doubled braces are fmt's escapes for literal braces.
  return fmt::format(R"({{"t":"rtc-answer","sdp":{},"slot":{}}})", json::compact(json::Json(std::string(sdp))), place);
}

std::string rtc_ice(uint8_t place, const json::OrderedJson& candidate) {
  return fmt::format(R"({{"t":"rtc-ice","candidate":{},"slot":{}}})", json::compact(candidate), place);
}

// A non-object also yields nothing, so callers need not check the type first.
std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tandro::link
