/*
 * Turns the command line into Settings, reading and checking each named file as its option is met.
 * Options come in name and value pairs; any error stops parsing and carries the option's file or
 * name as context. A repeated option replaces the earlier value.
 */
#include "settings.h"

#include <charconv>

#include "core/files.h"

namespace tandro::relay {
namespace {

Result<std::string> read_text(const std::string& path) {
  auto text = files::read(path);
  if (!text) return fail_with(text.error().error.context("не прочитать " + path));
  return std::move(*text);
}

}  // namespace

// An empty array passes; each element only has to be an object with a "urls" member, whose
// contents are not checked.
Result<json::Json> parse_ice(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail_with(parsed.error());
  if (!parsed->is_array()) return fail("ожидался список серверов");
  for (const auto& server : *parsed) {
    if (!server.is_object() || !server.contains("urls")) return fail("у сервера нет urls");
  }
  return parsed;
}

Result<Settings> settings_from_args(const std::vector<std::string>& args) {
  Settings s;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Every option takes a value, so a trailing name with nothing after it fails.
    if (i + 1 >= args.size()) return fail("у {} нет значения", name);
    const std::string& value = args[++i];
    if (name == "--listen") {
      // Split at the last colon so an IPv6 host keeps its own colons: "[::1]:8090" gives host
      // "::1" and port "8090"; "host:" with no port is refused.
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || colon + 1 == value.size()) return fail("--listen ждёт ХОСТ:ПОРТ");
      s.host = value.substr(0, colon);
      if (s.host.size() >= 2 && s.host.front() == '[' && s.host.back() == ']') s.host = s.host.substr(1, s.host.size() - 2);
      s.port = value.substr(colon + 1);
    } else if (name == "--cert") {
      s.certificate_file = value;
    } else if (name == "--key") {
      s.key_file = value;
    } else if (name == "--keys") {
      auto text = read_text(value);
      if (!text) return fail_with(text.error());
      auto keys = parse_keys(*text);
      if (!keys) return fail_with(keys.error().context("ключи операторов " + value));
      s.rules.keys = std::move(*keys);
    } else if (name == "--machines") {
      auto text = read_text(value);
      if (!text) return fail_with(text.error());
      auto machines = parse_machines(*text);
      if (!machines) return fail_with(machines.error().context("машины " + value));
      s.rules.machines = std::move(*machines);
    } else if (name == "--ice") {
      auto text = read_text(value);
      if (!text) return fail_with(text.error());
      auto ice = parse_ice(*text);
      if (!ice) return fail_with(ice.error().context("серверы ICE " + value));
      s.ice_servers = std::move(*ice);
    } else if (name == "--max-connections") {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits and nonzero: "12a" and "0" are both refused.
      if (ec != std::errc() || end != value.data() + value.size() || n == 0) return fail("--max-connections ждёт число");
      s.limits.max_connections = n;
    } else {
      return fail("непонятный параметр {}", name);
    }
  }
  // Checked after all options, since --cert and --key may come in either order.
  if (s.certificate_file.has_value() != s.key_file.has_value()) return fail("--cert и --key даются вместе");
  return s;
}

}  // namespace tandro::relay
