/*
 * Builds the script injected at the start of each main-frame document, and finds the computer's
 * display name. The script first installs a frozen window.ipc whose postMessage only raises a DOM
 * event. It then sets the page globals, with the name and number written as JSON string literals,
 * and ends with the back button for portal pages. The name comes from hostnamectl, then
 * /etc/machine-info, then a fixed fallback.
 */
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "window/shell.h"

namespace tandro::window_mac {
namespace {

// Serialising the text as a JSON string gives a quoted, escaped literal that JavaScript reads back
// as the same text, so quotes or line breaks in a name cannot end the statement.
std::string js_string(std::string_view s) { return json::compact(json::Json(std::string(s))); }

// The portal's pages get a way back to this computer's page.
constexpr std::string_view kBackButton = R"js((function () {
  if (location.protocol === "tandro:") return;
  document.addEventListener("DOMContentLoaded", function () {
    if (location.pathname !== "/") return;
    var b = document.createElement("button");
    b.textContent = "← этот компьютер";
    b.style.cssText = "position:fixed;left:14px;bottom:14px;z-index:99999;padding:8px 14px;" +
      "border-radius:10px;font:inherit;cursor:pointer;border:1px solid rgba(128,128,128,.45);" +
      "background:rgba(20,20,22,.86);color:#fff";
    b.addEventListener("click", function () { window.ipc.postMessage("домой"); });
    document.body.appendChild(b);
  });
})();
)js";

// window.ipc.postMessage hands the text to the window's own script world
// through a DOM event; that world alone can reach the window and tells it
// which page the text came from.
constexpr std::string_view kBridge = R"js(window.ipc = Object.freeze({
  postMessage: function (m) {
    document.dispatchEvent(new CustomEvent("tandro-ipc", { detail: String(m) }));
  }
});
)js";

// Scans line by line for the first PRETTY_HOSTNAME= entry and strips one pair of matching quotes.
// An unreadable file, or a file with no such line, gives an empty string, which makes the caller
// use its fallback.
std::string pretty_from_machine_info() {
  auto text = files::read("/etc/machine-info", 64 * 1024);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // 16 is the length of the PRETTY_HOSTNAME= prefix.
    std::string_view v = line.substr(16);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(text::trim(v));
  }
  return {};
}

}  // namespace

std::string имя_компьютера() {
  // The command must succeed and print UTF-8 before its trimmed output is used.
  if (auto out = process::run("hostnamectl", {"--pretty"}); out && out->success() && text::is_utf8(out->out)) {
    auto name = text::trim(out->out);
    if (!name.empty()) return std::string(name);
  }
  if (auto name = pretty_from_machine_info(); !name.empty() && text::is_utf8(name)) return name;
  return "mac";
}

std::string начальный_скрипт(std::string_view name, std::string_view number) {
  std::string s = std::string(kBridge);
  s += "window.__tandro_приложение = true;\n";
  s += "window.__tandro_своя_полоса = true;\n";
  s += "window.__tandro_компьютер = " + js_string(name) + ";\n";
  s += "window.__tandro_номер = " + js_string(number) + ";\n";
  s += kBackButton;
  return s;
}

}  // namespace tandro::window_mac
