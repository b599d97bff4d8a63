// The window process on GTK 3 and WebKitGTK 4.1. Everything here runs on the
// main thread: GTK's main loop is the event loop, page messages arrive as
// WebKit script messages, and the tasks they ask for are queued and carried
// out from an idle callback, so a page's call returns at once.
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/assets.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/service.h"
#include "window/identity.h"
#include "window/shell.h"
#include "window/site.h"
#include "window/state.h"
#include "window/window_dir.h"

namespace tandro::window_mac {
namespace {

constexpr const char* kHome = "tandro://home/";
// The script world of the bridge: page scripts cannot reach it.
constexpr const char* kWorld = "tandro";
constexpr const char* kHandler = "tandro";
constexpr size_t kStateReadLimit = 64 * 1024;

// In the window's own world: the page's text with the address of the document
// that posted it, which the page cannot make up.
constexpr const char* kWorldScript = R"js(document.addEventListener("tandro-ipc", function (e) {
  if (typeof e.detail !== "string") return;
  window.webkit.messageHandlers.tandro.postMessage(JSON.stringify([location.href, e.detail]));
}, true);
)js";

struct Окно {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::deque<Дело> очередь;
  guint wake = 0;
  std::string last_pushed;
  bool iconified = false;
  std::string site;
  std::optional<std::filesystem::path> dir;
  std::optional<std::filesystem::path> probe;  // tests only, see poll_probe
};

void поднять(Окно& w) {
  gtk_widget_show(w.window);
  if (!w.iconified) gtk_window_present(GTK_WINDOW(w.window));
}

void navigate(Окно& w, const std::string& address) { webkit_web_view_load_uri(w.view, address.c_str()); }

void evaluate(Окно& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// The state poll and the raise check.
void poll(Окно& w) {
  if (!w.dir) return;
  if (auto text = files::read(*w.dir / ui::kStateFile, kStateReadLimit)) {
    auto parsed = json::parse_strict(text::trim(*text));
    if (parsed && parsed->is_object()) {
      // X11 lets every program read the screen and send input: nothing to grant.
      (*parsed)["экран"] = true;
      (*parsed)["управление"] = true;
      (*parsed)["автозапуск"] = service::установлена();
      std::string state = json::compact(*parsed);
      if (state != w.last_pushed) {
        w.last_pushed = state;
        evaluate(w, "window.Tandro && Tandro.состояние(" + state + ")");
      }
    }
  }
  const auto raise = *w.dir / "raise";
  std::error_code ec;
  if (std::filesystem::exists(raise, ec)) {
    std::filesystem::remove(raise, ec);
    поднять(w);
  }
}

void copy(const std::string& text) {
  if (auto r = platform::pasteboard_write_text(text); !r) {
    log::err("window", "буфер обмена не взял текст — скопировать не вышло: {}", r.error().with_causes());
  }
}

void carry_out(Окно& w, const Дело& д) {
  using В = Дело::Вид;
  switch (д.вид) {
    case В::домой:
      navigate(w, kHome);
      break;
    case В::список:
      navigate(w, w.site);
      break;
    case В::подключиться:
      if (auto address = адрес_машины_на(w.site, д.текст)) navigate(w, *address);
      break;
    case В::копировать:
      copy(д.текст);
      break;
    case В::открыть:
      // Only a web address goes to the desktop's opener; a path, another
      // scheme or an option never does.
      if (можно_открыть(д.текст)) (void)process::start_detached("xdg-open", {д.текст});
      break;
    case В::настройки:
      // X11 grants screen and input to every program: there is no pane to
      // open, and the page never offers the buttons.
      break;
    case В::автозапуск:
      // The check box shows the real state at the next poll, not the request.
      if (auto done = д.флаг ? service::install() : service::uninstall(); !done)
        log::err("window", "автозапуск не переключился: {}", done.error().with_causes());
      break;
  }
}

gboolean drain(gpointer data) {
  auto& w = *static_cast<Окно*>(data);
  w.wake = 0;
  while (!w.очередь.empty()) {
    Дело д = std::move(w.очередь.front());
    w.очередь.pop_front();
    log::err("window", "исполняю: {}", log::quote(описание(д)));
    carry_out(w, д);
  }
  return G_SOURCE_REMOVE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<Окно*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);

  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
      !(*parsed)[1].is_string()) {
    return;
  }
  const std::string page = (*parsed)[0].get<std::string>();
  const std::string message = (*parsed)[1].get<std::string>();
  // Both the posting document and the one the view shows now must be ours or
  // the portal's: a message of a page being left counts for neither.
  const char* shown = webkit_web_view_get_uri(w.view);
  if (!отправитель_годится(page, w.site) || !shown || !отправитель_годится(shown, w.site)) return;

  if (message == "готово") {
    // A page that has just loaded gets the current state at once.
    if (page.starts_with("tandro:")) {
      w.last_pushed.clear();
      poll(w);
    }
    return;
  }
  auto дело = разобрать_сообщение(message);
  if (!дело) return;
  w.очередь.push_back(std::move(*дело));
  if (w.wake == 0) w.wake = g_idle_add(drain, &w);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  auto page = assets::find("window/index.html");
  auto style = assets::find("window/style.css");
  if (!page || !style) log::last_line("страница окна не собралась", 1);
  std::string body(*page);
  const std::string_view placeholder = "__СТИЛИ__";
  const size_t at = body.find(placeholder);
  if (at == std::string::npos) log::last_line("страница окна не собралась", 1);
  body.replace(at, placeholder.size(), *style);

  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  log::err("window", "крестик — прячу окно");
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Окно*>(data)->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean on_tick(gpointer data) {
  poll(*static_cast<Окно*>(data));
  return G_SOURCE_CONTINUE;
}

