// The agent's own window: a separate process of this executable showing the
// window page (number, code, session strips, the connect field) or the
// account portal's pages in an embedded web view.
//
// Contract of запустить: runs on the process's main thread and does not
// return while the window lives; it returns an error only when the window or
// the web view cannot be made (no display, for one). The window learns the
// agent's state only from "state.json" in the window directory, polled every
// 500 ms and pushed to the page when it changed (and to a page that has just
// loaded), and consumes "raise". Pages post short texts through
// window.ipc.postMessage; only the local page ("tandro:") and the portal's
// pages over https may make the window act, and the window never hands the
// desktop anything but a web address.
//
// `watch_parent`: the window ends within about a second of the process that
// started it (the agent's own window). Windows a person opens for another
// computer ("--operator", "tandro://" links) live on their own.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace tandro::window_mac {

Result<void> запустить(const std::optional<std::string>& target, bool watch_parent);

// The computer name the pages may read: the pretty host name
// (`hostnamectl --pretty`, else PRETTY_HOSTNAME in /etc/machine-info), "mac"
// when there is none.
std::string имя_компьютера();

// The script every document of the main frame starts with.
std::string начальный_скрипт(std::string_view name, std::string_view number);

}  // namespace tandro::window_mac
