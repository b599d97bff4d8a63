/*
 * Turns what the relay sends into values the stack takes, and back. The ICE server list becomes
 * IceServer records, and each server URL becomes the stack's URL form. Candidate objects become
 * Candidate values and go back out as JSON with a fixed member order. An SDP text yields its
 * sections' mid and user fragment, plus counts of host and server-reflexive candidates. None of it
 * keeps state; the helpers in the anonymous namespace split lines, escape URL credentials, check
 * host characters and read optional strings.
 */
#include "rtc/signalling.h"

#include <algorithm>

#include "core/build_settings.h"

namespace tandro::rtc {
namespace {

// Missing and null both give nullopt. Only a present non-string value sets `bad`, and nothing here
// clears it, so the caller must check it after each call.
std::optional<std::string> optional_text(const json::Json& object, const char* key, bool& bad) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Percent-escapes everything but the unreserved characters, for user names
// and passwords inside a URL.
std::string escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned char keeps bytes from 0x80 up as valid indexes into kHex: '@'
  // becomes "%40", a space "%20", a UTF-8 byte 0xD0 "%D0".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Colons, '@', brackets and slashes are not host characters, so a leftover port or user part makes
// stack_url reject the host.
bool host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// "a\r\nb\n" gives ["a", "b"]: a final line feed adds no empty line, but "a\n\nb" keeps an empty
// middle line, and an empty text gives no lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::vector<IceServer> ice_servers(const std::optional<json::Json>& list) {
  std::vector<IceServer> out;
  // Anything but an array gives no servers, and the caller falls back to STUN.
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto urls = item.find("urls");
    if (urls == item.end() || !urls->is_array()) continue;
    IceServer server;
    for (const auto& u : *urls) {
      // Non-string entries are skipped; a server left with no URL is dropped at the next check.
      if (u.is_string()) server.urls.push_back(u.get<std::string>());
    }
    if (server.urls.empty()) continue;
    if (auto u = item.find("username"); u != item.end() && u->is_string()) server.username = u->get<std::string>();
    if (auto c = item.find("credential"); c != item.end() && c->is_string()) server.credential = c->get<std::string>();
    out.push_back(std::move(server));
  }
  return out;
}

IceServer fallback_stun() { return IceServer{{"stun:" + std::string(settings::stun_host) + ":3478"}, "", ""}; }

Result<StackUrl> stack_url(std::string_view url, std::string_view username, std::string_view credential) {
  StackUrl out;
  std::string_view rest;
  std::string_view scheme;
  if (url.starts_with("stun:")) {
    scheme = "stun";
  } else if (url.starts_with("turn:")) {
    scheme = "turn";
    out.turn = true;
  } else if (url.starts_with("turns:")) {
    scheme = "turns";
    out.turn = true;
  } else {
    return fail("адрес {} не STUN и не TURN", url);
  }
  // The +1 skips the colon. "turns:" never matches the "turn:" test, because its fifth character
  // is 's', not ':'.
  rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // A query such as "?transport=tcp" is cut off, so the transport never reaches the stack's URL.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view host = rest;
  std::string_view port = scheme == "turns" ? "5349" : "3478";
  if (!rest.empty() && rest.front() == '[') {
    return fail("адрес {}: IPv6 не используется", url);
  }
  // The last colon splits host and port: "turn:h1:3480?transport=tcp" gives host "h1" and port
  // "3480". Without a colon the scheme's default port stays.
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return fail("в адресе {} нет узла", url);
  // Checking for at most five digits first keeps stoul from overflowing; "0" and "70000" are
  // rejected.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
    return fail("неверный порт в адресе {}", url);
  }
  if (out.turn) {
    out.url = fmt::format("{}://{}:{}@{}:{}", scheme, escaped(username), escaped(credential), host, port);
  } else {
    out.url = fmt::format("stun://{}:{}", host, port);
  }
  return out;
}

Result<Candidate> parse_candidate(const json::Json& value) {
  if (!value.is_object()) return fail("кандидат не объект");
  auto c = value.find("candidate");
  if (c == value.end() || !c->is_string()) return fail("у кандидата нет строки candidate");
  Candidate out;
  out.candidate = c->get<std::string>();
  bool bad = false;
  out.sdp_mid = optional_text(value, "sdpMid", bad);
  if (bad) return fail("sdpMid не строка");
  out.username_fragment = optional_text(value, "usernameFragment", bad);
  if (bad) return fail("usernameFragment не строка");
  out.url = optional_text(value, "url", bad);
  if (bad) return fail("url не строка");
  if (auto m = value.find("sdpMLineIndex"); m != value.end() && !m->is_null()) {
    // Only unsigned JSON integers up to 65535 pass; negative or fractional numbers are errors, and
    // the value always fits uint32_t.
    if (!m->is_number_unsigned() || m->get<uint64_t>() > 65535) return fail("sdpMLineIndex не номер секции");
    out.sdp_mline_index = static_cast<uint32_t>(m->get<uint64_t>());
  }
  return out;
}

json::OrderedJson candidate_json(const Candidate& c) {
  json::OrderedJson out = json::OrderedJson::object();
  out["candidate"] = c.candidate;
  // Absent optional values are written as null, so these three members are always present; "url"
  // is written only when set.
  out["sdpMid"] = c.sdp_mid ? json::OrderedJson(*c.sdp_mid) : json::OrderedJson(nullptr);
  out["sdpMLineIndex"] = c.sdp_mline_index ? json::OrderedJson(*c.sdp_mline_index) : json::OrderedJson(nullptr);
  out["usernameFragment"] = c.username_fragment ? json::OrderedJson(*c.username_fragment) : json::OrderedJson(nullptr);
  if (c.url) out["url"] = *c.url;
  return out;
}

std::vector<Section> sections(std::string_view sdp) {
  std::vector<Section> out;
  std::string session_ufrag;
  bool in_media = false;
  // A line before the first "m=" is session-level: its "a=mid:" is ignored and its "a=ice-ufrag:"
  // becomes the session's fragment.
  for (std::string_view line : lines(sdp)) {
    if (line.starts_with("m=")) {
      in_media = true;
      out.push_back(Section{"", ""});
    } else if (line.starts_with("a=mid:") && in_media) {
      out.back().mid = std::string(line.substr(6));
    } else if (line.starts_with("a=ice-ufrag:")) {
      (in_media ? out.back().ufrag : session_ufrag) = std::string(line.substr(12));
    }
  }
  for (auto& s : out) {
    // With session fragment "s", where section 1 has its own "m1" and section 2 has none, the
    // result is ["m1", "s"].
    if (s.ufrag.empty()) s.ufrag = session_ufrag;
  }
  return out;
}

Counts count_candidates(std::string_view sdp) {
  Counts n;
  for (std::string_view line : lines(sdp)) {
    // Any line containing "candidate:" is looked at, but only " typ host" and " typ srflx" are
    // counted; relay and other types add nothing.
    if (line.find("candidate:") == std::string_view::npos) continue;
    if (line.find(" typ host") != std::string_view::npos) {
      ++n.host;
    } else if (line.find(" typ srflx") != std::string_view::npos) {
      ++n.srflx;
    }
  }
  return n;
}

}  // namespace tandro::rtc
