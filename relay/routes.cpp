/*
 * Maps a request line to what the relay serves, and reads the key a page offers. route splits the
 * target at the first '?', matches fixed paths and the two numbered prefixes, then turns any known
 * path asked for with a method other than GET into method_not_allowed. offered_key picks the key
 * and the item to echo from a comma-separated header. page_for fills the viewer page template for
 * one machine number.
 */
#include "routes.h"

#include "core/assets.h"
#include "core/version.h"

namespace tandro::relay {
namespace {

bool is_number(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One to 64 characters, each an ASCII letter, digit, '-' or '_'.
bool is_operator_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The first pair with that name wins; pairs with no '=' are skipped and nothing is
// percent-decoded. "a=1&op=x7" gives "x7" for op, and "op=" gives an empty value.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

void replace_first(std::string& s, std::string_view what, std::string_view with) {
  // Only the first occurrence is replaced; a missing placeholder leaves the text as it was.
  if (auto pos = s.find(what); pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

Routed route(std::string_view method, std::string_view target) {
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  Routed r;
  if (path == "/style.css") {
    r.target = Target::style;
  } else if (path == "/api/ice") {
    r.target = Target::ice;
  } else if (path == "/agent") {
    r.target = Target::agent_socket;
  } else if (path.starts_with("/v/") && is_number(path.substr(3))) {
    r.target = Target::page;
    r.number = path.substr(3);
  } else if (path.starts_with("/op/") && is_number(path.substr(4))) {
    r.target = Target::operator_socket;
    r.number = path.substr(4);
    // A missing or malformed op leaves r.op empty, and the route still stands.
    if (auto op = query_value(query, "op"); op && is_operator_id(*op)) r.op = std::move(op);
  } else {
    // Returned before the method check, so an unknown path is never answered method_not_allowed.
    return {};
  }
  // A known path with another method keeps no number or op: POST /v/42 gives only
  // method_not_allowed.
  if (method != "GET") return {Target::method_not_allowed, {}, {}};
  return r;
}

// The echo is the first non-empty item until an item starting with "tandro-key." appears; that
// item's tail becomes the key and the echo switches to it. Later key items are ignored: "a,
// tandro-key.XYZ, tandro-key.Q" gives key "XYZ" and echo "tandro-key.XYZ".
Offered offered_key(std::string_view header) {
  constexpr std::string_view kPrefix = "tandro-key.";
  Offered out;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    if (!out.echo) out.echo = std::string(item);
    if (!out.key && item.starts_with(kPrefix)) {
      out.key = std::string(item.substr(kPrefix.size()));
      out.echo = std::string(item);
    }
  }
  return out;
}

std::string page_for(std::string_view number) {
  // A missing asset gives an empty page, and the replacements below then change nothing.
  std::string page(assets::find("viewer/index.html").value_or(""));
  // For number 42 the socket path becomes "/op/42", the path route maps to operator_socket.
  replace_first(page, "__WS_PATH__", std::string("/op/") + std::string(number));
  replace_first(page, "__ВЕРСИЯ__", kVersion);
  return page;
}

std::string_view style_sheet() { return assets::find("viewer/style.css").value_or(""); }

}  // namespace tandro::relay
