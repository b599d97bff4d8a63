#include "window/site.h"

#include "core/text.h"
#include "places/data_dir.h"
#include "places/relay_config.h"

namespace tandro::window_mac {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (is_digit(c)) out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, with the port when there is one
};

// Scheme and authority of an absolute address; nothing when it has none. User
// information ("user@host") is refused: it makes a host look like another.
std::optional<Origin> origin_of(std::string_view url) {
  const size_t sep = url.find("://");
  // A "://" at position zero leaves no scheme, so it is refused, as is an address without the
  // separator.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, sep));
  for (char c : o.scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (host.find('@') != std::string_view::npos || host.find('\\') != std::string_view::npos) return std::nullopt;
  o.host = lower(host);
  return o;
}

}  // namespace

std::string сайт_из(std::string_view relay) {
  const bool secure = relay.starts_with("wss://") || relay.starts_with("https://");
  std::string_view rest = relay;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  return std::string(secure ? "https" : "http") + "://" + std::string(host);
}

// The first file that yields an address wins; when neither does, the built-in relay address is
// used.
std::string сайт() {
  std::optional<std::string> relay;
  if (auto path = config::config_path()) relay = config::прочитать_адрес(*path);
  if (!relay) {
    if (auto dir = bind::каталог()) relay = config::прочитать_адрес(*dir / "tandro.conf");
  }
  return сайт_из(relay.value_or(config::default_relay_address()));
}

// Every non-digit before the first "#" is dropped, so "123 456 789#k=ab" becomes site +
// "/v/123456789#k=ab". A "#" with nothing after it adds no fragment.
std::optional<std::string> адрес_машины_на(std::string_view site, std::string_view text) {
  const size_t hash = text.find('#');
  std::string_view head = text.substr(0, hash);
  std::string_view tail = hash == std::string_view::npos ? std::string_view{} : text.substr(hash + 1);
  std::string number = digits_of(head);
  if (number.empty()) return std::nullopt;
  std::string out = std::string(site) + "/v/" + number;
  if (!tail.empty()) out += "#" + std::string(tail);
  return out;
}

std::optional<std::string> адрес_машины(std::string_view text) { return адрес_машины_на(сайт(), text); }

std::optional<Дело> разобрать_сообщение(std::string_view m) {
  using В = Дело::Вид;
  if (m == "домой") return Дело{В::домой, {}};
  if (m == "список") return Дело{В::список, {}};
  if (m == "настройки:экран") return Дело{В::настройки, {}, false};
  if (m == "настройки:управление") return Дело{В::настройки, {}, true};
  // The text after the prefix is kept as is, even when empty: "копировать:" alone gives a
  // копировать task with empty text.
  auto with_rest = [&](std::string_view prefix, В вид) -> std::optional<Дело> {
    if (!m.starts_with(prefix)) return std::nullopt;
    return Дело{вид, std::string(m.substr(prefix.size()))};
  };
  if (auto d = with_rest("подключиться:", В::подключиться)) return d;
  if (auto d = with_rest("копировать:", В::копировать)) return d;
  if (auto d = with_rest("открой:", В::открыть)) return d;
  // Any value other than exactly "1" turns autostart off, so "автозапуск:yes" means off.
  if (m.starts_with("автозапуск:")) return Дело{В::автозапуск, {}, m == "автозапуск:1"};
  return std::nullopt;
}

std::string описание(const Дело& д) {
  using В = Дело::Вид;
  switch (д.вид) {
    case В::домой:
      return "домой";
    case В::список:
      return "список";
    case В::подключиться:
      return "номер " + д.текст;
    case В::копировать:
      return "копировать";
    case В::открыть:
      return "открыть " + д.текст;
    case В::настройки:
      return "настройки";
    case В::автозапуск:
      return std::string("автозапуск ") + (д.флаг ? "включить" : "выключить");
  }
  return {};
}

bool отправитель_годится(std::string_view page, std::string_view site) {
  // The local page is accepted by its scheme prefix alone, before any origin parsing.
  if (page.starts_with("tandro:")) return true;
  auto p = origin_of(page);
  auto s = origin_of(site);
  if (!p || !s || p->host.empty()) return false;
  // Hosts are compared with their port, so the portal written with an explicit ":443" and without
  // a port count as different hosts.
  return p->scheme == "https" && s->scheme == "https" && p->host == s->host;
}

bool можно_открыть(std::string_view address) {
  // A leading "-" would read as an option to the opener. Spaces, control bytes and DEL are refused
  // before any parsing.
  if (address.empty() || address.front() == '-') return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto o = origin_of(address);
  if (!o || (o->scheme != "http" && o->scheme != "https")) return false;
  return !o->host.empty() && o->host.front() != ':';
}

}  // namespace tandro::window_mac

namespace tandro::link {

std::optional<std::string> номер_из_ссылки(std::string_view text) {
  std::string_view t = text::trim(text);
  constexpr std::string_view kPrefix = "tandro://";
  if (t.size() < 9 || !t.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = t.substr(kPrefix.size());
  const size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);

  std::string_view last;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) last = seg;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last.empty()) return std::nullopt;
  std::string number;
  for (char c : last) {
    if (c >= '0' && c <= '9') number.push_back(c);
  }
  if (number.empty()) return std::nullopt;

  // A "k=" whose characters are all dropped is passed over for the next parameter; when no
  // parameter gives a key, the bare number is returned.
  while (true) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (param.starts_with("k=")) {
      std::string key;
      for (char c : param.substr(2)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (ok) key.push_back(c);
      }
      if (!key.empty()) return number + "#k=" + key;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return number;
}

}  // namespace tandro::link
