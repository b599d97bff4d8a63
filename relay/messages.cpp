/*
 * Reads and writes the relay's JSON texts. read_hello refuses a hello only when it is not an
 * object or lacks a numeric "id"; its other fields fall back to defaults when missing or of
 * another type. page_text_for_agent drops relay-only types and stamps the page's place before
 * passing the text on; read_agent_text pulls out the type, the slot and a journal line. Every
 * composed text goes through json::compact.
 */
#include "messages.h"

namespace tandro::relay {
namespace {

using json::Json;

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A missing or non-string "t" gives an empty type, which never matches a relay-only type.
std::string type_of(const Json& object) {
  auto t = object.find("t");
  return t != object.end() && t->is_string() ? t->get<std::string>() : std::string();
}

}  // namespace

Result<Hello> read_hello(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail_with(parsed.error().context("привет не JSON"));
  if (!parsed->is_object()) return fail("привет не объект");
  auto id = parsed->find("id");
  // The id must be a JSON string: {"id":123} is refused, while {"id":"123"} passes.
  if (id == parsed->end() || !id->is_string() || !all_digits(id->get<std::string>())) {
    return fail("в привете нет номера из цифр");
  }
  Hello hello;
  hello.number = id->get<std::string>();
  if (auto v = parsed->find("version"); v != parsed->end() && v->is_string()) hello.version = v->get<std::string>();
  // True only for JSON true; "true" as a string, or 1, counts as false.
  auto flag = [&](const char* key) {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_boolean() && it->get<bool>();
  };
  hello.addressed = flag("адресные_кадры");
  hello.many_operators = flag("сеанс_на_каждого");
  // A missing or non-string secret leaves nullopt, which admit_agent treats as no secret offered.
  if (auto s = parsed->find("секрет"); s != parsed->end() && s->is_string()) hello.secret = s->get<std::string>();
  return hello;
}

std::string operator_message(uint8_t place, const std::optional<std::string>& op,
                             const std::optional<std::string>& name) {
  Json m = {{"t", "operator"}, {"slot", place}};
  if (op) m["op"] = *op;
  if (name) m["кто"] = *name;
  return json::compact(m);
}

std::string operator_gone_message(uint8_t place) {
  return json::compact(Json{{"t", "operator_gone"}, {"slot", place}});
}

std::string ice_message(const Json& servers) { return json::compact(Json{{"t", "ice"}, {"servers", servers}}); }

// The refusal becomes the type itself, for example {"t":"ключ"}.
std::string refusal_message(std::string_view refusal) { return json::compact(Json{{"t", refusal}}); }

bool relay_only_type(std::string_view type) {
  return type == "operator" || type == "operator_gone" || type == "ice";
}

std::optional<PageText> page_text_for_agent(std::string_view text, uint8_t place) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PageText out;
  out.type = type_of(*parsed);
  // Checked before "slot" is set, so a page can never send an agent operator, operator_gone or
  // ice.
  if (relay_only_type(out.type)) return std::nullopt;
  (*parsed)["slot"] = place;
  out.for_agent = json::compact(*parsed);
  return out;
}

std::optional<AgentText> read_agent_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  AgentText out;
  out.type = type_of(*parsed);
  if (auto s = parsed->find("slot"); s != parsed->end()) {
    // Set for any "slot" value, so "slot":"x" or "slot":300 give names_place true with no place.
    out.names_place = true;
    if (s->is_number_integer()) {
      const auto v = s->get<int64_t>();
      if (v >= 0 && v <= 255) out.place = static_cast<int>(v);
    }
  }
  if (out.type == "журнал") {
    if (auto line = parsed->find("строка"); line != parsed->end() && line->is_string()) {
      out.journal_line = line->get<std::string>();
    }
  }
  return out;
}

}  // namespace tandro::relay
