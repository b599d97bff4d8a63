// The account portal's web site as the window sees it, the page messages the
// window accepts, and the addresses it hands to the desktop.
//
// Contract:
// - сайт(): scheme and host of the portal, derived from the relay address in
//   the configuration files ("tandro.conf" beside the executable, then in the
//   data directory, then the built-in address): "https" for a wss:// or
//   https:// address, "http" otherwise.
// - адрес_машины(text): site + "/v/" + the digits before the first "#", then
//   "#" + the rest when there is a rest; nothing when there are no digits.
// - link::номер_из_ссылки(text): the target of a "tandro://" link: the digits
//   of the last non-empty path segment, + "#k=" + the first non-empty key of a
//   "k=" query parameter (letters, digits, "-", "_" only).
// - разобрать_сообщение(text): the task a page message asks for; nothing for
//   "готово" and every message the table does not know.
// - отправитель_годится(page, site): a message is taken from the local page
//   ("tandro:") and from portal pages over https on the portal's own host;
//   everything else is dropped, also the portal's pages over plain http,
//   where anyone on the path could have put the message there.
// - можно_открыть(text): "открой:" hands only an http(s) address with a host
//   to the desktop's opener, never a local path, another scheme or a text
//   that would read as an option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandro::window_mac {

std::string сайт();
std::string сайт_из(std::string_view relay_address);

std::optional<std::string> адрес_машины(std::string_view text);
std::optional<std::string> адрес_машины_на(std::string_view site, std::string_view text);

struct Дело {
  enum class Вид { домой, список, подключиться, копировать, открыть, настройки, автозапуск };
  Вид вид;
  std::string текст;    // подключиться, копировать, открыть
  bool флаг = false;    // настройки: true = control; автозапуск: on

  bool operator==(const Дело&) const = default;
};

std::optional<Дело> разобрать_сообщение(std::string_view message);

// The words of the "[window] исполняю: " line.
std::string описание(const Дело& дело);

bool отправитель_годится(std::string_view page, std::string_view site);

bool можно_открыть(std::string_view address);

}  // namespace tandro::window_mac

namespace tandro::link {

std::optional<std::string> номер_из_ссылки(std::string_view text);

}  // namespace tandro::link
