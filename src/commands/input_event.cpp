#include "commands/input_event.h"

#include "core/json.h"

namespace tandro::input {
namespace {

using json::Json;

Result<const Json*> field(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return fail("нет поля `{}`", name);
  return &*it;
}

Result<double> number(const Json& o, const char* name) {
  auto f = field(o, name);
  if (!f) return fail_with(f.error());
  if (!(*f)->is_number()) return fail("поле `{}`: ожидалось число", name);
  return (*f)->get<double>();
}

Result<std::string> string(const Json& o, const char* name) {
  auto f = field(o, name);
  if (!f) return fail_with(f.error());
  if (!(*f)->is_string()) return fail("поле `{}`: ожидалась строка", name);
  return (*f)->get<std::string>();
}

Result<bool> boolean(const Json& o, const char* name) {
  auto f = field(o, name);
  if (!f) return fail_with(f.error());
  if (!(*f)->is_boolean()) return fail("поле `{}`: ожидалось true или false", name);
  return (*f)->get<bool>();
}

Result<uint8_t> byte(const Json& o, const char* name) {
  auto f = field(o, name);
  if (!f) return fail_with(f.error());
  const Json& v = **f;
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 255) return static_cast<uint8_t>(v.get<uint64_t>());
  if (v.is_number_integer() || v.is_number_unsigned()) return fail("поле `{}`: {} вне 0..255", name, v.dump());
  return fail("поле `{}`: ожидалось целое 0..255", name);
}

// Collects the fields of a variant, stopping at the first error.
#define TRY(var, expr)                        \
  auto var = (expr);                          \
  if (!var) return fail_with(var.error())

Result<Event> from_object(const Json& o) {
  TRY(tag, string(o, "t"));
  const std::string& t = *tag;
  if (t == "move" || t == "down" || t == "up" || t == "wheel") {
    TRY(x, number(o, "x"));
    TRY(y, number(o, "y"));
    if (t == "move") return Move{*x, *y};
    if (t == "wheel") {
      TRY(dy, number(o, "dy"));
      return Wheel{*x, *y, *dy};
    }
    TRY(btn, string(o, "btn"));
    if (t == "down") return Down{*x, *y, *btn};
    return Up{*x, *y, *btn};
  }
  if (t == "key") {
    TRY(code, string(o, "code"));
    TRY(down, boolean(o, "down"));
    return Key{*code, *down};
  }
  if (t == "text" || t == "clipboard") {
    TRY(s, string(o, "s"));
    if (t == "text") return Text{*s};
    return Clipboard{*s};
  }
  if (t == "refresh") return Refresh{};
  if (t == "caps") {
    TRY(video, boolean(o, "video"));
    return Caps{*video};
  }
  if (t == "monitor") {
    TRY(n, byte(o, "n"));
    return Monitor{*n};
  }
  if (t == "sas") return Sas{};
  if (t == "reboot") return Reboot{};
  if (t == "keyframe") return Keyframe{};
  return fail("неизвестный вид события `{}`", t);
}

#undef TRY

}  // namespace

Result<Event> parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail_with(v.error());
  if (!v->is_object()) return fail("ожидался объект JSON");
  return from_object(*v);
}

bool is_injected(const Event& e) {
  return std::holds_alternative<Move>(e) || std::holds_alternative<Down>(e) || std::holds_alternative<Up>(e) ||
         std::holds_alternative<Wheel>(e) || std::holds_alternative<Key>(e) || std::holds_alternative<Text>(e);
}

}  // namespace tandro::input