// Tests drive the page through a folder named by TANDRO_TEST_PAGE_PROBE: a
// script put there as "probe.js" is run in the page, and the view's address
// and the script's value come back as "probe.out".
struct Probe {
  Окно* w;
  std::filesystem::path dir;
};

void probe_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  json::Json out;
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
  out["uri"] = uri ? uri : "";
  if (value) {
    gchar* json_text = jsc_value_to_json(value, 0);
    out["value"] = json_text ? json_text : "null";
    g_free(json_text);
    g_object_unref(value);
  }
  if (error) {
    out["error"] = error->message;
    g_error_free(error);
  }
  (void)files::write_atomic(p->dir / "probe.out", json::compact(out));
  delete p;
}

gboolean poll_probe(gpointer data) {
  auto& w = *static_cast<Окно*>(data);
  const auto script_path = *w.probe / "probe.js";
  auto script = files::read(script_path);
  if (!script) return G_SOURCE_CONTINUE;
  std::error_code ec;
  std::filesystem::remove(script_path, ec);
  webkit_web_view_evaluate_javascript(w.view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                      nullptr, nullptr, probe_done, new Probe{&w, *w.probe});
  return G_SOURCE_CONTINUE;
}

// The agent's window ends with the agent. The parent that started us is
// remembered: an orphan is handed to a subreaper (systemd --user) as often as
// to process 1, so "the parent is 1" would keep it alive for ever.
void watch_parent() {
  const pid_t parent = ::getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (::getppid() != parent) std::_Exit(0);
    }
  }).detach();
}

}  // namespace

Result<void> запустить(const std::optional<std::string>& target, bool watch) {
  if (watch) watch_parent();

  static Окно w;
  w.site = сайт();
  w.dir = каталог();
  std::string start = kHome;
  if (target) {
    if (auto address = адрес_машины_на(w.site, *target)) start = *address;
  }

  if (!gtk_init_check(nullptr, nullptr)) return fail("окно не открыть: нет графического дисплея");

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w.window) return fail("окно не создалось");
  gtk_window_set_title(GTK_WINDOW(w.window), "Tandro");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 560, 660);
  GdkGeometry hints{};
  hints.min_width = 420;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(w.window), TRUE);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "tandro", serve_page, nullptr, nullptr);

  std::string number = ui::machine_id();
  const std::string script = начальный_скрипт(имя_компьютера(), number);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* page_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_script_unref(page_script);
  WebKitUserScript* world_script =
      webkit_user_script_new_for_world(kWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, world_script);
  webkit_user_script_unref(world_script);
  g_signal_connect(content, "script-message-received::tandro", G_CALLBACK(on_message), &w);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld)) {
    return fail("окно не создалось: канал сообщений страницы не завёлся");
  }

  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  if (!w.view) return fail("окно не создалось: нет веб-вида");
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  webkit_web_view_load_uri(w.view, start.c_str());

  if (const char* probe = std::getenv("TANDRO_TEST_PAGE_PROBE"); probe && *probe) {
    w.probe = std::filesystem::path(probe);
    g_timeout_add(100, poll_probe, &w);
  }
  poll(w);
  g_timeout_add(500, on_tick, &w);
  gtk_main();
  return {};
}

}  // namespace tandro::window_mac
